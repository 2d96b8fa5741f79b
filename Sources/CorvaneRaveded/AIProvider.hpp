#pragma once

#include <optional>
#include <string_view>

namespace CorvaneRaveded {

// The provider of a local AI. The raw text is what travels on the relay wire and in stored files.
enum class AIProvider { codex, claude, ollamaBeta };

constexpr std::string_view rawValue(AIProvider provider) {
  switch (provider) {
    case AIProvider::codex: return "CODEX";
    case AIProvider::claude: return "CLAUDE";
    case AIProvider::ollamaBeta: return "OLLAMA_BETA";
  }
  return "CODEX";
}

// Exact, case-sensitive match of the raw text; anything else is no provider.
constexpr std::optional<AIProvider> aiProviderFromRaw(std::string_view raw) {
  if (raw == "CODEX") return AIProvider::codex;
  if (raw == "CLAUDE") return AIProvider::claude;
  if (raw == "OLLAMA_BETA") return AIProvider::ollamaBeta;
  return std::nullopt;
}

}  // namespace CorvaneRaveded
