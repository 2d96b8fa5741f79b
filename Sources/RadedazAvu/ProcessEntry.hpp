#pragma once

#include <chrono>
#include <stop_token>

#include "RadedazAvu/CommandLineArguments.hpp"
#include "RadedazAvu/CommandLineOutcome.hpp"
#include "RadedazAvu/CommandLineServices.hpp"

namespace RadedazAvu {

// The process entry: reads the arguments once, chooses the one mode by precedence and runs it. A
// command-line mode ends the process itself after its one line; only the tray application returns.
int runProcess(int argc, char** argv);

// Runs one command-line mode to its end (not the application); `stop` ends the modes that otherwise
// run until they fail.
CommandLineOutcome runCommandLineMode(CommandLineMode mode, const CommandLineArguments& arguments,
                                      const ModeFlags& flags, const CommandLineServices& services,
                                      std::stop_token stop = {});

// How long a mode that a termination signal stops may take to end before the process ends anyway.
inline constexpr std::chrono::seconds commandLineQuitLimit{10};

// The standard-error line of the tray application started with a profile name it cannot use.
inline constexpr const char* invalidApplicationProfileLine =
    "Corvane Zedi cannot open this profile: a profile name is 1 to 32 characters of a-z, 0-9 and \"-\".";

}  // namespace RadedazAvu
