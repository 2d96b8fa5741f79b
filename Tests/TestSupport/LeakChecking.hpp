#pragma once

#include <string>

namespace CorvaneTesting {

// The environment entries that make a program a test starts report its own leaks when it exits under
// AddressSanitizer: LeakSanitizer on, with the suppression file (LeakSuppressions.txt beside this
// header), which names only the allocations that a library keeps for the life of a process. The
// executable's command-line modes, which end by _Exit, run the same check just before.
inline constexpr const char* leakCheckOption = "ASAN_OPTIONS=detect_leaks=1";
std::string leakSuppressionsOption();
// The suppression file itself, which a child whose home is overlaid must still reach.
std::string leakSuppressionsFile();

// For a test program that ends through _Exit, which skips the check LeakSanitizer runs at a normal
// exit: runs that check now (its report included; none when the run's options turn leak detection
// off, or in a build without LeakSanitizer) and gives `status`, or 23 (the status a leak ends a
// process with under LeakSanitizer alone) when it found a leak.
int statusAfterLeakCheck(int status);

// Whether a sanitizer's log file holds a finding. LeakSanitizer stops every thread of a process to
// scan it; a process killed during that check (a program that started it, such as an assistant's
// CLI ending its tool server, kills it once it is done with it) leaves only its notes that it could
// not read a thread's registers, a check cut off and no finding. Any other text is a finding.
bool holdsSanitizerFinding(const std::string& logText);

}  // namespace CorvaneTesting
