#pragma once

#include <functional>
#include <string_view>

namespace RadedazAvu {

// Where the node's one-line English diagnostics go ("delivery state report dropped state=…"): a line
// without its line feed. Empty means standard error.
using NodeDiagnosticSink = std::function<void(std::string_view line)>;

// Writes the line and a line feed to standard error in one write, so that lines of concurrent loops
// never interleave.
void writeStandardErrorLine(std::string_view line);

// The sink itself, or standard error when it is empty.
void emitDiagnostic(const NodeDiagnosticSink& sink, std::string_view line);

}  // namespace RadedazAvu
