/*
 * Stores the MCP registrations of one account and device, in a directory of JSON files or in
 * memory, with one of them marked as primary. Both stores make their edits through applyUpsert and
 * applyRemove on a RegistrationCatalog, so order, cap and choice of primary agree. A typical file
 * operation checks its arguments, prepares the directory, takes the lock, loads or migrates the
 * catalog, edits it in memory and writes it back whole. The catalog file is written before the
 * older single-registration file, which mirrors the new primary. The in-memory store keeps the
 * same catalog behind a mutex.
 */
#include "CorvaneRaveded/MCPRegistrationStore.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/PlatformPaths.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "CorvaneRaveded/UnicodeText.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"

namespace CorvaneRaveded {

namespace MCPRegistrationRules {

// Upper-case hex is refused rather than folded, so equal ids are equal strings and the rest of the
// code can compare them byte by byte.
bool validID(std::string_view text) {
  if (text.size() != 32) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The limit counts decoded scalars, not bytes: 80 characters of four bytes each make 320 bytes of
// UTF-8 and still pass. Text that yields no scalar list is refused like an empty name.
bool validDizevuName(std::string_view name) {
  const auto scalars = UnicodeText::scalars(name);
  if (!scalars || scalars->empty() || scalars->size() > maxDizevuNameScalars) return false;
  return std::none_of(scalars->begin(), scalars->end(), [](char32_t s) { return s < 0x20 || s == 0x7F; });
}

void validate(const StoredMCPRegistration& registration) {
  if (!validID(registration.accountID) || !validID(registration.deviceID) || !validID(registration.aiID) ||
      !validID(registration.dizevuID) || !validDizevuName(registration.dizevuName)) {
    throw DeviceIdentityStoreError::malformedRecord();
  }
}

// Valid ids are lower-case hex of one length, so string order is also numeric order. The AI id
// decides just between equal dizevu ids, and two equal pairs give false both ways, as std::sort
// requires of its comparison.
bool precedes(const StoredMCPRegistration& a, const StoredMCPRegistration& b) {
  if (a.dizevuID != b.dizevuID) return a.dizevuID < b.dizevuID;
  return a.aiID < b.aiID;
}

}  // namespace MCPRegistrationRules

namespace {

using MCPRegistrationRules::maxRegistrations;
using MCPRegistrationRules::validDizevuName;
using MCPRegistrationRules::validID;

// Bad input, broken files and failed system calls all end in this one error, so errno is gone by
// the time a caller sees it.
[[noreturn]] void malformed() { throw DeviceIdentityStoreError::malformedRecord(); }

// The pair identifies a registration: the same AI may appear under several dizevus, and a dizevu
// may hold several AIs. The name and provider are not part of the identity.
struct RegistrationKey {
  std::string aiID;
  std::string dizevuID;
  bool operator==(const RegistrationKey&) const = default;
};

// Between operations the list is in registration order, holds no pair twice, and has a primary
// exactly when it is not empty. The reader refuses a file that breaks the last two rules, so an
// edit must keep them.
struct RegistrationCatalog {
  std::string accountID;
  std::string deviceID;
  // A key rather than a pointer or index, so it stays meaningful while the vector is sorted,
  // erased from or reallocated.
  std::optional<RegistrationKey> primary;
  std::vector<StoredMCPRegistration> registrations;
};

bool names(const StoredMCPRegistration& registration, std::string_view aiID, std::string_view dizevuID) {
  return registration.aiID == aiID && registration.dizevuID == dizevuID;
}

void sortIntoRegistrationOrder(std::vector<StoredMCPRegistration>& list) {
  std::sort(list.begin(), list.end(), MCPRegistrationRules::precedes);
}

// MARK: Catalog edits, shared by both stores

const StoredMCPRegistration* primaryOf(const RegistrationCatalog& catalog) {
  if (!catalog.primary) return nullptr;
  for (const StoredMCPRegistration& registration : catalog.registrations) {
    if (names(registration, catalog.primary->aiID, catalog.primary->dizevuID)) return &registration;
  }
  return nullptr;
}

StoredMCPRegistration findRegistration(const RegistrationCatalog& catalog, std::string_view aiID,
                                       std::string_view dizevuID) {
  for (const StoredMCPRegistration& registration : catalog.registrations) {
    if (names(registration, aiID, dizevuID)) return registration;
  }
  throw DeviceIdentityStoreError::notFound();
}

// Leaves the catalog untouched when it refuses. Replacing an existing pair is allowed even at the
// cap: with 4096 entries an update passes, while a 4097th pair does not.
void applyUpsert(RegistrationCatalog& catalog, const StoredMCPRegistration& registration) {
  auto existing = std::find_if(catalog.registrations.begin(), catalog.registrations.end(),
                               [&](const auto& r) { return names(r, registration.aiID, registration.dizevuID); });
  if (existing != catalog.registrations.end()) {
    *existing = registration;
  } else {
    // A catalog past the cap could no longer be read back, so the insertion is refused instead.
    if (catalog.registrations.size() >= maxRegistrations) malformed();
    catalog.registrations.push_back(registration);
  }
  // Sorting may move any element, so the primary is set from the argument and not through the
  // iterator found above.
  sortIntoRegistrationOrder(catalog.registrations);
  catalog.primary = RegistrationKey{registration.aiID, registration.dizevuID};
}

// When the primary goes, the first remaining registration in registration order takes its place.
void applyRemove(RegistrationCatalog& catalog, std::string_view aiID, std::string_view dizevuID) {
  auto found = std::find_if(catalog.registrations.begin(), catalog.registrations.end(),
                            [&](const auto& r) { return names(r, aiID, dizevuID); });
  // Raised before the first change, so a failed removal leaves the catalog as it was; the
  // in-memory store edits in place and relies on this.
  if (found == catalog.registrations.end()) throw DeviceIdentityStoreError::notFound();
  catalog.registrations.erase(found);
  sortIntoRegistrationOrder(catalog.registrations);
  // The ids are read again after the erase, so the views passed in must not point into the
  // catalog's own registrations.
  if (catalog.primary && catalog.primary->aiID == aiID && catalog.primary->dizevuID == dizevuID) {
    catalog.primary.reset();
    if (!catalog.registrations.empty()) {
      // The list was just sorted, so front() is the lowest pair. Removing primary (dizevu 2, AI a)
      // from {(1, b), (2, a), (3, a)} makes (1, b) the primary.
      catalog.primary = RegistrationKey{catalog.registrations.front().aiID, catalog.registrations.front().dizevuID};
    }
  }
}

// MARK: Descriptors and the lock

class RegistrationDescriptor {
 public:
  // Owns the descriptor it is given; copying is deleted because two owners would close the same
  // number twice.
  explicit RegistrationDescriptor(int fd = -1) : fd_(fd) {}
  RegistrationDescriptor(const RegistrationDescriptor&) = delete;
  RegistrationDescriptor& operator=(const RegistrationDescriptor&) = delete;
  ~RegistrationDescriptor() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closing is where a deferred write error shows, so a writer checks it.
  bool close() {
    if (fd_ < 0) return true;
    // The member becomes -1 before the close result is known, so the destructor cannot close the
    // number again after a failure, when it may already belong to another open file.
    const bool ok = ::close(std::exchange(fd_, -1)) == 0;
    return ok;
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int fd_;
};

// Retries an open that a signal interrupted. The mode matters just with O_CREAT, and on return
// errno still tells the caller why a negative result came back.
int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A write may take fewer bytes than asked: with 100 bytes and a first write of 60, the loop goes
// on at offset 60 with the remaining 40. An interrupted write is repeated from the same offset.
bool writeAllText(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(count);
  }
  return true;
}

// Syncing a file does not make its directory entry durable; a rename or unlink needs the directory
// itself synced.
void syncDirectory(const std::filesystem::path& directory) {
  RegistrationDescriptor fd(openRetrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) malformed();
}

// Held for one operation; the flock goes with the descriptor on every path out.
class CatalogLock {
 public:
  explicit CatalogLock(const std::filesystem::path& lockFile)
      : fd_(openRetrying(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    // The mode given to open applies just when the file is created, so fchmod brings an already
    // existing lock file to 0600 too.
    if (!fd_.valid() || ::fchmod(fd_.get(), 0600) != 0) malformed();
    int locked;
    do {
      // Blocks until the current holder lets go, with no time limit; a signal during the wait
      // starts the request again.
      locked = ::flock(fd_.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) malformed();
  }

 private:
  RegistrationDescriptor fd_;
};

// MARK: Files

// The whole file, or nothing when it does not exist. A symbolic link or anything but a regular file
// in the catalog's place is refused rather than followed.
std::optional<std::string> readFileIfPresent(const std::filesystem::path& path) {
  RegistrationDescriptor fd(openRetrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // Absence is the one open failure that is not an error. A symbolic link fails the open through
    // O_NOFOLLOW with another errno and is refused below.
    if (errno == ENOENT) return std::nullopt;
    malformed();
  }
  struct stat status {};
  // The check is made on the open descriptor, so it concerns the very file that is then read, even
  // if the path is replaced meanwhile.
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) malformed();
  std::string contents;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      malformed();
    }
    if (count == 0) break;
    contents.append(buffer, static_cast<std::size_t>(count));
  }
  return contents;
}

// Builds a random (version 4) UUID in upper case, used to give each temporary file a name of its
// own.
std::string upperCaseUUID() {
  Bytes random = WireCrypto::secureRandom(16);
  // The high four bits become the version, 4: 0xAB turns into 0x4B.
  random[6] = static_cast<std::uint8_t>((random[6] & 0x0F) | 0x40);
  // The top two bits become the variant, binary 10: 0xFF turns into 0xBF.
  random[8] = static_cast<std::uint8_t>((random[8] & 0x3F) | 0x80);
  std::string hex = Hex::encode(random);
  std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return c >= 'a' && c <= 'f' ? c - 32 : c; });
  // Sixteen bytes give 32 hex digits, cut into groups of 8, 4, 4, 4 and 12.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

void prepareRoot(const std::filesystem::path& root) {
  // Create each missing level ourselves so that every directory we make is 0700 from the start.
  std::vector<std::filesystem::path> missing;
  // Walks up from the root to the first level that exists. For /a/b/c with just /a present, the
  // list becomes /a/b/c, /a/b.
  for (std::filesystem::path level = root; !level.empty(); level = level.parent_path()) {
    struct stat status {};
    if (::stat(level.c_str(), &status) == 0) break;
    if (errno != ENOENT) malformed();
    missing.push_back(level);
    if (level == level.parent_path()) break;
  }
  // The list runs from the deepest level up, so it is walked backwards to make each parent before
  // its child.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may make the same directory between the stat and
    // this call; the lock is not held yet at that point.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) malformed();
    ::chmod(it->c_str(), 0700);
  }
  // Applies to a root that already existed as well; its existing parents keep their modes.
  if (::chmod(root.c_str(), 0700) != 0) malformed();
}

// The new file is complete, 0600 and on disk before it takes the destination's name, and the rename
// is on disk before the operation reports success.
void writePrivateAtomically(const std::filesystem::path& root, std::string_view bytes,
                            std::string_view destinationName, std::string_view temporaryPrefix) {
  prepareRoot(root);
  // The temporary file sits beside its destination because rename replaces a file atomically just
  // within one file system.
  const std::filesystem::path temporary =
      root / (".mcp-registration-" + std::string(temporaryPrefix) + "." + upperCaseUUID() + ".tmp");
  // O_EXCL makes the open fail rather than reuse a file that already has this name.
  RegistrationDescriptor fd(
      openRetrying(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) malformed();
  // The order matters: the contents must be synced before the rename, or a crash could leave the
  // final name on an incomplete file.
  bool ok = ::fchmod(fd.get(), 0600) == 0 && writeAllText(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  // close() stands first so that it runs even when an earlier step has failed.
  ok = fd.close() && ok;
  const std::filesystem::path destination = root / destinationName;
  // A failed write never reaches the rename, so the previous destination file stays in place; the
  // temporary one is then deleted.
  if (!ok || ::rename(temporary.c_str(), destination.c_str()) != 0) {
    ::unlink(temporary.c_str());
    malformed();
  }
  syncDirectory(root);
  if (::chmod(destination.c_str(), 0600) != 0) malformed();
}

// A file that is already gone counts as success, which lets clear and remove run when there is no
// legacy file.
void removeIfPresent(const std::filesystem::path& root, const std::filesystem::path& file) {
  if (::unlink(file.c_str()) != 0) {
    if (errno == ENOENT) return;
    malformed();
  }
  syncDirectory(root);
}

// MARK: Layouts

JSONValue::Object parseTopObject(std::string_view text) {
  const JSONValue value = StrictJSON::parse(text);
  const JSONValue::Object* object = value.objectValue();
  if (object == nullptr) throw StrictJSONError::malformed("expected a JSON object");
  // Returned by copy, since the parsed value that owns the object ends with this function.
  return *object;
}

// Uses at(), so the key must be present; the readers check the member set before calling. The
// reference points into the object and lives no longer than it does.
const std::string& requireString(const JSONValue::Object& object, const std::string& key) {
  const std::string* text = object.at(key).stringValue();
  if (text == nullptr) malformed();
  return *text;
}

AIProvider requireProvider(const JSONValue::Object& object) {
  const auto provider = aiProviderFromRaw(requireString(object, "provider"));
  if (!provider) malformed();
  return *provider;
}

// The account and device stand once at the top rather than in every entry; readCatalogText copies
// them back into each registration.
std::string writeCatalogBytes(const RegistrationCatalog& catalog) {
  JSONValue::Array registrations;
  registrations.reserve(catalog.registrations.size());
  for (const StoredMCPRegistration& registration : catalog.registrations) {
    registrations.push_back(JSONValue::object({
        {"ai_id", JSONValue::string(registration.aiID)},
        {"dizevu_id", JSONValue::string(registration.dizevuID)},
        {"dizevu_name", JSONValue::string(registration.dizevuName)},
        {"provider", JSONValue::string(std::string(rawValue(registration.provider)))},
    }));
  }
  JSONValue primary;
  if (catalog.primary) {
    primary = JSONValue::object({
        {"ai_id", JSONValue::string(catalog.primary->aiID)},
        {"dizevu_id", JSONValue::string(catalog.primary->dizevuID)},
    });
  }
  return StrictJSON::write(JSONValue::object({
      {"account_id", JSONValue::string(catalog.accountID)},
      {"device_id", JSONValue::string(catalog.deviceID)},
      {"primary", primary},
      {"registrations", JSONValue::array(std::move(registrations))},
      {"version", JSONValue::integer(3)},
  }));
}

// Writes the version 2 layout in every case, so a version 1 file is upgraded the next time the
// projection is written.
std::string writeLegacyBytes(const StoredMCPRegistration& registration) {
  return StrictJSON::write(JSONValue::object({
      {"account_id", JSONValue::string(registration.accountID)},
      {"ai_id", JSONValue::string(registration.aiID)},
      {"dizevu_id", JSONValue::string(registration.dizevuID)},
      {"dizevu_name", JSONValue::string(registration.dizevuName)},
      {"device_id", JSONValue::string(registration.deviceID)},
      {"provider", JSONValue::string(std::string(rawValue(registration.provider)))},
      {"version", JSONValue::integer(2)},
  }));
}

// Checks the whole text before returning anything: one bad entry refuses the catalog instead of
// being skipped. A catalog of another account or device is refused too, which keeps an upsert from
// overwriting it.
RegistrationCatalog readCatalogText(std::string_view text, const std::string& accountID,
                                    const std::string& deviceID) {
  const JSONValue::Object top = parseTopObject(text);
  StrictJSON::requireExactMembers(top, {"version", "account_id", "device_id", "primary", "registrations"});
  // A version that is not an integer gives an empty optional, which differs from 3 and is refused
  // the same way.
  if (top.at("version").int64Value() != std::optional<std::int64_t>(3)) malformed();
  if (requireString(top, "account_id") != accountID) malformed();
  if (requireString(top, "device_id") != deviceID) malformed();
  const JSONValue::Array* elements = top.at("registrations").arrayValue();
  // The cap is checked before the reserve below, so an oversized list costs no further allocation.
  if (elements == nullptr || elements->size() > maxRegistrations) malformed();

  RegistrationCatalog catalog{accountID, deviceID, std::nullopt, {}};
  catalog.registrations.reserve(elements->size());
  // Holds "aiID:dizevuID" for each entry read so far. Both ids have passed validID and contain no
  // colon, so two different pairs cannot produce the same text.
  std::set<std::string> seen;
  for (const JSONValue& element : *elements) {
    const JSONValue::Object* object = element.objectValue();
    if (object == nullptr) malformed();
    StrictJSON::requireExactMembers(*object, {"ai_id", "dizevu_id", "dizevu_name", "provider"});
    StoredMCPRegistration registration;
    registration.accountID = accountID;
    registration.deviceID = deviceID;
    registration.aiID = requireString(*object, "ai_id");
    if (!validID(registration.aiID)) malformed();
    registration.dizevuID = requireString(*object, "dizevu_id");
    if (!validID(registration.dizevuID)) malformed();
    registration.dizevuName = requireString(*object, "dizevu_name");
    if (!validDizevuName(registration.dizevuName)) malformed();
    registration.provider = requireProvider(*object);
    if (!seen.insert(registration.aiID + ":" + registration.dizevuID).second) malformed();
    catalog.registrations.push_back(std::move(registration));
  }
  // The order in the file is not checked; sorting here gives callers registration order whatever
  // it was.
  sortIntoRegistrationOrder(catalog.registrations);

  const JSONValue& primary = top.at("primary");
  // A null primary is valid just for an empty list, the state left after the last registration is
  // removed.
  if (primary.isNull()) {
    if (!catalog.registrations.empty()) malformed();
  } else {
    const JSONValue::Object* object = primary.objectValue();
    if (object == nullptr) malformed();
    StrictJSON::requireExactMembers(*object, {"ai_id", "dizevu_id"});
    RegistrationKey key{requireString(*object, "ai_id"), requireString(*object, "dizevu_id")};
    // The key needs no validID check of its own, as it must equal the ids of an entry that has
    // already passed.
    if (std::none_of(catalog.registrations.begin(), catalog.registrations.end(),
                     [&](const StoredMCPRegistration& r) { return names(r, key.aiID, key.dizevuID); })) {
      malformed();
    }
    catalog.primary = std::move(key);
  }
  return catalog;
}

StoredMCPRegistration readLegacyText(std::string_view text, const std::string& accountID,
                                     const std::string& deviceID) {
  const JSONValue::Object top = parseTopObject(text);
  const auto found = top.find("version");
  const std::optional<std::int64_t> version = found == top.end() ? std::nullopt : found->second.int64Value();
  // A missing or non-integer version is an empty optional, unequal to both numbers, so it is
  // refused here as well.
  if (version != 1 && version != 2) malformed();
  std::vector<std::string_view> required{"version", "account_id", "device_id", "ai_id", "dizevu_id", "provider"};
  // Version 1 has no name member, so the exact member set depends on the version; the name falls
  // back to "Dizevu" below.
  if (version == 2) required.push_back("dizevu_name");
  StrictJSON::requireExactMembers(top, required);
  if (requireString(top, "account_id") != accountID || requireString(top, "device_id") != deviceID) malformed();

  StoredMCPRegistration registration;
  registration.accountID = accountID;
  registration.deviceID = deviceID;
  registration.aiID = requireString(top, "ai_id");
  if (!validID(registration.aiID)) malformed();
  registration.dizevuID = requireString(top, "dizevu_id");
  if (!validID(registration.dizevuID)) malformed();
  registration.dizevuName = version == 2 ? requireString(top, "dizevu_name") : std::string("Dizevu");
  if (!validDizevuName(registration.dizevuName)) malformed();
  registration.provider = requireProvider(top);
  return registration;
}

void requireIDs(std::initializer_list<std::string_view> ids) {
  for (std::string_view id : ids) {
    if (!validID(id)) malformed();
  }
}

}  // namespace

// MARK: Store

namespace {

// Holds the root by reference, so it must not outlive the operation. Its methods take no lock
// themselves and expect to run inside locked().
struct CatalogFiles {
  const std::filesystem::path& root;

  void writeCatalog(const RegistrationCatalog& catalog) const {
    writePrivateAtomically(root, writeCatalogBytes(catalog), FileMCPRegistrationStore::catalogFileName,
                           "catalog");
  }

  void writeLegacyProjection(const StoredMCPRegistration& registration) const {
    writePrivateAtomically(root, writeLegacyBytes(registration), FileMCPRegistrationStore::legacyFileName,
                           "legacy");
  }

  // A catalog answers alone; a legacy file is turned into a catalog on first read and left as it is.
  RegistrationCatalog loadOrMigrate(const std::string& accountID, const std::string& deviceID) const {
    // Once a catalog exists the legacy file is not read, even if the catalog turns out to be
    // malformed or empty.
    if (auto text = readFileIfPresent(root / FileMCPRegistrationStore::catalogFileName)) {
      return readCatalogText(*text, accountID, deviceID);
    }
    if (auto text = readFileIfPresent(root / FileMCPRegistrationStore::legacyFileName)) {
      StoredMCPRegistration registration = readLegacyText(*text, accountID, deviceID);
      // Braced initialisers are evaluated from left to right, so the key copies both ids before
      // the registration is moved away.
      RegistrationCatalog catalog{accountID, deviceID, RegistrationKey{registration.aiID, registration.dizevuID},
                                  {std::move(registration)}};
      // A read can therefore write, which is why load and registrations take the same exclusive
      // lock as the edits.
      writeCatalog(catalog);
      return catalog;
    }
    throw DeviceIdentityStoreError::notFound();
  }
};

// The root is prepared first because the lock file lives in it. The plain auto return type hands
// results out by value, so they do not refer to a catalog that ended with the body. The lock is
// released when this function returns or throws, so a body must not call another public operation
// of the store: it would wait on its own lock.
template <class Body>
auto locked(const std::filesystem::path& root, Body&& body) {
  prepareRoot(root);
  CatalogLock lock(root / FileMCPRegistrationStore::lockFileName);
  return body(CatalogFiles{root});
}

bool isNotFound(const DeviceIdentityStoreError& error) {
  return error.errorCase() == DeviceIdentityStoreError::Case::notFound;
}

}  // namespace

FileMCPRegistrationStore::FileMCPRegistrationStore(std::optional<std::filesystem::path> root)
    : root_(root ? std::move(*root) : PlatformPaths::applicationSupportDirectory() / "Corvane") {}

void FileMCPRegistrationStore::save(const StoredMCPRegistration& registration) { upsert(registration); }

// Validation comes before the lock, so a bad registration touches no file.
void FileMCPRegistrationStore::upsert(const StoredMCPRegistration& registration) {
  MCPRegistrationRules::validate(registration);
  locked(root_, [&](const CatalogFiles& files) {
    RegistrationCatalog catalog;
    try {
      catalog = files.loadOrMigrate(registration.accountID, registration.deviceID);
    } catch (const DeviceIdentityStoreError& error) {
      // Just a missing catalog starts a new one. A malformed file, or one of another account or
      // device, passes the error on and stays as it is.
      if (!isNotFound(error)) throw;
      catalog = RegistrationCatalog{registration.accountID, registration.deviceID, std::nullopt, {}};
    }
    applyUpsert(catalog, registration);
    files.writeCatalog(catalog);
    // applyUpsert has just made this registration the primary, so it can be projected without
    // looking it up.
    files.writeLegacyProjection(registration);
  });
}

StoredMCPRegistration FileMCPRegistrationStore::load(const std::string& accountID, const std::string& deviceID) {
  requireIDs({accountID, deviceID});
  return locked(root_, [&](const CatalogFiles& files) {
    const RegistrationCatalog catalog = files.loadOrMigrate(accountID, deviceID);
    const StoredMCPRegistration* primary = primaryOf(catalog);
    // Reached when the catalog exists but is empty, so callers see the same error as when nothing
    // was ever stored.
    if (primary == nullptr) throw DeviceIdentityStoreError::notFound();
    return *primary;
  });
}

std::vector<StoredMCPRegistration> FileMCPRegistrationStore::registrations(const std::string& accountID,
                                                                           const std::string& deviceID) {
  requireIDs({accountID, deviceID});
  return locked(root_, [&](const CatalogFiles& files) {
    try {
      return files.loadOrMigrate(accountID, deviceID).registrations;
    } catch (const DeviceIdentityStoreError& error) {
      // Absence becomes an empty list, but a damaged or foreign catalog still raises, so an empty
      // result does not hide one.
      if (!isNotFound(error)) throw;
      return std::vector<StoredMCPRegistration>{};
    }
  });
}

StoredMCPRegistration FileMCPRegistrationStore::registration(const std::string& accountID,
                                                             const std::string& deviceID, const std::string& aiID,
                                                             const std::string& dizevuID) {
  requireIDs({accountID, deviceID, aiID, dizevuID});
  return locked(root_, [&](const CatalogFiles& files) {
    return findRegistration(files.loadOrMigrate(accountID, deviceID), aiID, dizevuID);
  });
}

void FileMCPRegistrationStore::remove(const std::string& accountID, const std::string& deviceID,
                                      const std::string& aiID, const std::string& dizevuID) {
  requireIDs({accountID, deviceID, aiID, dizevuID});
  locked(root_, [&](const CatalogFiles& files) {
    RegistrationCatalog catalog = files.loadOrMigrate(accountID, deviceID);
    applyRemove(catalog, aiID, dizevuID);
    // An emptied catalog is still written rather than deleted. Its presence keeps loadOrMigrate
    // from turning a leftover legacy file back into a registration.
    files.writeCatalog(catalog);
    if (const StoredMCPRegistration* primary = primaryOf(catalog)) {
      // Rewritten even when the removed registration was not the primary; the projection then
      // names the same registration as before.
      files.writeLegacyProjection(*primary);
    } else {
      removeIfPresent(root_, legacyFile());
    }
  });
}

// Reads neither file, so it also works on a malformed catalog or one of another account, and
// afterwards the store can take a different account and device.
void FileMCPRegistrationStore::clear() {
  locked(root_, [&](const CatalogFiles&) {
    removeIfPresent(root_, catalogFile());
    removeIfPresent(root_, legacyFile());
  });
}

// MARK: In-memory twin

struct InMemoryMCPRegistrationStore::Catalog {
  // Wrapping the value lets the header declare Catalog without knowing RegistrationCatalog, which
  // is local to this source file.
  RegistrationCatalog value;
};

InMemoryMCPRegistrationStore::InMemoryMCPRegistrationStore() = default;
// Defined here, where Catalog is complete, because unique_ptr needs the full type to delete it.
InMemoryMCPRegistrationStore::~InMemoryMCPRegistrationStore() = default;

// The caller must hold mutex_ and may use the reference just while holding it. A different account
// or device raises malformedRecord, matching what readCatalogText does for the file store.
InMemoryMCPRegistrationStore::Catalog& InMemoryMCPRegistrationStore::catalogFor(const std::string& accountID,
                                                                                const std::string& deviceID) {
  if (!catalog_) throw DeviceIdentityStoreError::notFound();
  if (catalog_->value.accountID != accountID || catalog_->value.deviceID != deviceID) malformed();
  return *catalog_;
}

void InMemoryMCPRegistrationStore::save(const StoredMCPRegistration& registration) { upsert(registration); }

void InMemoryMCPRegistrationStore::upsert(const StoredMCPRegistration& registration) {
  MCPRegistrationRules::validate(registration);
  std::lock_guard lock(mutex_);
  // Edits a copy and installs it at the end, so a refused upsert leaves the stored catalog
  // unchanged.
  RegistrationCatalog catalog =
      catalog_ ? catalogFor(registration.accountID, registration.deviceID).value
               : RegistrationCatalog{registration.accountID, registration.deviceID, std::nullopt, {}};
  applyUpsert(catalog, registration);
  catalog_ = std::make_unique<Catalog>(Catalog{std::move(catalog)});
}

StoredMCPRegistration InMemoryMCPRegistrationStore::load(const std::string& accountID, const std::string& deviceID) {
  requireIDs({accountID, deviceID});
  std::lock_guard lock(mutex_);
  const StoredMCPRegistration* primary = primaryOf(catalogFor(accountID, deviceID).value);
  if (primary == nullptr) throw DeviceIdentityStoreError::notFound();
  // The copy for the caller is made while the mutex is still held.
  return *primary;
}

std::vector<StoredMCPRegistration> InMemoryMCPRegistrationStore::registrations(const std::string& accountID,
                                                                               const std::string& deviceID) {
  requireIDs({accountID, deviceID});
  std::lock_guard lock(mutex_);
  // Tested before catalogFor, which would raise notFound where this method promises an empty list.
  if (!catalog_) return {};
  return catalogFor(accountID, deviceID).value.registrations;
}

StoredMCPRegistration InMemoryMCPRegistrationStore::registration(const std::string& accountID,
                                                                 const std::string& deviceID,
                                                                 const std::string& aiID,
                                                                 const std::string& dizevuID) {
  requireIDs({accountID, deviceID, aiID, dizevuID});
  std::lock_guard lock(mutex_);
  return findRegistration(catalogFor(accountID, deviceID).value, aiID, dizevuID);
}

void InMemoryMCPRegistrationStore::remove(const std::string& accountID, const std::string& deviceID,
                                          const std::string& aiID, const std::string& dizevuID) {
  requireIDs({accountID, deviceID, aiID, dizevuID});
  std::lock_guard lock(mutex_);
  // Removing the last registration leaves an empty catalog still tied to its account and device;
  // it takes clear() to let another pair in.
  applyRemove(catalogFor(accountID, deviceID).value, aiID, dizevuID);
}

void InMemoryMCPRegistrationStore::clear() {
  std::lock_guard lock(mutex_);
  catalog_.reset();
}

}  // namespace CorvaneRaveded
