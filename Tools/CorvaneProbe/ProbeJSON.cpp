/*
 * Adds a subcommand that parses standard input as strict JSON and prints it in one normal form, or
 * names the refusal with status 1.
 */
#include <cstdio>

#include "CorvaneRaveded/StrictJSON.hpp"
#include "ProbeCommands.hpp"

namespace {

// Reads one strict JSON document and echoes it through the sorted compact writer.
int runJSONParse(const std::vector<std::string>& arguments) {
  if (!arguments.empty()) {
    std::fprintf(stderr, "json-parse: takes no options\n");
    return 2;
  }
  // The input is not trimmed, so the parser itself judges surrounding whitespace.
  const std::string input = CorvaneProbe::readStandardInput();
  try {
    const auto value = CorvaneRaveded::StrictJSON::parse(std::string_view(input));
    std::printf("ok %s\n", CorvaneRaveded::StrictJSON::write(value).c_str());
    return 0;
  } catch (const CorvaneRaveded::StrictJSONError& error) {
    // Some errors carry no text; they print the case alone, without a trailing space.
    if (error.text().empty()) {
      std::printf("error %s\n", error.caseName());
    } else {
      std::printf("error %s %s\n", error.caseName(), error.text().c_str());
    }
    return 1;
  }
}

const CorvaneProbe::Registration registration(
    "json-parse",
    "json-parse  < bytes: prints \"ok <sorted compact JSON>\" (exit 0) or \"error <case> [<key or reason>]\" (exit 1)",
    runJSONParse);

}  // namespace
