#pragma once

#include <exception>
#include <string>
#include <utility>

namespace CorvaneRaveded {

// The error family of invitation handling: the invitation records and link, the signed acceptance,
// the roster intent snapshot and the roster successor built from an intent all raise it.
class InvitationError : public std::exception {
 public:
  enum class Case { malformed, intentMismatch, expired };

  // A token, link, relay record or locally built acceptance is not well formed; `text` names what.
  static InvitationError malformed(std::string text) { return {Case::malformed, std::move(text)}; }
  // A roster intent or its snapshot does not match what it must match; `text` names what.
  static InvitationError intentMismatch(std::string text) {
    return {Case::intentMismatch, std::move(text)};
  }
  // The invitation's expiry has been reached.
  static InvitationError expired() { return {Case::expired, {}}; }

  Case errorCase() const noexcept { return case_; }
  // The payload of `malformed` and `intentMismatch`; empty for `expired`.
  const std::string& text() const noexcept { return text_; }

  const char* caseName() const noexcept {
    switch (case_) {
      case Case::malformed: return "malformed";
      case Case::intentMismatch: return "intentMismatch";
      case Case::expired: return "expired";
    }
    return "malformed";
  }
  const char* what() const noexcept override { return what_.c_str(); }

  bool operator==(const InvitationError& other) const noexcept {
    return case_ == other.case_ && text_ == other.text_;
  }

 private:
  InvitationError(Case errorCase, std::string text)
      : case_(errorCase), text_(std::move(text)),
        what_(text_.empty() ? std::string(caseName()) : std::string(caseName()) + ": " + text_) {}

  Case case_;
  std::string text_;
  std::string what_;
};

}  // namespace CorvaneRaveded
