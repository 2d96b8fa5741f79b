#pragma once

#include <cstddef>
#include <exception>
#include <string>

namespace RadedazAvu {

// How a command-line mode ends: its exit status and at most one line, on standard output for a
// result and on standard error for a failure.
struct CommandLineOutcome {
  enum class Stream { none, standardOutput, standardError };

  int status = 0;
  Stream stream = Stream::none;
  std::string text;  // without the line feed that ends it

  static CommandLineOutcome success(std::string text) { return {0, Stream::standardOutput, std::move(text)}; }
  static CommandLineOutcome failure(std::string text) { return {1, Stream::standardError, std::move(text)}; }
  static CommandLineOutcome silent(int status) { return {status, Stream::none, {}}; }

  bool operator==(const CommandLineOutcome&) const = default;
};

// Writes the outcome's text and one line feed with one unbuffered write to its stream, then ends the
// process with its status at once: no exit handlers and no destructors run, so a service thread that
// is still blocked somewhere cannot race the teardown. A build with LeakSanitizer first runs its leak
// check, which the immediate end would skip, and ends with its failure status on a leak. Any thread
// may call it; when two do, the first one's outcome ends the process.
[[noreturn]] void finishProcess(const CommandLineOutcome& outcome);

// Standard input of a command-line mode that it could not take.
class StandardInputError : public std::exception {
 public:
  enum class Case { tooLarge, unreadable };

  static StandardInputError tooLarge() { return StandardInputError(Case::tooLarge, 0); }
  static StandardInputError unreadable(int code) { return StandardInputError(Case::unreadable, code); }

  Case kind() const { return kind_; }
  int code() const { return code_; }  // unreadable: the error number of read
  const char* caseName() const noexcept { return kind_ == Case::tooLarge ? "tooLarge" : "unreadable"; }
  const char* what() const noexcept override { return caseName(); }

 private:
  StandardInputError(Case kind, int code) : kind_(kind), code_(code) {}
  Case kind_;
  int code_;
};

// The largest standard input a mode takes: the largest message the local RPC carries.
inline constexpr std::size_t maximumStandardInputBytes = 1048576;

// Everything on the descriptor up to its end. StandardInputError::tooLarge past `limit` bytes,
// unreadable when a read fails.
std::string readAll(int fd, std::size_t limit = maximumStandardInputBytes);

}  // namespace RadedazAvu
