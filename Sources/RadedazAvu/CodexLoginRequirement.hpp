#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace RadedazAvu {

// Whether the model provider Codex selects needs an OpenAI login. Codex asks its OpenAI provider
// ("openai", the default) with the login's credentials; any other provider it asks as configured,
// without the login, and `codex login status` still says "Not logged in". Measured with Codex 0.171.0:
// a `config.toml` whose `model_provider` names a `[model_providers.<id>]` table (with
// `requires_openai_auth = false`, or without that key) or the built-in "ollama" or "lmstudio" runs
// its turns without any login; one whose table says `requires_openai_auth = true` uses the login.
// Read from the user's `config.toml` (in CODEX_HOME, else "<home>/.codex"), whose top-level key wins,
// then the system-wide "/etc/codex/config.toml".
class CodexLoginRequirement {
 public:
  struct Files {
    std::filesystem::path user;    // the user's config.toml
    std::filesystem::path system;  // "/etc/codex/config.toml"
  };

  // The files of a user: `codexHome` when given (CODEX_HOME), else "<home>/.codex", and `system`.
  static Files filesOf(const std::filesystem::path& home, const std::optional<std::filesystem::path>& codexHome,
                       std::filesystem::path system = "/etc/codex/config.toml");

  // The provider id the files select ("openai" when none does).
  static std::string selectedProvider(const Files& files);

  // Whether the selected provider needs the OpenAI login. A file that cannot be read counts as absent.
  static bool loginNeeded(const Files& files);

  // One TOML file's value of `key` in `table` ("" for the top level), as a text ("..." or '...') or
  // a boolean ("true"/"false"); none when absent. Understands what a person writes by hand: table
  // headers (`[model_providers.local]`, a quoted part too), `key = value` lines, dotted keys at the top
  // level, and comments.
  static std::optional<std::string> value(std::string_view toml, std::string_view table, std::string_view key);
};

}  // namespace RadedazAvu
