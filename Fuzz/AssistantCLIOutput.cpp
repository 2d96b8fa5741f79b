// Feeds arbitrary bytes as the output of the assistants' command-line tools: the authentication
// status reader, the failure diagnosis, the version reader and the text helpers must never crash,
// and what they return must hold together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "DevavuzIdevadid/ClaudeAuthProbe.hpp"
#include "DevavuzIdevadid/ClaudeCapability.hpp"
#include "DevavuzIdevadid/UTF8Text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace DevavuzIdevadid;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = utf8Repaired(bytes);
  if (!isValidUTF8(text)) std::abort();
  if (isValidUTF8(bytes) && text != bytes) std::abort();

  const auto trimmed = trimmingWhitespaceAndNewlines(text);
  if (trimmingWhitespaceAndNewlines(trimmed) != trimmed) std::abort();
  if (trimmed.empty() != splitAtWhitespace(text).empty()) std::abort();

  if (const auto version = ClaudeCapabilityDetector::parseVersion(text)) {
    if (version->empty() || text.find(*version) == std::string::npos) std::abort();
  }
  ClaudeAuthenticationStatus::parse(bytes);

  const ProcessResult failed{1, text, text, true};
  const auto diagnosis = ClaudeCLIDiagnosis::classify(failed);
  if (!diagnosis) std::abort();  // a failed run always has a diagnosis
  const ProcessResult succeeded{0, text, text, true};
  if (ClaudeCLIDiagnosis::classify(succeeded)) std::abort();
  const auto preflight = claudeAuthenticationPreflight(succeeded);
  if (preflight.kind == EnginePreflight::Case::held) std::abort();
  return 0;
}
