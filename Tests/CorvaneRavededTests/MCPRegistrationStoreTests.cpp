/*
 * Exercises the registration catalog through real files: a test seeds or changes the directory,
 * calls the store, then compares the answers, the exact file bytes, the file modes or the error. A
 * catalog file holds all registrations of one account and device plus the primary, a legacy file
 * mirrors the primary alone, and a lock file stays behind. The helpers build the same JSON for
 * input and for expected output, so a change of format shows up in both. Later tests let processes
 * and threads write at once, and run the in-memory store against the file store step by step.
 */
#include "CorvaneRaveded/MCPRegistrationStore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CorvaneRaveded/StrictJSON.hpp"
#include "TestSupport/FileModes.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

using namespace CorvaneRaveded;
namespace fs = std::filesystem;

namespace {

// Repeated hex letters make valid 32-digit identifiers that are easy to tell apart in a failure
// message.
const std::string accountA(32, 'a');
const std::string accountB(32, 'b');
const std::string device(32, 'd');
const std::string ai1 = "11111111111111111111111111111111";
const std::string ai2 = "22222222222222222222222222222222";
// The two values differ at both ends, so dizevu1 sorts before dizevu2 from the first digit on. The
// tests of registration order depend on this.
const std::string dizevu1 = "0000000000000000000000000000000f";
const std::string dizevu2 = "f0000000000000000000000000000000";

// The defaults keep a call down to what its test is about. The device is fixed, so a test of a
// foreign device has to pass its own identifier to the store.
StoredMCPRegistration registration(const std::string& aiID, const std::string& dizevuID,
                                   std::string name = "Equipo", AIProvider provider = AIProvider::codex,
                                   const std::string& accountID = accountA) {
  return {accountID, device, aiID, dizevuID, std::move(name), provider};
}

std::string readText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream out;
  out << file.rdbuf();
  return out.str();
}

// Creates the parent directories first, since several tests seed a file before the store has made
// its directory. An existing file is replaced whole.
void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

using CorvaneTesting::modeOf;

std::vector<std::string> entriesOf(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared
  // with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Returns the case of the store error that the operation throws. Another exception type, such as
// StrictJSONError, is not caught here and fails the calling test.
DeviceIdentityStoreError::Case storeErrorOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const DeviceIdentityStoreError& error) {
    return error.errorCase();
  }
  ADD_FAILURE() << "no DeviceIdentityStoreError";
  // Reached only when nothing was thrown. The failure is already recorded, and no test here
  // expects the keychain case, so the caller's comparison fails too.
  return DeviceIdentityStoreError::Case::keychain;
}

// Builds a catalog with its members in alphabetical order and no spaces, as the store writes it,
// so the text can be both input and exact expectation. The primary, the registrations and the
// version go in as raw JSON, which lets a test pass null, "3" in quotes or 3.0.
std::string catalogText(const std::string& primary, const std::string& registrations,
                        const std::string& version = "3", const std::string& accountID = accountA) {
  return R"({"account_id":")" + accountID + R"(","device_id":")" + device + R"(","primary":)" + primary +
         R"(,"registrations":[)" + registrations + R"(],"version":)" + version + "}";
}

// The name is inserted without escaping. A slash would stay plain here while the store writes it
// as \/, so such a name cannot be used for a byte comparison.
std::string element(const std::string& aiID, const std::string& dizevuID, const std::string& name = "Equipo",
                    const std::string& provider = "CODEX") {
  return R"({"ai_id":")" + aiID + R"(","dizevu_id":")" + dizevuID + R"(","dizevu_name":")" + name +
         R"(","provider":")" + provider + R"("})";
}

// Gives the pair that identifies a registration, in the form the catalog uses for its primary.
std::string key(const std::string& aiID, const std::string& dizevuID) {
  return R"({"ai_id":")" + aiID + R"(","dizevu_id":")" + dizevuID + R"("})";
}

std::string idNumber(std::size_t index) {
  // Room for 32 digits and the terminating zero. Index 4095 gives 29 zeros followed by fff, so
  // text order equals number order.
  char text[33];
  std::snprintf(text, sizeof text, "%032zx", index);
  return text;
}

// Members are initialised in the order they are declared: root is built from temporary, and store
// from root. Moving one of them up would read a member that does not exist yet. The nested levels
// of root are not created here, so the tests can see what the store creates by itself.
class MCPRegistrationStoreTest : public ::testing::Test {
 protected:
  CorvaneTesting::TemporaryDirectory temporary{"corvane-catalog"};
  fs::path root = temporary.path() / "profile" / "v1" / "registration";
  FileMCPRegistrationStore store{root};
};

TEST(MCPRegistrationRulesTest, IdentifiersAndDizevuNames) {
  struct IDCase {
    std::string text;
    bool valid;
  };
  // A valid identifier is exactly 32 lower-case hex digits. The rows break one rule each: an
  // upper-case F, 31 and 33 characters, the letter g, and the empty text.
  for (const IDCase& c : std::vector<IDCase>{
           {"0123456789abcdef0123456789abcdef", true},
           {"0123456789abcdef0123456789abcdeF", false},
           {std::string(31, 'a'), false},
           {std::string(33, 'a'), false},
           {"0123456789abcdef0123456789abcdeg", false},
           {"", false},
       }) {
    EXPECT_EQ(MCPRegistrationRules::validID(c.text), c.valid) << c.text;
  }

  // These two names show that the limit of 80 counts characters and not bytes. Forty two-byte
  // letters take 80 bytes, which alone would prove little, but eighty four-byte characters take
  // 320 bytes and 160 UTF-16 units and are still accepted.
  std::string twoByteLetters;
  for (int i = 0; i < 40; ++i) twoByteLetters += "\xC3\xB1";  // ñ
  std::string fourByte80;
  for (int i = 0; i < 80; ++i) fourByte80 += "\xF0\x9F\x98\x80";
  struct NameCase {
    std::string name;
    bool valid;
  };
  // Besides the length limits, tab, newline and DEL are refused, and so is a byte that is not
  // valid UTF-8. The control range above DEL is not treated the same way, as the U+0085 row shows.
  for (const NameCase& c : std::vector<NameCase>{
           {std::string(80, 'x'), true},
           {std::string(81, 'x'), false},
           {"", false},
           {"a\tb", false},
           {"a\nb", false},
           {"a\x7F", false},
           {"a\xC2\x85", true},  // U+0085 is allowed
           {"Señal", true},
           {twoByteLetters, true},
           {fourByte80, true},
           {"\xFF", false},
       }) {
    EXPECT_EQ(MCPRegistrationRules::validDizevuName(c.name), c.valid) << c.name;
  }
}

TEST_F(MCPRegistrationStoreTest, FirstUpsertCreatesPrivateDirectoryCatalogAndLegacyMirror) {
  store.upsert(registration(ai1, dizevu1, "Equipo/Uno", AIProvider::claude));

  // Both the directory and its parent are new here, so each must come out closed to other users,
  // not only the innermost one.
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(root.parent_path()), 0700u);
  EXPECT_EQ(modeOf(store.lockFile()), 0600u);
  EXPECT_EQ(modeOf(store.catalogFile()), 0600u);
  EXPECT_EQ(modeOf(store.legacyFile()), 0600u);
  // The comparison is byte for byte, so it also fixes the member order, the absence of spaces and
  // the slash written as \/. The catalog carries version 3, the mirror below version 2 with the
  // members of one registration at its top level.
  EXPECT_EQ(readText(store.catalogFile()),
            R"({"account_id":")" + accountA + R"(","device_id":")" + device + R"(","primary":{"ai_id":")" + ai1 +
                R"(","dizevu_id":")" + dizevu1 + R"("},"registrations":[{"ai_id":")" + ai1 + R"(","dizevu_id":")" +
                dizevu1 + R"(","dizevu_name":"Equipo\/Uno","provider":"CLAUDE"}],"version":3})");
  EXPECT_EQ(readText(store.legacyFile()),
            R"({"account_id":")" + accountA + R"(","ai_id":")" + ai1 + R"(","device_id":")" + device +
                R"(","dizevu_id":")" + dizevu1 + R"(","dizevu_name":"Equipo\/Uno","provider":"CLAUDE","version":2})");
  // No temporary file of the writes remains.
  EXPECT_EQ(entriesOf(root), (std::vector<std::string>{"mcp-registration-catalog.json",
                                                       "mcp-registration-catalog.lock", "mcp-registration.json"}));
  EXPECT_EQ(store.load(accountA, device), registration(ai1, dizevu1, "Equipo/Uno", AIProvider::claude));
}

TEST_F(MCPRegistrationStoreTest, UpsertKeepsRegistrationOrderAndMakesTheLatestPrimary) {
  // The upserts arrive out of order on purpose. Registration order compares the dizevu identifier
  // first and the AI identifier second, so the third upsert, with dizevu1, ends up at the front
  // although its AI identifier is the larger one.
  store.upsert(registration(ai2, dizevu2, "Dos"));
  store.upsert(registration(ai1, dizevu2, "Dos", AIProvider::ollamaBeta));
  store.upsert(registration(ai2, dizevu1, "Uno"));

  EXPECT_EQ(store.registrations(accountA, device),
            (std::vector<StoredMCPRegistration>{registration(ai2, dizevu1, "Uno"),
                                                registration(ai1, dizevu2, "Dos", AIProvider::ollamaBeta),
                                                registration(ai2, dizevu2, "Dos")}));
  // The primary follows the latest upsert and not the position in the list. Here the two coincide;
  // the next upsert separates them, because its entry stays last and still becomes the primary.
  EXPECT_EQ(store.load(accountA, device), registration(ai2, dizevu1, "Uno"));
  EXPECT_NE(readText(store.legacyFile()).find(R"("dizevu_name":"Uno")"), std::string::npos);

  // The same AI and dizevu again: one entry, new name and provider, and it becomes the primary.
  store.upsert(registration(ai2, dizevu2, "Nuevo", AIProvider::claude));
  const auto list = store.registrations(accountA, device);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2], registration(ai2, dizevu2, "Nuevo", AIProvider::claude));
  EXPECT_EQ(store.load(accountA, device), list[2]);
  EXPECT_EQ(store.registration(accountA, device, ai1, dizevu2), list[1]);
  // Both identifiers occur in the catalog, but not together. A lookup has to match the whole pair.
  EXPECT_EQ(storeErrorOf([&] { store.registration(accountA, device, ai1, dizevu1); }),
            DeviceIdentityStoreError::Case::notFound);
  // save is upsert.
  store.save(registration(ai1, dizevu1, "Otro"));
  EXPECT_EQ(store.load(accountA, device), registration(ai1, dizevu1, "Otro"));
}

TEST_F(MCPRegistrationStoreTest, RemoveMovesThePrimaryAndKeepsTheMirrorInStep) {
  store.upsert(registration(ai1, dizevu1, "Uno"));
  store.upsert(registration(ai2, dizevu1, "Uno"));
  store.upsert(registration(ai1, dizevu2, "Dos"));  // primary

  // Removing a registration that is not the primary keeps the primary and its mirror's content.
  const std::string mirror = readText(store.legacyFile());
  store.remove(accountA, device, ai2, dizevu1);
  EXPECT_EQ(store.load(accountA, device), registration(ai1, dizevu2, "Dos"));
  EXPECT_EQ(readText(store.legacyFile()), mirror);

  // Removing the primary hands it to the first remaining registration in registration order.
  store.remove(accountA, device, ai1, dizevu2);
  // Only two registrations were left, ai1 with dizevu1 and ai1 with dizevu2. With the second one
  // gone, the first becomes primary and the mirror has to follow.
  EXPECT_EQ(store.load(accountA, device), registration(ai1, dizevu1, "Uno"));
  EXPECT_NE(readText(store.legacyFile()).find(R"("dizevu_name":"Uno")"), std::string::npos);

  // A pair that is not there: notFound and no file changes.
  const std::string before = readText(store.catalogFile());
  EXPECT_EQ(storeErrorOf([&] { store.remove(accountA, device, ai2, dizevu2); }),
            DeviceIdentityStoreError::Case::notFound);
  EXPECT_EQ(readText(store.catalogFile()), before);

  // The last one: an empty catalog with a null primary, and no mirror.
  store.remove(accountA, device, ai1, dizevu1);
  // The catalog file is kept, so it still names its account and device after the last removal. The
  // mirror has no form for "no primary", so it disappears instead.
  EXPECT_EQ(readText(store.catalogFile()), catalogText("null", ""));
  EXPECT_FALSE(fs::exists(store.legacyFile()));
  EXPECT_EQ(storeErrorOf([&] { store.load(accountA, device); }), DeviceIdentityStoreError::Case::notFound);
  EXPECT_TRUE(store.registrations(accountA, device).empty());
  // An existing but empty catalog answers a removal like a missing one.
  EXPECT_EQ(storeErrorOf([&] { store.remove(accountA, device, ai1, dizevu1); }),
            DeviceIdentityStoreError::Case::notFound);
}

TEST_F(MCPRegistrationStoreTest, EmptyDirectoryAnswersNotFoundAndKeepsItsLock) {
  // Lookups and removals report notFound when there is no catalog, while listing returns an empty
  // list.
  EXPECT_EQ(storeErrorOf([&] { store.load(accountA, device); }), DeviceIdentityStoreError::Case::notFound);
  EXPECT_EQ(storeErrorOf([&] { store.registration(accountA, device, ai1, dizevu1); }),
            DeviceIdentityStoreError::Case::notFound);
  EXPECT_EQ(storeErrorOf([&] { store.remove(accountA, device, ai1, dizevu1); }),
            DeviceIdentityStoreError::Case::notFound);
  EXPECT_TRUE(store.registrations(accountA, device).empty());
  EXPECT_EQ(modeOf(root), 0700u);
  // Reading is enough to create the directory and the lock file, but it leaves no catalog behind.
  EXPECT_EQ(entriesOf(root), std::vector<std::string>{"mcp-registration-catalog.lock"});

  store.clear();
  // Clearing keeps the lock file, both when there was nothing to clear and after an upsert.
  // Deleting a lock file that another process has open can leave two processes holding locks on
  // different files of the same name.
  EXPECT_EQ(entriesOf(root), std::vector<std::string>{"mcp-registration-catalog.lock"});
  store.upsert(registration(ai1, dizevu1));
  store.clear();
  EXPECT_EQ(entriesOf(root), std::vector<std::string>{"mcp-registration-catalog.lock"});
}

// Arguments are checked before the disk is used. Even a plain read would create the directory and
// the lock, so the missing parent directory at the end proves that none of these calls got that
// far.
TEST_F(MCPRegistrationStoreTest, BadArgumentsTouchNothing) {
  const std::vector<StoredMCPRegistration> refused{
      registration(ai1, dizevu1, std::string(81, 'x')),
      registration("1111111111111111111111111111111A", dizevu1),
      registration(ai1, dizevu1, "a\tb"),
      registration(ai1, dizevu1, "Equipo", AIProvider::codex, "short"),
  };
  for (const auto& candidate : refused) {
    EXPECT_EQ(storeErrorOf([&] { store.upsert(candidate); }), DeviceIdentityStoreError::Case::malformedRecord);
  }
  // Still 32 characters, of which only the first is an upper-case D, so nothing but the letter
  // case can be the reason for the refusal.
  EXPECT_EQ(storeErrorOf([&] { store.load(accountA, "D" + device.substr(1)); }),
            DeviceIdentityStoreError::Case::malformedRecord);
  EXPECT_EQ(storeErrorOf([&] { store.registrations("", device); }), DeviceIdentityStoreError::Case::malformedRecord);
  EXPECT_EQ(storeErrorOf([&] { store.registration(accountA, device, ai1, "x"); }),
            DeviceIdentityStoreError::Case::malformedRecord);
  EXPECT_EQ(storeErrorOf([&] { store.remove(accountA, device, "x", dizevu1); }),
            DeviceIdentityStoreError::Case::malformedRecord);
  EXPECT_FALSE(fs::exists(root.parent_path()));
}

TEST_F(MCPRegistrationStoreTest, ACatalogBelongsToItsAccountAndDevice) {
  store.upsert(registration(ai1, dizevu1));
  const std::string before = readText(store.catalogFile());
  // All fields are valid and only the account differs from the catalog's. The answer is
  // malformedRecord and not notFound, and the existing catalog must survive the attempt.
  EXPECT_EQ(storeErrorOf([&] { store.upsert(registration(ai2, dizevu1, "Equipo", AIProvider::codex, accountB)); }),
            DeviceIdentityStoreError::Case::malformedRecord);
  EXPECT_EQ(readText(store.catalogFile()), before);
  EXPECT_EQ(storeErrorOf([&] { store.registrations(accountB, device); }),
            DeviceIdentityStoreError::Case::malformedRecord);
  // The device is compared as well; here the account matches.
  EXPECT_EQ(storeErrorOf([&] { store.load(accountA, std::string(32, 'e')); }),
            DeviceIdentityStoreError::Case::malformedRecord);

  // Clearing takes no account and removes the owner together with the catalog, so another account
  // can then start a new one in the same directory.
  store.clear();
  store.upsert(registration(ai2, dizevu1, "Equipo", AIProvider::codex, accountB));
  EXPECT_EQ(store.load(accountB, device).accountID, accountB);
}

TEST_F(MCPRegistrationStoreTest, MigratesLegacyFilesOfBothVersions) {
  // Version 1 has no dizevu_name. The migrated registration gets the name "Dizevu" instead, as the
  // next expectations show.
  const std::string version1 = R"({"account_id":")" + accountA + R"(","ai_id":")" + ai1 + R"(","device_id":")" +
                               device + R"(","dizevu_id":")" + dizevu1 + R"(","provider":"CLAUDE","version":1})";
  writeText(store.legacyFile(), version1);
  // A listing is enough to start the migration: it finds no catalog, reads the legacy file and
  // writes a catalog with that one registration as its primary.
  EXPECT_EQ(store.registrations(accountA, device),
            std::vector<StoredMCPRegistration>{registration(ai1, dizevu1, "Dizevu", AIProvider::claude)});
  EXPECT_EQ(readText(store.catalogFile()),
            catalogText(key(ai1, dizevu1), element(ai1, dizevu1, "Dizevu", "CLAUDE")));
  EXPECT_EQ(modeOf(store.catalogFile()), 0600u);
  EXPECT_EQ(readText(store.legacyFile()), version1);  // untouched until the next change

  // Once a catalog exists the legacy file is no longer read, even when it is damaged.
  writeText(store.legacyFile(), "not json");
  EXPECT_EQ(store.load(accountA, device).dizevuName, "Dizevu");
  // The upsert replaces the damaged legacy file with a fresh version 2 mirror, without needing to
  // read the old one.
  store.upsert(registration(ai2, dizevu1, "Nuevo"));
  EXPECT_EQ(store.registrations(accountA, device).size(), 2u);
  EXPECT_NE(readText(store.legacyFile()).find(R"("version":2)"), std::string::npos);

  // Without this the existing catalog would win and the version 2 file written next would be
  // ignored.
  store.clear();
  writeText(store.legacyFile(), R"({"account_id":")" + accountA + R"(","ai_id":")" + ai2 + R"(","device_id":")" +
                                    device + R"(","dizevu_id":")" + dizevu2 +
                                    R"(","dizevu_name":"Dos","provider":"OLLAMA_BETA","version":2})");
  EXPECT_EQ(store.load(accountA, device), registration(ai2, dizevu2, "Dos", AIProvider::ollamaBeta));
}

TEST_F(MCPRegistrationStoreTest, RefusesDamagedLegacyFiles) {
  // Supplies the four identifiers, all valid, so that each row differs only in the members it adds
  // after them.
  const auto legacy = [&](const std::string& members) {
    return R"({"account_id":")" + accountA + R"(","ai_id":")" + ai1 + R"(","device_id":")" + device +
           R"(","dizevu_id":")" + dizevu1 + R"(",)" + members + "}";
  };
  // Each row sets exactly one of the two errors. If the other type is thrown, the handler compares
  // it with an empty optional, so the row fails instead of passing by accident.
  struct Case {
    std::string text;
    std::optional<DeviceIdentityStoreError::Case> storeError;
    std::optional<StrictJSONError> jsonError;
  };
  using SE = DeviceIdentityStoreError::Case;
  // The version decides which members are allowed: dizevu_name is missing for version 2 but
  // unexpected for version 1. An unknown or absent version is a store error and not a member
  // error. The version 2.0 is refused although its value equals 2.
  const std::vector<Case> cases{
      {legacy(R"("provider":"CODEX","version":2)"), std::nullopt, StrictJSONError::missingMember("dizevu_name")},
      {legacy(R"("dizevu_name":"x","provider":"CODEX","version":1)"), std::nullopt,
       StrictJSONError::unexpectedMember("dizevu_name")},
      {legacy(R"("dizevu_name":"x","provider":"CODEX","version":3)"), SE::malformedRecord, std::nullopt},
      {legacy(R"("dizevu_name":"x","provider":"CODEX","version":2.0)"), SE::malformedRecord, std::nullopt},
      {legacy(R"("dizevu_name":"x","provider":"CODEX")"), SE::malformedRecord, std::nullopt},
      {legacy(R"("dizevu_name":"x","provider":"codex","version":2)"), SE::malformedRecord, std::nullopt},
      {legacy(R"("dizevu_name":7,"provider":"CODEX","version":2)"), SE::malformedRecord, std::nullopt},
      {legacy(R"("dizevu_name":"","provider":"CODEX","version":2)"), SE::malformedRecord, std::nullopt},
      {"[]", std::nullopt, StrictJSONError::malformed("expected a JSON object")},
  };
  for (const Case& c : cases) {
    writeText(store.legacyFile(), c.text);
    try {
      store.registrations(accountA, device);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const DeviceIdentityStoreError& error) {
      EXPECT_EQ(std::optional(error.errorCase()), c.storeError) << c.text;
    } catch (const StrictJSONError& error) {
      EXPECT_EQ(std::optional(error), c.jsonError) << c.text;
    }
    // A refused file must not leave a catalog behind. It would also spoil the rows that follow,
    // since the legacy file is not read once a catalog exists.
    EXPECT_FALSE(fs::exists(store.catalogFile())) << c.text;
    EXPECT_EQ(readText(store.legacyFile()), c.text);
  }
}

TEST_F(MCPRegistrationStoreTest, ReadsCatalogsStrictly) {
  using SE = DeviceIdentityStoreError::Case;
  // As in the legacy test, a row names one expected error, either from the store or from the JSON
  // reader; name only labels the failures.
  struct Case {
    std::string name;
    std::string text;
    std::optional<SE> storeError;
    std::optional<StrictJSONError> jsonError;
  };
  const std::string one = element(ai1, dizevu1);
  // Faults in the shape of the JSON come back as StrictJSONError, and faults in its values or in
  // how its parts relate as a store error. Inserting at position 1 puts a member right after the
  // opening brace. The duplicate pair has a different name and provider, so the pair alone makes
  // it a duplicate.
  const std::vector<Case> cases{
      {"version 2", catalogText(key(ai1, dizevu1), one, "2"), SE::malformedRecord, std::nullopt},
      {"version as text", catalogText(key(ai1, dizevu1), one, "\"3\""), SE::malformedRecord, std::nullopt},
      {"version 3.0", catalogText(key(ai1, dizevu1), one, "3.0"), SE::malformedRecord, std::nullopt},
      {"sixth member", catalogText(key(ai1, dizevu1), one).insert(1, R"("extra":1,)"), std::nullopt,
       StrictJSONError::unexpectedMember("extra")},
      {"repeated key", catalogText(key(ai1, dizevu1), one).insert(1, R"("version":3,)"), std::nullopt,
       StrictJSONError::duplicateKey("version")},
      {"other account", catalogText(key(ai1, dizevu1), one, "3", accountB), SE::malformedRecord, std::nullopt},
      {"duplicate pair", catalogText(key(ai1, dizevu1), one + "," + element(ai1, dizevu1, "Otro", "CLAUDE")),
       SE::malformedRecord, std::nullopt},
      {"null primary with entries", catalogText("null", one), SE::malformedRecord, std::nullopt},
      {"primary names nothing", catalogText(key(ai2, dizevu1), one), SE::malformedRecord, std::nullopt},
      {"primary as text", catalogText("\"x\"", one), SE::malformedRecord, std::nullopt},
      {"primary with extra member", catalogText(R"({"ai_id":")" + ai1 + R"(","dizevu_id":")" + dizevu1 + R"(","x":1})", one),
       std::nullopt, StrictJSONError::unexpectedMember("x")},
      {"lower-case provider", catalogText(key(ai1, dizevu1), element(ai1, dizevu1, "Equipo", "codex")),
       SE::malformedRecord, std::nullopt},
      {"upper-case id", catalogText(key(ai1, dizevu1), element(ai1, "F" + dizevu1.substr(1))), SE::malformedRecord,
       std::nullopt},
      {"element not an object", catalogText(key(ai1, dizevu1), one + ",1"), SE::malformedRecord, std::nullopt},
      {"element missing name",
       catalogText(key(ai1, dizevu1), R"({"ai_id":")" + ai1 + R"(","dizevu_id":")" + dizevu1 + R"(","provider":"CODEX"})"),
       std::nullopt, StrictJSONError::missingMember("dizevu_name")},
      {"not an object", "[]", std::nullopt, StrictJSONError::malformed("expected a JSON object")},
  };
  for (const Case& c : cases) {
    writeText(store.catalogFile(), c.text);
    try {
      // The list itself does not need the primary, yet a wrong primary is refused here too: the
      // catalog is checked as a whole before anything is returned.
      store.registrations(accountA, device);
      ADD_FAILURE() << "accepted: " << c.name;
    } catch (const DeviceIdentityStoreError& error) {
      EXPECT_EQ(std::optional(error.errorCase()), c.storeError) << c.name;
    } catch (const StrictJSONError& error) {
      EXPECT_EQ(std::optional(error), c.jsonError) << c.name << ": " << error.what();
    }
    // A reader never repairs or removes what it refuses, and writes refuse the same way.
    EXPECT_EQ(readText(store.catalogFile()), c.text) << c.name;
    // Either error type may come, depending on the row, so only the fact of the refusal is
    // checked. The registration is valid, which leaves the stored catalog as the reason.
    EXPECT_ANY_THROW(store.upsert(registration(ai2, dizevu2))) << c.name;
    EXPECT_EQ(readText(store.catalogFile()), c.text) << c.name;
  }

  // Entries out of order are read back in registration order; an empty catalog has no primary.
  writeText(store.catalogFile(),
            catalogText(key(ai1, dizevu1), element(ai1, dizevu2) + "," + element(ai2, dizevu1) + "," + one));
  // The text lists ai1 with dizevu2, then ai2 with dizevu1, then ai1 with dizevu1. Sorted by
  // dizevu and then by AI, the order becomes the reverse.
  EXPECT_EQ(store.registrations(accountA, device),
            (std::vector<StoredMCPRegistration>{registration(ai1, dizevu1), registration(ai2, dizevu1),
                                                registration(ai1, dizevu2)}));
  writeText(store.catalogFile(), catalogText("null", ""));
  EXPECT_TRUE(store.registrations(accountA, device).empty());
  EXPECT_EQ(storeErrorOf([&] { store.load(accountA, device); }), SE::notFound);
}

TEST_F(MCPRegistrationStoreTest, RefusesACatalogFileThatIsALink) {
  store.upsert(registration(ai1, dizevu1));
  const fs::path elsewhere = temporary.path() / "elsewhere.json";
  // The content stays valid and readable through the link, so the refusal can only come from the
  // file being a link.
  fs::rename(store.catalogFile(), elsewhere);
  fs::create_symlink(elsewhere, store.catalogFile());
  EXPECT_EQ(storeErrorOf([&] { store.registrations(accountA, device); }),
            DeviceIdentityStoreError::Case::malformedRecord);
}

TEST_F(MCPRegistrationStoreTest, HoldsAtMost4096Registrations) {
  // The full catalog is written as text in one go, which avoids 4096 separate upserts. All entries
  // share dizevu1 and differ in the AI identifier, from index 0 to 4095.
  std::string elements;
  for (std::size_t index = 0; index < MCPRegistrationRules::maxRegistrations; ++index) {
    if (index > 0) elements += ",";
    elements += element(idNumber(index), dizevu1);
  }
  const std::string full = catalogText(key(idNumber(0), dizevu1), elements);
  writeText(store.catalogFile(), full);
  EXPECT_EQ(store.registrations(accountA, device).size(), 4096u);

  // A new registration beyond the cap is refused and the catalog stays readable.
  EXPECT_EQ(storeErrorOf([&] { store.upsert(registration(ai1, dizevu2)); }),
            DeviceIdentityStoreError::Case::malformedRecord);
  EXPECT_EQ(readText(store.catalogFile()), full);
  // Replacing one that is there is still allowed.
  store.upsert(registration(idNumber(7), dizevu1, "Renombrado"));
  EXPECT_EQ(store.load(accountA, device).dizevuName, "Renombrado");

  // The limit holds for reading too. This catalog has 4097 entries and is otherwise well formed,
  // and the listing is refused instead of being cut short.
  writeText(store.catalogFile(), catalogText(key(idNumber(0), dizevu1), elements + "," + element(ai1, dizevu2)));
  EXPECT_EQ(storeErrorOf([&] { store.registrations(accountA, device); }),
            DeviceIdentityStoreError::Case::malformedRecord);
}

TEST_F(MCPRegistrationStoreTest, DefaultRootIsCorvaneUnderApplicationData) {
  // Only the last part of the path is checked, because the part before it depends on the machine.
  // No store operation is called on the default root.
  EXPECT_EQ(FileMCPRegistrationStore().root().filename(), "Corvane");
}

TEST(MCPRegistrationStoreConcurrencyTest, TwoProcessesUpsertingAtOnceBothLand) {
  CorvaneTesting::TemporaryDirectory temporary{"corvane-catalog-race"};
  const fs::path root = temporary.path() / "registration";
  constexpr int rounds = 20;
  // The pipe serves as a starting gate: both children block on reading it until the parent writes
  // one byte for each.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports only through its exit status: 0 for success, 2 for an exception and 3 when
    // the pipe closed without a byte. It ends with _exit, so it neither returns into the test
    // runner nor runs the destructors of objects it shares by copy with the parent, such as the
    // temporary directory.
    if (pid == 0) {
      ::close(ready[1]);
      char go;
      const bool started = ::read(ready[0], &go, 1) == 1;
      int status = started ? 0 : 3;
      try {
        // Each child opens its own store after the fork, so the two have no object in common and
        // can meet only through the directory.
        FileMCPRegistrationStore store(root);
        for (int round = 0; round < rounds && status == 0; ++round) {
          // Both children use the same dizevu identifiers with different AI identifiers, which
          // makes 40 distinct pairs. An upsert that worked from an outdated catalog would drop one
          // of them and lower the count.
          store.upsert(registration(child == 0 ? ai1 : ai2, idNumber(static_cast<std::size_t>(round))));
        }
      } catch (...) {
        status = 2;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  ::close(ready[0]);
  // Both children wait on the same pipe, so they start within one write of each other.
  ASSERT_EQ(::write(ready[1], "gg", 2), 2);
  ::close(ready[1]);
  // Waits for both children before the directory is read, so the catalog examined below is final.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  FileMCPRegistrationStore store(root);
  const auto list = store.registrations(accountA, device);
  EXPECT_EQ(list.size(), 2u * rounds);
  const StoredMCPRegistration primary = store.load(accountA, device);
  // Which child finishes last is open, but its last upsert is round 19 in either case. So the
  // dizevu identifier of the primary is known and its AI identifier is not.
  EXPECT_EQ(primary.dizevuID, idNumber(rounds - 1));
  // The mirror holds the primary: the last writer's registration.
  const std::string mirror = readText(store.legacyFile());
  EXPECT_NE(mirror.find(primary.aiID), std::string::npos);
  // Temporary files left behind with another extension would show up here.
  for (const auto& entry : fs::directory_iterator(root)) {
    EXPECT_EQ(entry.path().extension(), entry.path().filename() == "mcp-registration-catalog.lock" ? ".lock" : ".json");
  }
}

// The fork test does not cover this case, because POSIX record locks belong to a process and do
// not keep its threads apart. Each thread has its own store object, so a mutex inside one object
// would not be enough either.
TEST(MCPRegistrationStoreConcurrencyTest, ThreadsSharingADirectoryLoseNoUpsert) {
  CorvaneTesting::TemporaryDirectory temporary{"corvane-catalog-threads"};
  const fs::path root = temporary.path() / "registration";
  constexpr int threads = 4;
  constexpr int rounds = 10;
  std::vector<std::thread> workers;
  for (int thread = 0; thread < threads; ++thread) {
    // The loop variable is captured by value, since it changes while the threads start. The rest
    // is captured by reference, which holds because all threads are joined before those variables
    // go out of scope.
    workers.emplace_back([&, thread] {
      FileMCPRegistrationStore store(root);
      for (int round = 0; round < rounds; ++round) {
        store.upsert(registration(idNumber(static_cast<std::size_t>(thread + 1)),
                                  idNumber(static_cast<std::size_t>(round))));
      }
    });
  }
  // Joining first makes sure that all 4 times 10 upserts have ended before the count is taken.
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(FileMCPRegistrationStore(root).registrations(accountA, device).size(),
            static_cast<std::size_t>(threads * rounds));
}

TEST_F(MCPRegistrationStoreTest, InMemoryTwinAnswersAsTheFileStore) {
  InMemoryMCPRegistrationStore twin;
  // Each step's outcome, as text, must be the same for both stores.
  const auto outcome = [](const std::function<std::string()>& step) {
    try {
      return step();
    } catch (const DeviceIdentityStoreError& error) {
      return std::string("error ") + error.caseName();
    }
  };
  const auto describe = [](const std::vector<StoredMCPRegistration>& list) {
    std::string text;
    // Two digits of each identifier are enough to tell the pairs apart. After the three upserts
    // the text is "2200Uno;11f0Dos;22f0Dos;".
    for (const auto& r : list) text += r.aiID.substr(0, 2) + r.dizevuID.substr(0, 2) + r.dizevuName + ";";
    return text;
  };
  using Step = std::function<std::string(MCPRegistrationCatalogStoring&)>;
  // The steps build on each other, so their order matters. They start with no catalog, add three
  // registrations, try a foreign account and a name that is too long, then remove the primary
  // twice, the second time without a match. Account B is refused while account A owns the catalog
  // and gets an empty list after the clear.
  const std::vector<Step> steps{
      [](auto& s) { return s.load(accountA, device).aiID; },
      [&](auto& s) { return describe(s.registrations(accountA, device)); },
      [](auto& s) { s.upsert(registration(ai2, dizevu2, "Dos")); return std::string("ok"); },
      [](auto& s) { s.upsert(registration(ai1, dizevu2, "Dos")); return std::string("ok"); },
      [](auto& s) { s.upsert(registration(ai2, dizevu1, "Uno")); return std::string("ok"); },
      [](auto& s) { s.upsert(registration(ai1, dizevu1, "x", AIProvider::codex, accountB)); return std::string("ok"); },
      [](auto& s) { s.upsert(registration(ai1, dizevu1, std::string(81, 'x'))); return std::string("ok"); },
      [&](auto& s) { return describe(s.registrations(accountA, device)); },
      [](auto& s) { return s.load(accountA, device).dizevuName; },
      [](auto& s) { s.remove(accountA, device, ai2, dizevu1); return s.load(accountA, device).aiID; },
      [](auto& s) { s.remove(accountA, device, ai2, dizevu1); return std::string("ok"); },
      [](auto& s) { return s.registration(accountA, device, ai2, dizevu2).dizevuName; },
      [](auto& s) { return s.registrations(accountB, device).size() == 0 ? "empty" : "some"; },
      [](auto& s) { s.remove(accountA, device, ai1, dizevu2); s.remove(accountA, device, ai2, dizevu2); return std::string("ok"); },
      [](auto& s) { return s.load(accountA, device).aiID; },
      [&](auto& s) { return describe(s.registrations(accountA, device)); },
      [](auto& s) { s.clear(); return s.registrations(accountB, device).size() == 0 ? "empty" : "some"; },
  };
  for (std::size_t index = 0; index < steps.size(); ++index) {
    // Each step runs once on each store, so both have gone through the same history when the next
    // step begins.
    EXPECT_EQ(outcome([&] { return steps[index](twin); }), outcome([&] { return steps[index](store); }))
        << "step " << index;
  }
}

}  // namespace
