#pragma once

#include <string>

namespace CorvaneRaveded {

// A random (version 4) UUID in its canonical upper-case text form, 36 characters in the groups
// 8-4-4-4-12; names temporary files. The random source raises rather than fall back.
std::string randomUUIDText();

}  // namespace CorvaneRaveded
