#pragma once

// One exchange with the Codex command's application server ("app-server --stdio"): the frame that
// every request of the node uses, its answer, and the run of the child process that serves it.

#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "DevavuzIdevadid/ProcessContract.hpp"

namespace RadedazAvu::CodexAppServerExchange {

// The application server has answered request 2 once its output holds these bytes; its standard
// input is closed then, and the server exits.
inline constexpr std::string_view requestTwoMarker = "\"id\":2";

// The three lines of one exchange: "initialize", "initialized" and request 2 with the method and its
// parameters, compact, keys in ascending order, no "jsonrpc" member; none when the text has no JSON
// form.
std::optional<std::string> input(const std::string& method, nlohmann::json params);

// The line as an object answering request 2 ("id" a number whose integer part is 2); none otherwise.
std::optional<nlohmann::json> answerToRequestTwo(std::string_view line);

// The non-empty lines of the server's output.
std::vector<std::string_view> outputLines(std::string_view text);

// The "result" object of the first answer to request 2, when that answer carries no "error" and its
// result is an object; none otherwise.
std::optional<nlohmann::json> firstResult(std::string_view output);

// Runs the server once with the exchange's input, its standard input closed at the answer to request
// 2. The server's standard output when it ran, exited with status 0 and wrote UTF-8; none otherwise,
// the input without a UTF-8 form included.
std::optional<std::string> run(DevavuzIdevadid::ProcessRunning& processes, const std::string& command,
                               const std::optional<DevavuzIdevadid::ProcessCodeIdentity>& expectedCodeIdentity,
                               std::optional<std::string> input, double timeout, std::stop_token stop);

}  // namespace RadedazAvu::CodexAppServerExchange
