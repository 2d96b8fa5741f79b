#pragma once

#include <filesystem>

namespace DevavuzIdevadid {

// Where the person's assistants keep their files: the home folder (".claude.json", ".claude",
// ".codex", ".agents") and the per-user configuration root that holds the Claude desktop app's folder
// ($XDG_CONFIG_HOME, else "<home>/.config"). The caller resolves both, so that tests never reach the
// real home folder.
struct AssistantHome {
  std::filesystem::path home;
  std::filesystem::path configurationRoot;

  // A home whose configuration root is "<home>/.config".
  static AssistantHome at(const std::filesystem::path& home) { return {home, home / ".config"}; }

  bool operator==(const AssistantHome&) const = default;
};

}  // namespace DevavuzIdevadid
