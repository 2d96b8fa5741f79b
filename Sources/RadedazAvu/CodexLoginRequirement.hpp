#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace RadedazAvu {

// Whether the model provider Codex selects needs an OpenAI login. Codex asks its OpenAI provider
// ("openai", the default) with the login's credentials; any other provider it asks as configured,
// without the login, and `codex login status` still says "Not logged in". Measured with Codex 0.171.0:
// a `config.toml` whose `model_provider` names a provider of `model_providers` (with
// `requires_openai_auth = false`, or without that key) or the built-in "ollama" or "lmstudio" runs
// its turns without any login; one whose provider says `requires_openai_auth = true` uses the login.
// Read as Codex reads them: the user's `config.toml` (in CODEX_HOME, else "<home>/.codex") over the
// system-wide "/etc/codex/config.toml", both as TOML. Where Codex would refuse to start (a file that
// is no TOML or cannot be read, a value of the wrong type, a provider that no file defines, one of the
// built-in ids redefined, the legacy top-level `profile`), or where the node cannot read a file as Codex would (no regular file, one
// past CodexConfigTOML::readLimit), the login is needed: only the login probe then tells.
class CodexLoginRequirement {
 public:
  struct Files {
    std::filesystem::path user;    // the user's config.toml
    std::filesystem::path system;  // "/etc/codex/config.toml"
  };

  // The files of a user: `codexHome` when given (CODEX_HOME), else "<home>/.codex", and `system`.
  static Files filesOf(const std::filesystem::path& home, const std::optional<std::filesystem::path>& codexHome,
                       std::filesystem::path system = "/etc/codex/config.toml");

  // The provider id the files select ("openai" when none does); none when that cannot be told.
  static std::optional<std::string> selectedProvider(const Files& files);

  // Whether the selected provider needs the OpenAI login; true wherever that cannot be told.
  static bool loginNeeded(const Files& files);
};

}  // namespace RadedazAvu
