#pragma once

#include <string>

namespace CorvaneTesting {

// The environment entries that make a program a test starts report its own leaks when it exits under
// AddressSanitizer: LeakSanitizer on, with the suppression file (LeakSuppressions.txt beside this
// header), which names only the allocations that a library keeps for the life of a process. The
// executable's command-line modes, which end by _Exit, run the same check just before.
inline constexpr const char* leakCheckOption = "ASAN_OPTIONS=detect_leaks=1";
std::string leakSuppressionsOption();

// For a test program that ends through _Exit, which skips the check LeakSanitizer runs at a normal
// exit: runs that check now (its report included; none when the run's options turn leak detection
// off, or in a build without LeakSanitizer) and gives `status`, or 23 (the status a leak ends a
// process with under LeakSanitizer alone) when it found a leak.
int statusAfterLeakCheck(int status);

}  // namespace CorvaneTesting
