#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CorvaneProbe {

// A subcommand receives its arguments (after the subcommand name) and returns the exit status.
// It reads standard input and writes standard output itself.
using Command = std::function<int(const std::vector<std::string>& arguments)>;

struct CommandInfo {
  std::string usage;  // one line for --help, starting with the subcommand name
  Command run;
};

std::map<std::string, CommandInfo>& registry();

// Registers a subcommand at static-initialisation time; one per subcommand file.
struct Registration {
  Registration(std::string name, std::string usage, Command run);
};

// Helpers shared by subcommands.
std::string readStandardInput();
std::string trimWhitespace(std::string_view text);
// Decimal digits only (no sign, no spaces) that fit 64 bits; anything else is nullopt.
std::optional<std::uint64_t> parseUnsigned(std::string_view text);
// Lower-case hex; anything else is nullopt.
std::optional<std::vector<std::uint8_t>> parseHex(std::string_view text);
// Standard input as lower-case hex, surrounding whitespace ignored.
std::optional<std::vector<std::uint8_t>> readStandardInputHex();

// Reads "--name value" pairs; an argument without a value or an unknown name is refused.
class Options {
 public:
  Options(const std::vector<std::string>& arguments, const std::vector<std::string>& allowed);
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  bool has(const std::string& name) const;
  std::string get(const std::string& name) const;  // empty when absent
  std::vector<std::string> getAll(const std::string& name) const;
  // The value read as lower-case hex; nullopt when absent or not hex.
  std::optional<std::vector<std::uint8_t>> getHex(const std::string& name) const;

 private:
  std::multimap<std::string, std::string> values_;
  std::string error_;
};

}  // namespace CorvaneProbe
