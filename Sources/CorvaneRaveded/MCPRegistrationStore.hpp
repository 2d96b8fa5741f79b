#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneRaveded/AIProvider.hpp"
#include "CorvaneRaveded/DeviceSessionStateStore.hpp"

namespace CorvaneRaveded {

// One local AI's MCP registration: the account and device it acts for, the AI, the dizevu it takes
// part in and that dizevu's display name, and its provider. Identifiers are 32 lower-case hex
// characters.
struct StoredMCPRegistration {
  std::string accountID;
  std::string deviceID;
  std::string aiID;
  std::string dizevuID;
  std::string dizevuName;
  AIProvider provider = AIProvider::codex;

  bool operator==(const StoredMCPRegistration&) const = default;
};

// The single-registration view: the primary registration of one account and device.
// Every operation raises DeviceIdentityStoreError (notFound, malformedRecord) or StrictJSONError.
class MCPRegistrationStoring {
 public:
  virtual ~MCPRegistrationStoring() = default;
  virtual void save(const StoredMCPRegistration& registration) = 0;
  virtual StoredMCPRegistration load(const std::string& accountID, const std::string& deviceID) = 0;
  virtual void clear() = 0;
};

// The whole catalog of one account and device; the registration last saved is the primary.
class MCPRegistrationCatalogStoring : public MCPRegistrationStoring {
 public:
  virtual void upsert(const StoredMCPRegistration& registration) = 0;
  // In registration order (dizevu id, then AI id); empty when nothing is stored.
  virtual std::vector<StoredMCPRegistration> registrations(const std::string& accountID,
                                                           const std::string& deviceID) = 0;
  virtual StoredMCPRegistration registration(const std::string& accountID, const std::string& deviceID,
                                             const std::string& aiID, const std::string& dizevuID) = 0;
  virtual void remove(const std::string& accountID, const std::string& deviceID, const std::string& aiID,
                      const std::string& dizevuID) = 0;
};

// The validity rules that every stored registration and every argument obeys.
namespace MCPRegistrationRules {
inline constexpr std::size_t maxRegistrations = 4096;
inline constexpr std::size_t maxDizevuNameScalars = 80;

// 32 characters of 0-9 and a-f.
bool validID(std::string_view text);
// 1 to 80 Unicode scalars, none below U+0020 and none U+007F.
bool validDizevuName(std::string_view name);
// The four identifiers in field order, then the name; raises DeviceIdentityStoreError::malformedRecord.
void validate(const StoredMCPRegistration& registration);
// Registration order: by dizevu id, then by AI id.
bool precedes(const StoredMCPRegistration& a, const StoredMCPRegistration& b);
}  // namespace MCPRegistrationRules

// The catalog in its own directory: "mcp-registration-catalog.json" (the catalog, version 3),
// "mcp-registration.json" (a mirror of the primary in the older single-registration layout, version 2,
// kept for readers of that layout; versions 1 and 2 are migrated from) and
// "mcp-registration-catalog.lock". Every operation rereads the files and runs its whole
// read-modify-write under an exclusive flock on the lock file, taken on a freshly opened descriptor,
// so threads and processes sharing the directory exclude each other alike. Directories are made
// 0700 and files 0600; each file is replaced whole through a synced temporary sibling.
//
// Storage failures are reported as DeviceIdentityStoreError::malformedRecord, a missing catalog as
// notFound; a file that breaks its layout is refused (malformedRecord or StrictJSONError) and never
// repaired or removed by a reader.
class FileMCPRegistrationStore final : public MCPRegistrationCatalogStoring {
 public:
  static constexpr std::string_view catalogFileName = "mcp-registration-catalog.json";
  static constexpr std::string_view legacyFileName = "mcp-registration.json";
  static constexpr std::string_view lockFileName = "mcp-registration-catalog.lock";

  // Without a root: "Corvane" under the user's application data directory.
  explicit FileMCPRegistrationStore(std::optional<std::filesystem::path> root = std::nullopt);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path legacyFile() const { return root_ / legacyFileName; }
  std::filesystem::path catalogFile() const { return root_ / catalogFileName; }
  std::filesystem::path lockFile() const { return root_ / lockFileName; }

  // The same as upsert.
  void save(const StoredMCPRegistration& registration) override;
  StoredMCPRegistration load(const std::string& accountID, const std::string& deviceID) override;
  // Removes the catalog and then the legacy file; the directory and the lock file stay.
  void clear() override;

  // Replaces the registration with the same AI and dizevu or adds it, and makes it the primary.
  // A new registration beyond the 4096th is refused (malformedRecord) and nothing is written.
  void upsert(const StoredMCPRegistration& registration) override;
  std::vector<StoredMCPRegistration> registrations(const std::string& accountID,
                                                   const std::string& deviceID) override;
  StoredMCPRegistration registration(const std::string& accountID, const std::string& deviceID,
                                     const std::string& aiID, const std::string& dizevuID) override;
  // When the primary goes, the first remaining registration takes its place.
  void remove(const std::string& accountID, const std::string& deviceID, const std::string& aiID,
              const std::string& dizevuID) override;

 private:
  std::filesystem::path root_;
};

// The in-memory twin of the file store: the same rules, order, primary and refusals, without files.
class InMemoryMCPRegistrationStore final : public MCPRegistrationCatalogStoring {
 public:
  InMemoryMCPRegistrationStore();
  ~InMemoryMCPRegistrationStore() override;
  InMemoryMCPRegistrationStore(const InMemoryMCPRegistrationStore&) = delete;
  InMemoryMCPRegistrationStore& operator=(const InMemoryMCPRegistrationStore&) = delete;

  void save(const StoredMCPRegistration& registration) override;
  StoredMCPRegistration load(const std::string& accountID, const std::string& deviceID) override;
  void clear() override;
  void upsert(const StoredMCPRegistration& registration) override;
  std::vector<StoredMCPRegistration> registrations(const std::string& accountID,
                                                   const std::string& deviceID) override;
  StoredMCPRegistration registration(const std::string& accountID, const std::string& deviceID,
                                     const std::string& aiID, const std::string& dizevuID) override;
  void remove(const std::string& accountID, const std::string& deviceID, const std::string& aiID,
              const std::string& dizevuID) override;

 private:
  struct Catalog;
  // The stored catalog when it belongs to the account and device; notFound when nothing is stored.
  Catalog& catalogFor(const std::string& accountID, const std::string& deviceID);

  std::mutex mutex_;
  std::unique_ptr<Catalog> catalog_;
};

}  // namespace CorvaneRaveded
