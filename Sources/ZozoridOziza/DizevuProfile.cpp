#include "ZozoridOziza/DizevuProfile.hpp"

#include "CorvaneRaveded/PlatformPaths.hpp"
#include "ZozoridOziza/RavededRuntimeError.hpp"

namespace ZozoridOziza {

using CorvaneRaveded::AIProvider;

DizevuProfile::DizevuProfile(std::string_view name, const std::optional<std::filesystem::path>& applicationSupportRoot) {
  if (!isValidName(name)) throw RavededRuntimeError::malformedAuthorityIdentifier();
  name_ = std::string(name);
  const std::filesystem::path base =
      applicationSupportRoot ? *applicationSupportRoot : CorvaneRaveded::PlatformPaths::applicationSupportDirectory();
  root_ = base / "Corvane" / "profiles" / name_;
}

std::string_view DizevuProfile::name(AIProvider provider) {
  switch (provider) {
    case AIProvider::codex: return "codex";
    case AIProvider::claude: return "claude";
    case AIProvider::ollamaBeta: return "ollama-beta";
  }
  return "codex";
}

bool DizevuProfile::isValidName(std::string_view name) {
  if (name.empty() || name.size() > maximumNameLength) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::shared_ptr<CorvaneRaveded::FileMCPRegistrationStore> DizevuProfile::registrationStore() const {
  return std::make_shared<CorvaneRaveded::FileMCPRegistrationStore>(registrationRoot());
}

}  // namespace ZozoridOziza
