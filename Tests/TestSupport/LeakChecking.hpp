#pragma once

#include <string>

namespace CorvaneTesting {

// The environment entries that make a program a test starts report its own leaks when it exits under
// AddressSanitizer: LeakSanitizer on, with the suppression file (LeakSuppressions.txt beside this
// header), which names only the allocations that a library keeps for the life of a process. The
// executable's command-line modes, which end by _Exit, run the same check just before.
inline constexpr const char* leakCheckOption = "ASAN_OPTIONS=detect_leaks=1";
std::string leakSuppressionsOption();

}  // namespace CorvaneTesting
