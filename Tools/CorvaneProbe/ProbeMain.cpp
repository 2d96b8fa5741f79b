/*
 * Dispatches a command line to one of several small commands and holds the input helpers they
 * share. Each command adds its name, usage line and function to a common registry through a static
 * Registration; main looks up the first argument there, hands the remaining ones to the function
 * and returns its result as the exit code. Options splits those arguments into name and value
 * pairs, and the parsers report bad text as an empty optional, so the command chooses the message.
 */
#include <charconv>
#include <cstdio>
#include <iostream>
#include <iterator>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "ProbeCommands.hpp"

namespace CorvaneProbe {

// The map is built on the first call, so a static Registration in another file can add to it
// whatever order the files are initialised in.
std::map<std::string, CommandInfo>& registry() {
  static std::map<std::string, CommandInfo> commands;
  return commands;
}

Registration::Registration(std::string name, std::string usage, Command run) {
  // emplace keeps the entry already there, so a second registration under the same name has no
  // effect.
  registry().emplace(std::move(name), CommandInfo{std::move(usage), std::move(run)});
}

std::string readStandardInput() {
  // Stream buffer iterators do not skip white space, so the input arrives byte for byte.
  std::string data{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  return data;
}

std::string trimWhitespace(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
  std::uint64_t value = 0;
  // from_chars takes no sign or leading space. "12x" stops at the x, so end falls short of the
  // text and the result is empty; 18446744073709551616 is one past the range and gives an error.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::vector<std::uint8_t>> parseHex(std::string_view text) { return CorvaneRaveded::Hex::decode(text); }

std::optional<std::vector<std::uint8_t>> readStandardInputHex() {
  return parseHex(trimWhitespace(readStandardInput()));
}

// Stops at the first fault with error_ set; pairs read before it stay in values_, so callers test
// ok() before using any value.
Options::Options(const std::vector<std::string>& arguments, const std::vector<std::string>& allowed) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    bool known = false;
    for (const auto& a : allowed) known = known || a == name;
    if (!known) {
      error_ = "unknown option: " + name;
      return;
    }
    if (i + 1 >= arguments.size()) {
      error_ = "missing value for option: " + name;
      return;
    }
    // The step past the value happens here, so a value that looks like an option name is still
    // taken as a value.
    values_.emplace(name, arguments[++i]);
  }
}

bool Options::has(const std::string& name) const { return values_.count(name) > 0; }

// An absent option and one given an empty value look the same here; has() tells them apart.
std::string Options::get(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::string() : it->second;
}

std::vector<std::string> Options::getAll(const std::string& name) const {
  std::vector<std::string> out;
  auto [first, last] = values_.equal_range(name);
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  return out;
}

std::optional<std::vector<std::uint8_t>> Options::getHex(const std::string& name) const { return parseHex(get(name)); }

}  // namespace CorvaneProbe

namespace {

void printHelp() {
  std::printf("usage: corvane-probe <subcommand> [options]\nsubcommands:\n");
  for (const auto& [name, info] : CorvaneProbe::registry()) std::printf("  %s\n", info.usage.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // The argument count is tested first, so argv[1] is not read when it is absent. Help that was
  // asked for exits 0, a bare call exits 2.
  if (argc < 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h") {
    printHelp();
    return argc < 2 ? 2 : 0;
  }
  auto& commands = CorvaneProbe::registry();
  auto it = commands.find(argv[1]);
  if (it == commands.end()) {
    std::fprintf(stderr, "corvane-probe: unknown subcommand %s\n", argv[1]);
    printHelp();
    return 2;
  }
  std::vector<std::string> arguments(argv + 2, argv + argc);
  return it->second.run(arguments);
}
