#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace DevavuzIdevadid {

// The calls of the Claude Code command-line tool, gathered in one place. Element 0 of every
// argument list is the configured command (a path, or a name looked up on the search path). An
// exit code of 0 means success for every call.
namespace ClaudeCodeCLI {

// "--version": standard output carries the version.
std::vector<std::string> versionArguments(const std::string& command);

// "auth status --json": standard output is one JSON object with "loggedIn".
std::vector<std::string> authenticationStatusArguments(const std::string& command);

// One headless turn in text-in, text-out mode: the prompt on standard input, the reply on standard
// output. `sessionID` is the message's stable id in lower case. The two empty arguments are real
// arguments (empty setting sources, no tools) and must never be dropped.
std::vector<std::string> headlessTurnArguments(const std::string& command, std::string_view sessionID);

}  // namespace ClaudeCodeCLI

}  // namespace DevavuzIdevadid
