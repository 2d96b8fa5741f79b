/*
 * Prints an engine's answer as its case name and a quoted text; GoogleTest finds these functions
 * through argument-dependent lookup.
 */
#pragma once

#include <ostream>

#include "DevavuzIdevadid/ModelEngine.hpp"

// Readable failure messages for the engines' answers.
namespace DevavuzIdevadid {
inline void PrintTo(const EnginePreflight& preflight, std::ostream* out) {
  *out << preflight.caseName() << "(\"" << preflight.reason << "\")";
}
// A result's plaintext, when present, takes precedence over the reason.
inline void PrintTo(const EngineInvocationOutcome& outcome, std::ostream* out) {
  *out << outcome.caseName() << "(\"" << (outcome.result ? outcome.result->plaintext : outcome.reason)
       << "\")";
}
}  // namespace DevavuzIdevadid
