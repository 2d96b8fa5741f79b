/*
 * Builds the text of a one-shot exchange, runs the child process with it and picks the answer out
 * of what it printed. An input that could not be built can be handed straight to the run, which
 * then gives none without starting a process. The output is split into lines, and the first line
 * answering request 2 decides the result.
 */
#include "RadedazAvu/CodexAppServerExchange.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "DevavuzIdevadid/JSONFields.hpp"
#include "DevavuzIdevadid/UTF8Text.hpp"

namespace RadedazAvu::CodexAppServerExchange {

using nlohmann::json;

std::optional<std::string> input(const std::string& method, json params) {
  const json initialize = {
      {"id", 1},
      {"method", "initialize"},
      {"params",
       {{"capabilities", {{"experimentalApi", true}}},
        {"clientInfo", {{"name", "corvane-next"}, {"title", "Corvane Zedi"}, {"version", "1"}}}}}};
  const json initialized = {{"method", "initialized"}};
  const json request = {{"id", 2}, {"method", method}, {"params", std::move(params)}};
  try {
    // dump() escapes newlines inside strings, so each message stays on one line; it throws for a
    // string that is not UTF-8, which becomes none here.
    return initialize.dump() + "\n" + initialized.dump() + "\n" + request.dump() + "\n";
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::optional<json> answerToRequestTwo(std::string_view line) {
  json object = json::parse(line, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  const json* id = DevavuzIdevadid::member(object, "id");
  if (id == nullptr) return std::nullopt;
  bool two = false;
  // Each number kind is read in its own type. An id of 2, 2.0 or 2.9 matches, as 2.9 truncates to
  // 2; 3 and the text "2" do not.
  if (id->is_number_unsigned()) {
    two = id->get<std::uint64_t>() == 2;
  } else if (id->is_number_integer()) {
    two = id->get<std::int64_t>() == 2;
  } else if (id->is_number_float()) {
    two = std::trunc(id->get<double>()) == 2;
  }
  if (!two) return std::nullopt;
  return object;
}

std::vector<std::string_view> outputLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    // A missing last newline counts as the end of the text: "a\n\nb" gives "a" and "b". The views
    // point into the caller's text, which must outlive them.
    const std::size_t end = std::min(text.find('\n', begin), text.size());
    if (end > begin) lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

std::optional<json> firstResult(std::string_view output) {
  for (const std::string_view line : outputLines(output)) {
    const auto answer = answerToRequestTwo(line);
    if (!answer) continue;
    // An error or an unusable result ends the search; later lines are not tried.
    if (answer->contains("error")) return std::nullopt;
    const json* result = DevavuzIdevadid::member(*answer, "result");
    if (result == nullptr || !result->is_object()) return std::nullopt;
    return *result;
  }
  return std::nullopt;
}

std::optional<std::string> run(DevavuzIdevadid::ProcessRunning& processes, const std::string& command,
                               const std::optional<DevavuzIdevadid::ProcessCodeIdentity>& expectedCodeIdentity,
                               std::optional<std::string> input, double timeout, std::stop_token stop) {
  if (!input || !DevavuzIdevadid::isValidUTF8(*input)) return std::nullopt;
  DevavuzIdevadid::ProcessResult result;
  try {
    result = processes.run({.argv = {command, "app-server", "--stdio"},
                            .timeout = timeout,
                            .standardInput = std::move(*input),
                            .closeStandardInputAfterOutputContains = std::string(requestTwoMarker),
                            .expectedCodeIdentity = expectedCodeIdentity},
                           std::move(stop));
  } catch (...) {
    return std::nullopt;
  }
  // A non-zero exit discards the output even when it already holds an answer.
  if (result.exitCode != 0 || !result.standardOutputIsValidUTF8) return std::nullopt;
  return std::move(result.standardOutput);
}

}  // namespace RadedazAvu::CodexAppServerExchange
