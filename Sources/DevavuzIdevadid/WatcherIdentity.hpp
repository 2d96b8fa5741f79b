#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "DevavuzIdevadid/InvocationLedger.hpp"
#include "DevavuzIdevadid/ModelEngine.hpp"

namespace DevavuzIdevadid {

// Who a runner is for one event; compared field by field with what the ledger recorded at import.
struct WatcherIdentity {
  enum class Leg { dizevuSession, providerEngine, importedEvent };

  struct Mismatch {
    Leg leg = Leg::dizevuSession;
    std::string field;     // the ledger member name
    std::string expected;  // the watcher's value
    std::string found;     // the ledger's value

    // "<leg> <field>: watcher has <expected>, ledger has <found>"
    std::string description() const;

    bool operator==(const Mismatch&) const = default;
  };

  DizevuSessionIdentity session;
  EngineIdentity engine;
  std::string importedEventID;
  std::string dizevuID;
  std::string invocationKey;

  WatcherIdentity() = default;
  WatcherIdentity(DizevuSessionIdentity session, EngineIdentity engine, std::string importedEventID,
                  std::string dizevuID, std::string invocationKey);
  WatcherIdentity(DizevuSessionIdentity session, EngineIdentity engine, const ImportedEventRecord& event);

  // All eight comparisons in their fixed order; empty when bound. Case matters.
  std::vector<Mismatch> mismatches(const CorrelationRecord& record) const;
  bool isBound(const CorrelationRecord& record) const { return mismatches(record).empty(); }

  std::vector<std::pair<std::string, std::string>> canonicalFields() const;
  // SHA-256 hex of "dev.corvane.watcher-binding.v1" and "|name=<byte length>:value" per field.
  std::string bindingDigest() const;

  bool operator==(const WatcherIdentity&) const = default;
};

// "dizevu session", "provider engine", "imported event".
std::string_view text(WatcherIdentity::Leg leg);
std::optional<WatcherIdentity::Leg> legFromText(std::string_view text);
inline constexpr WatcherIdentity::Leg allLegs[] = {WatcherIdentity::Leg::dizevuSession,
                                                   WatcherIdentity::Leg::providerEngine,
                                                   WatcherIdentity::Leg::importedEvent};

class WatcherBindingError : public std::exception {
 public:
  enum class Case { unbound };

  WatcherBindingError(std::string key, std::vector<WatcherIdentity::Mismatch> mismatches);

  Case kind() const { return Case::unbound; }
  const char* caseName() const { return "unbound"; }
  const std::string& key() const { return key_; }
  const std::vector<WatcherIdentity::Mismatch>& mismatches() const { return mismatches_; }
  // "watcher is not bound to <key>: " and the mismatch descriptions joined by "; ".
  const std::string& reason() const { return reason_; }
  const char* what() const noexcept override { return text_.c_str(); }

  bool operator==(const WatcherBindingError& other) const {
    return key_ == other.key_ && mismatches_ == other.mismatches_;
  }

 private:
  std::string key_;
  std::vector<WatcherIdentity::Mismatch> mismatches_;
  std::string reason_;
  std::string text_;
};

}  // namespace DevavuzIdevadid
