#include "RadedazAvu/CodexLoginRequirement.hpp"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "DevavuzIdevadid/CodexConfigTOML.hpp"

namespace RadedazAvu {

namespace {

using DevavuzIdevadid::CodexConfigTOML::File;
using nlohmann::json;

// Codex 0.171.0's own providers: "openai" uses the login, the two local ones none. Codex refuses a
// configuration that defines a provider of one of these ids.
constexpr std::array<std::string_view, 3> builtInProviders{"openai", "ollama", "lmstudio"};
constexpr std::string_view defaultProvider = "openai";

// Both layers, the user's first; none when either cannot be read as Codex reads it.
std::optional<std::array<File, 2>> layers(const CodexLoginRequirement::Files& files) {
  std::array<File, 2> read{DevavuzIdevadid::CodexConfigTOML::read(files.user),
                           DevavuzIdevadid::CodexConfigTOML::read(files.system)};
  for (const File& file : read) {
    if (file.state == File::State::unknown) return std::nullopt;
  }
  return read;
}

const json* member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// The value of a key as the layers merge it: the user's over the system's.
const json* merged(const std::array<File, 2>& read, std::string_view table, std::string_view entry,
                   std::string_view key) {
  for (const File& file : read) {
    const json* value = member(file.document, table);
    if (!entry.empty()) value = value ? member(*value, entry) : nullptr;
    if (value && !key.empty()) value = member(*value, key);
    if (value) return value;
  }
  return nullptr;
}

std::optional<std::string> providerIn(const std::array<File, 2>& read) {
  const json* provider = merged(read, "model_provider", {}, {});
  if (!provider) return std::string(defaultProvider);
  if (!provider->is_string()) return std::nullopt;
  return provider->get<std::string>();
}

}  // namespace

CodexLoginRequirement::Files CodexLoginRequirement::filesOf(const std::filesystem::path& home,
                                                            const std::optional<std::filesystem::path>& codexHome,
                                                            std::filesystem::path system) {
  const std::filesystem::path folder = codexHome && !codexHome->empty() ? *codexHome : home / ".codex";
  return {folder / "config.toml", std::move(system)};
}

std::optional<std::string> CodexLoginRequirement::selectedProvider(const Files& files) {
  const auto read = layers(files);
  if (!read) return std::nullopt;
  return providerIn(*read);
}

bool CodexLoginRequirement::loginNeeded(const Files& files) {
  const auto read = layers(files);
  if (!read) return true;
  // Codex 0.171.0 no longer takes a top-level `profile` (of any value, in either file): its app server
  // answers `config/read` with "legacy `profile = …` config is no longer supported" and the
  // interactive program does not start; with it in the system's file the app server exits.
  for (const File& file : *read) {
    if (member(file.document, "profile")) return true;
  }
  const auto provider = providerIn(*read);
  if (!provider || *provider == defaultProvider) return true;
  for (const File& file : *read) {
    const json* providers = member(file.document, "model_providers");
    if (!providers) continue;
    if (!providers->is_object()) return true;
    for (const std::string_view builtIn : builtInProviders) {
      if (member(*providers, builtIn)) return true;
    }
    if (const json* entry = member(*providers, *provider); entry && !entry->is_object()) return true;
  }
  if (!merged(*read, "model_providers", *provider, {})) {
    // Not defined by the files: one of Codex's own, or one Codex does not find (it does not start).
    return *provider != "ollama" && *provider != "lmstudio";
  }
  const json* required = merged(*read, "model_providers", *provider, "requires_openai_auth");
  if (!required) return false;
  return !required->is_boolean() || required->get<bool>();
}

}  // namespace RadedazAvu
