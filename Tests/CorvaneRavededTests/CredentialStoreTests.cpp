/*
 * Checks how device credentials are turned into JSON bodies and kept in two kinds of store,
 * owner-only files and Secret Service items. The first tests pin the exact bytes of the bodies and
 * the inputs that are refused. The file tests then save, load, rotate and clear inside a temporary
 * directory, looking at modes, contents and leftovers between calls. Expected refusals go through
 * storeFailure, which turns the thrown store error into a value to compare. The keychain tests run
 * on an in-memory item store that can be told to fail, and on a real session bus where the fixture
 * picks a fresh service name and clears it afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <map>
#include <iterator>

#include "CorvaneRaveded/KeychainCredentialStores.hpp"
#include "CorvaneRaveded/OwnerOnlyFileAuthorityStore.hpp"
#include "CorvaneRaveded/RandomUUID.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "TestSupport/FileModes.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace CorvaneRaveded {
namespace {

namespace fs = std::filesystem;
using CorvaneTesting::TemporaryDirectory;
using StoreCase = DeviceIdentityStoreError::Case;

// The account and device IDs differ, so an encoder that swapped the two would not match the
// expected bodies below.
const StoredDeviceIdentity kIdentity{"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210",
                                     "relay.example:8443"};

// The default of 32 is the length the tests expect keys and nonces to have; 31 and 33 are passed
// where a wrong length must be refused.
Bytes filledWith(std::uint8_t value, std::size_t count = 32) { return Bytes(count, value); }

// Follows symbolic links, and gives an empty string when the file cannot be opened, so a missing
// file shows up as a text mismatch and not as an exception.
std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeOwnedText(const fs::path& path, const std::string& contents, mode_t mode = 0600) {
  // The stream is a temporary that closes at the end of this statement, so the contents are on
  // file before the mode changes. Setting the mode with chmod keeps the umask from altering it.
  std::ofstream(path, std::ios::binary) << contents;
  ::chmod(path.c_str(), mode);
}

using CorvaneTesting::modeOf;

// Gives nullopt when the action finishes without throwing. Exceptions of other types are not
// caught here: they reach GoogleTest and fail the test, so a refusal of the wrong kind cannot pass
// for an expected one.
std::optional<StoreCase> storeFailure(const std::function<void()>& action) {
  try {
    action();
  } catch (const DeviceIdentityStoreError& error) {
    return error.errorCase();
  }
  return std::nullopt;
}

// Builds a session whose IDs agree with the identity, as the session stores demand on saving.
// Tests that need a mismatch change a field afterwards.
DeviceSession sessionFor(const StoredDeviceIdentity& identity, const std::string& refreshToken = "refresh-1") {
  DeviceSession session;
  session.accountID = identity.accountID;
  session.deviceID = identity.deviceID;
  session.cnfAuthKeyID = "00112233445566778899aabbccddeeff";
  session.accessToken = RedactedSecret("access-token");
  session.refreshToken = RedactedSecret(refreshToken);
  // Differs from the nonces the tests hand to save, so a load that returns filledWith(1) shows
  // that save stored its own argument and not this initial value.
  session.initialDPoPNonce = filledWith(9);
  session.expiresAt = 1700000900;
  return session;
}

// Looks at the directory's direct entries only. A directory that cannot be opened yields no
// entries and so counts as having no temporary files.
bool noTemporaryFiles(const fs::path& directory) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(directory, ignored)) {
    if (entry.path().filename().string().ends_with(".tmp")) return false;
  }
  return true;
}

// ---- The bodies shared by both backends ---------------------------------------------------------

TEST(CredentialBodiesTest, BodiesAreCompactSortedAndEscapeSlashes) {
  // 0xff bytes encode to "////…", so every slash of the Base64 text is written escaped.
  const Bytes key = filledWith(0xff);
  // The 32 bytes encode to 42 slashes followed by "8=", so the escaped text has 42 two-character
  // escapes and 86 characters in all.
  std::string escapedKey;
  for (char c : CanonicalBase64::encode(key)) escapedKey += c == '/' ? std::string("\\/") : std::string(1, c);
  // The whole text is compared, which fixes the member order (by name), the lack of white space
  // and the unquoted generation. A change to any of these changes what is stored.
  EXPECT_EQ(stringOf(CredentialBodies::encodeWirePart(kIdentity, 7, key)),
            "{\"account_id\":\"0123456789abcdef0123456789abcdef\",\"device_id\":\"fedcba9876543210fedcba9876543210\","
            "\"key_generation\":7,\"private_key\":\"" + escapedKey + "\"}");
  const auto [generation, decoded] =
      CredentialBodies::decodeWirePart(CredentialBodies::encodeWirePart(kIdentity, 7, key), kIdentity);
  EXPECT_EQ(generation, 7u);
  EXPECT_EQ(decoded, key);

  // The slash in the token shows that escaping applies to plain string members too, not just to
  // Base64 text. The nonce of 0x01 bytes encodes without a slash, so its expected text needs no
  // escaping.
  StoredDeviceSessionState state{kIdentity.accountID, kIdentity.deviceID, "KEYID", RedactedSecret("tok/en"), filledWith(1)};
  EXPECT_EQ(stringOf(CredentialBodies::encodeSession(state)),
            "{\"account_id\":\"0123456789abcdef0123456789abcdef\",\"cnf_auth_key_id\":\"KEYID\","
            "\"device_id\":\"fedcba9876543210fedcba9876543210\",\"dpop_nonce\":\"" +
                CanonicalBase64::encode(filledWith(1)) + "\",\"refresh_token\":\"tok\\/en\"}");
  EXPECT_EQ(CredentialBodies::decodeSession(CredentialBodies::encodeSession(state)), state);

  // The loaded key is compared through its public half. That half is derived from the private
  // bytes, so a match shows the private key came through the body unchanged.
  const DeviceAuthKeyPair deviceKey = DeviceAuthKeyPair::fromRawPrivateKey(filledWith(3));
  const Bytes identityBody = CredentialBodies::encodeDeviceIdentity(kIdentity, deviceKey);
  EXPECT_EQ(stringOf(identityBody),
            "{\"account_id\":\"0123456789abcdef0123456789abcdef\",\"device_id\":\"fedcba9876543210fedcba9876543210\","
            "\"host\":\"relay.example:8443\",\"private_key\":\"" + CanonicalBase64::encode(filledWith(3)) + "\"}");
  const auto loaded = CredentialBodies::decodeDeviceIdentity(identityBody);
  EXPECT_EQ(loaded.identity, kIdentity);
  EXPECT_EQ(loaded.key.publicKey(), deviceKey.publicKey());
}

// The sorted, compact form binds the writer only. Here private_key comes first, with spaces and a
// newline between the tokens, and the body still decodes.
TEST(CredentialBodiesTest, MemberOrderAndWhiteSpaceDoNotMatterOnReading) {
  const std::string body = " { \"private_key\" : \"" + CanonicalBase64::encode(filledWith(2)) +
                           "\",\n \"key_generation\": 1, \"device_id\": \"" + kIdentity.deviceID +
                           "\", \"account_id\": \"" + kIdentity.accountID + "\" } ";
  const auto [generation, key] = CredentialBodies::decodeWirePart(viewOf(body), kIdentity);
  EXPECT_EQ(generation, 1u);
  EXPECT_EQ(key, filledWith(2));
}

// A wire key body with one member replaced by raw JSON text.
std::string wireBody(const std::string& generation, const std::string& privateKey,
                     const std::string& deviceID = kIdentity.deviceID) {
  // Neither raw value is quoted here, so callers bring their own quotes: "7" arrives as a JSON
  // number, while "\"1\"" makes the generation a string.
  return "{\"account_id\":\"" + kIdentity.accountID + "\",\"device_id\":\"" + deviceID +
         "\",\"key_generation\":" + generation + ",\"private_key\":" + privateKey + "}";
}

// Pins the accepted values: a generation from 1 to 4294967295 written as a plain integer, a padded
// Base64 key of exactly 32 bytes, and the device ID of the identity passed in.
TEST(CredentialBodiesTest, WireBodyRefusals) {
  const std::string good = "\"" + CanonicalBase64::encode(filledWith(4)) + "\"";
  // 32 bytes encode to 44 characters, the last of them "=". Keeping 43 drops the padding alone, so
  // the missing padding is the only reason to refuse this key.
  const std::string unpadded = "\"" + CanonicalBase64::encode(filledWith(4)).substr(0, 43) + "\"";
  struct Case {
    const char* name;
    std::string body;
    bool accepted;
  };
  // Each body is valid JSON with the four expected members, so the refused rows fail on a value
  // and not on the syntax. Even "1e0", which equals 1, is refused for how it is written.
  const Case cases[] = {
      {"generation 1", wireBody("1", good), true},
      {"generation max", wireBody("4294967295", good), true},
      {"generation 0", wireBody("0", good), false},
      {"generation -1", wireBody("-1", good), false},
      {"generation past max", wireBody("4294967296", good), false},
      {"generation fraction", wireBody("1.5", good), false},
      {"generation exponent", wireBody("1e0", good), false},
      {"generation string", wireBody("\"1\"", good), false},
      {"key 31 bytes", wireBody("1", "\"" + CanonicalBase64::encode(filledWith(4, 31)) + "\""), false},
      {"key 33 bytes", wireBody("1", "\"" + CanonicalBase64::encode(filledWith(4, 33)) + "\""), false},
      {"key without padding", wireBody("1", unpadded), false},
      {"empty key", wireBody("1", "\"\""), false},
      {"key not a string", wireBody("1", "7"), false},
      {"another device", wireBody("1", good, "ffffffffffffffffffffffffffffffff"), false},
  };
  for (const auto& c : cases) {
    const auto failure = storeFailure([&] { CredentialBodies::decodeWirePart(viewOf(c.body), kIdentity); });
    if (c.accepted) {
      EXPECT_EQ(failure, std::nullopt) << c.name;
    } else {
      EXPECT_EQ(failure, StoreCase::malformedRecord) << c.name;
    }
  }
}

// Problems with the JSON text or its set of members come out as StrictJSONError, while a
// well-formed body with an unusable value gives malformedRecord. Callers of the decoders can meet
// both error types.
TEST(CredentialBodiesTest, TextAndMemberFaultsAreTheStrictReadersErrors) {
  const std::string key = CanonicalBase64::encode(filledWith(5));
  struct Case {
    const char* name;
    std::string body;
    StrictJSONError::Case expected;
  };
  // Some rows have more than one fault and so fix which is reported first: the duplicate row also
  // lacks device_id, host and private_key, and the "{} x" row lacks every member, yet neither is
  // reported as missingMember.
  const Case cases[] = {
      {"array", "[]", StrictJSONError::Case::malformed},
      {"fifth member",
       "{\"account_id\":\"a\",\"device_id\":\"d\",\"extra\":1,\"host\":\"h\",\"private_key\":\"" + key + "\"}",
       StrictJSONError::Case::unexpectedMember},
      {"no host", "{\"account_id\":\"a\",\"device_id\":\"d\",\"private_key\":\"" + key + "\"}",
       StrictJSONError::Case::missingMember},
      {"duplicate", "{\"account_id\":\"a\",\"account_id\":\"a\"}", StrictJSONError::Case::duplicateKey},
      {"trailing", "{} x", StrictJSONError::Case::trailingBytes},
  };
  for (const auto& c : cases) {
    try {
      CredentialBodies::decodeDeviceIdentity(viewOf(c.body));
      ADD_FAILURE() << c.name << " decoded";
    } catch (const StrictJSONError& error) {
      EXPECT_EQ(error.errorCase(), c.expected) << c.name;
    }
  }
  // All five session members are present and the text parses, so this refusal is a store error and
  // not one from the JSON reader.
  EXPECT_EQ(storeFailure([&] {
              CredentialBodies::decodeSession(viewOf(
                  "{\"account_id\":\"a\",\"cnf_auth_key_id\":\"k\",\"device_id\":\"d\",\"dpop_nonce\":\"" + key +
                  "\",\"refresh_token\":\"\"}"));
            }),
            StoreCase::malformedRecord)
      << "empty refresh token";
}

// Encoding applies the same limits as decoding, so a value that could not be read back is refused
// before it reaches a file or the keyring.
TEST(CredentialBodiesTest, EncodingRefusesWhatCannotBeStored) {
  EXPECT_EQ(storeFailure([] { CredentialBodies::encodeWirePart(kIdentity, 0, filledWith(1)); }), StoreCase::malformedRecord);
  // 4294967296 is 2^32, one past the largest accepted generation. The last acceptable value,
  // 4294967295, is checked below to show that the limit is inclusive.
  EXPECT_EQ(storeFailure([] { CredentialBodies::encodeWirePart(kIdentity, 4294967296ULL, filledWith(1)); }),
            StoreCase::malformedRecord);
  EXPECT_EQ(storeFailure([] { CredentialBodies::encodeWirePart(kIdentity, 1, filledWith(1, 31)); }),
            StoreCase::malformedRecord);
  EXPECT_EQ(storeFailure([] { CredentialBodies::encodeWirePart(kIdentity, 4294967295ULL, filledWith(1)); }), std::nullopt);
  StoredDeviceSessionState state{"a", "d", "k", RedactedSecret("t"), filledWith(1, 31)};
  EXPECT_EQ(storeFailure([&] { CredentialBodies::encodeSession(state); }), StoreCase::malformedRecord);
}

// ---- Owner-only files ---------------------------------------------------------------------------

TEST(OwnerOnlyCredentialFilesTest, FirstSaveCreatesPrivateDirectoryAndFile) {
  TemporaryDirectory temp;
  // None of the levels below the temporary directory exist yet, so the save has to create the
  // whole chain. The parent's mode is checked as well, since a private leaf alone would not show
  // how the levels above it were made.
  const fs::path root = temp.path() / "profiles" / "codex" / "v1" / "credentials";
  OwnerOnlyFileDeviceIdentityStore store(root);
  const DeviceAuthKeyPair key = DeviceAuthKeyPair::fromRawPrivateKey(filledWith(6));
  store.save(kIdentity, key);
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(root.parent_path()), 0700u);
  EXPECT_EQ(modeOf(store.url()), 0600u);
  // The file holds the encoded body and nothing else, with no newline or wrapper around it.
  EXPECT_EQ(fileText(store.url()), stringOf(CredentialBodies::encodeDeviceIdentity(kIdentity, key)));
  const auto loaded = store.load();
  EXPECT_EQ(loaded.identity, kIdentity);
  EXPECT_EQ(loaded.key.publicKey(), key.publicKey());
  EXPECT_TRUE(noTemporaryFiles(root));
  store.clear();
  // After a clear, loading reports notFound, but clearing again succeeds: removing what is already
  // gone is not an error.
  EXPECT_EQ(storeFailure([&] { store.load(); }), StoreCase::notFound);
  EXPECT_EQ(storeFailure([&] { store.clear(); }), std::nullopt);
}

TEST(OwnerOnlyCredentialFilesTest, DirectoryIsMadePrivateOnlyWhenItIsOurs) {
  TemporaryDirectory temp;
  const fs::path root = temp.path() / "credentials";
  // The mode create_directory gives depends on the umask, so 0755 is set explicitly. The save must
  // then tighten an existing directory, not just create new ones privately.
  fs::create_directory(root);
  ::chmod(root.c_str(), 0755);
  OwnerOnlyFileDeviceIdentityStore store(root);
  store.save(kIdentity, DeviceAuthKeyPair::fromRawPrivateKey(filledWith(6)));
  EXPECT_EQ(modeOf(root), 0700u);

  // A link in place of the directory: refused, and the linked directory's mode is left alone.
  const fs::path real = temp.path() / "real";
  fs::create_directory(real);
  ::chmod(real.c_str(), 0755);
  fs::create_directory_symlink(real, temp.path() / "linked");
  OwnerOnlyFileDeviceIdentityStore linked(temp.path() / "linked");
  EXPECT_EQ(storeFailure([&] { linked.save(kIdentity, DeviceAuthKeyPair::fromRawPrivateKey(filledWith(6))); }),
            StoreCase::malformedRecord);
  EXPECT_EQ(modeOf(real), 0755u);
  // Together with the unchanged mode, the empty directory shows that the refusal came before
  // anything was written through the link, temporary files included.
  EXPECT_TRUE(fs::is_empty(real));
}

TEST(OwnerOnlyCredentialFilesTest, AnotherUsersDirectoryIsRefusedAndLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another user";
  TemporaryDirectory temp;
  const fs::path foreign = temp.path() / "foreign";
  fs::create_directory(foreign);
  ::chmod(foreign.c_str(), 0755);
  // An assertion and not an expectation: if the owner did not change, the directory would still be
  // ours and the checks below would test the wrong case.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  OwnerOnlyFileDeviceIdentityStore other(foreign);
  // The test runs as root here, which file permissions would not stop from writing, so the refusal
  // has to come from a check of the directory's owner.
  EXPECT_EQ(storeFailure([&] { other.save(kIdentity, DeviceAuthKeyPair::fromRawPrivateKey(filledWith(6))); }),
            StoreCase::malformedRecord);
  EXPECT_EQ(modeOf(foreign), 0755u);
  EXPECT_TRUE(fs::is_empty(foreign));
}

// Something other than a directory at the credentials path (or above it) is a failure of the
// directory creation, passed on as that error, not a refused record.
TEST(OwnerOnlyCredentialFilesTest, ARegularFileInPlaceOfTheDirectoryFailsItsCreation) {
  TemporaryDirectory temp;
  const fs::path occupied = temp.path() / "credentials";
  writeOwnedText(occupied, "not a directory");
  struct Case {
    fs::path root;
    int code;
  };
  // The second root lies below the regular file. A plain mkdir there would give ENOTDIR, but
  // EEXIST is expected, the same error as for creating a directory at the occupied path itself.
  for (const auto& [root, code] : std::vector<Case>{{occupied, EEXIST}, {occupied / "inner", EEXIST}}) {
    SCOPED_TRACE(root.string());
    OwnerOnlyFileDeviceIdentityStore identity(root);
    OwnerOnlyFileWireIdentityStore wire(root);
    OwnerOnlyFileDeviceSessionStateStore session(root);
    // The three stores share one root and must fail alike. The lambdas hold references to the
    // stores of this loop pass, so they have to run before the pass ends.
    const std::vector<std::function<void()>> saves{
        [&] { identity.save(kIdentity, DeviceAuthKeyPair::fromRawPrivateKey(filledWith(6))); },
        [&] { wire.save(kIdentity, 1, LocalWireIdentity()); },
        [&] { session.save(kIdentity, sessionFor(kIdentity), filledWith(1)); },
    };
    for (const auto& save : saves) {
      // std::system_error derives from std::exception, so its handler has to come first; in the
      // other order the error code would never be looked at.
      try {
        save();
        ADD_FAILURE() << "the save succeeded";
      } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), code);
      } catch (const std::exception& error) {
        ADD_FAILURE() << "other error: " << error.what();
      }
    }
  }
  EXPECT_EQ(fileText(occupied), "not a directory");
}

TEST(OwnerOnlyCredentialFilesTest, UnsafeFilesAreRefusedAndLeftUntouched) {
  TemporaryDirectory temp;
  const fs::path root = temp.path() / "credentials";
  OwnerOnlyFileDeviceSessionStateStore store(root);
  store.save(kIdentity, sessionFor(kIdentity), filledWith(1));
  const std::string saved = fileText(store.url());

  ::chmod(store.url().c_str(), 0644);
  // The contents are valid and only the mode is too open. Saving does not repair or replace such a
  // file, and loading does not read it.
  EXPECT_EQ(storeFailure([&] { store.save(kIdentity, sessionFor(kIdentity), filledWith(2)); }), StoreCase::malformedRecord);
  EXPECT_EQ(fileText(store.url()), saved);
  EXPECT_EQ(storeFailure([&] { store.load(kIdentity); }), StoreCase::malformedRecord);
  // Clearing is less strict than saving and loading: a regular file with mode 0644 is still
  // removed. A link at the same path is refused further down.
  EXPECT_EQ(storeFailure([&] { store.clear(); }), std::nullopt);
  EXPECT_FALSE(fs::exists(store.url()));

  const fs::path target = temp.path() / "target.json";
  // The target is private and holds a valid body, so the link itself is the only thing left to
  // refuse.
  writeOwnedText(target, saved);
  fs::create_symlink(target, store.url());
  EXPECT_EQ(storeFailure([&] { store.save(kIdentity, sessionFor(kIdentity), filledWith(2)); }), StoreCase::malformedRecord);
  EXPECT_EQ(storeFailure([&] { store.load(kIdentity); }), StoreCase::malformedRecord);
  // Unlike the file with the open mode, a link is not even cleared. It stays in place, and so does
  // the file it points to.
  EXPECT_EQ(storeFailure([&] { store.clear(); }), StoreCase::malformedRecord);
  EXPECT_TRUE(fs::is_symlink(store.url()));
  EXPECT_EQ(fileText(target), saved);
  // Removes the link, not its target, and frees the path for the FIFO.
  fs::remove(store.url());

  // A FIFO planted at the path is refused without blocking.
  ASSERT_EQ(::mkfifo(store.url().c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a blocking
  // open would hang the test instead of failing it.
  EXPECT_EQ(storeFailure([&] { store.load(kIdentity); }), StoreCase::malformedRecord);
  EXPECT_TRUE(noTemporaryFiles(root));
}

TEST(OwnerOnlyCredentialFilesTest, SizeCapIsInclusive) {
  TemporaryDirectory temp;
  const fs::path file = temp.path() / "credentials" / "blob.json";
  const Bytes atCap(OwnerOnlyAuthorityFile::maximumFileSize, 'x');
  // The credentials directory does not exist before this call, so the write creates it, as a save
  // through a store does.
  OwnerOnlyAuthorityFile::write(atCap, file);
  EXPECT_EQ(OwnerOnlyAuthorityFile::read(file), atCap);

  const fs::path over = temp.path() / "credentials" / "over.json";
  EXPECT_EQ(storeFailure([&] { OwnerOnlyAuthorityFile::write(Bytes(atCap.size() + 1, 'x'), over); }),
            StoreCase::malformedRecord);
  EXPECT_FALSE(fs::exists(over));
  // Written past the store, with mode 0600 in the private directory, so the size is the only
  // reason for the read to refuse it.
  writeOwnedText(over, std::string(atCap.size() + 1, 'x'));
  EXPECT_EQ(storeFailure([&] { OwnerOnlyAuthorityFile::read(over); }), StoreCase::malformedRecord);
  EXPECT_TRUE(noTemporaryFiles(temp.path() / "credentials"));
}

// The reader sizes its buffer by the checked length; a file holding more than its status said (as
// one still growing does) is read whole all the same. The process's own auxiliary vector is such a
// file: private to its owner, with a status size of zero.
TEST(OwnerOnlyCredentialFilesTest, AFileLongerThanItsStatusSaysIsReadWhole) {
  std::ifstream auxiliary("/proc/self/auxv", std::ios::binary);
  const Bytes expected{std::istreambuf_iterator<char>(auxiliary), std::istreambuf_iterator<char>()};
  // Without this check the test could pass for nothing: if the vector came out empty, a reader
  // that trusted the status size of zero would match it.
  ASSERT_GT(expected.size(), 64u);
  EXPECT_EQ(OwnerOnlyAuthorityFile::read("/proc/self/auxv"), expected);
}

TEST(OwnerOnlyCredentialFilesTest, WirePairIsStoredAndLoadedAsOne) {
  TemporaryDirectory temp;
  const fs::path root = temp.path() / "credentials";
  OwnerOnlyFileWireIdentityStore store(root);
  EXPECT_EQ(storeFailure([&] { store.load(kIdentity); }), StoreCase::notFound);

  const LocalWireIdentity first;
  store.save(kIdentity, 1, first);
  const auto loaded = store.load(kIdentity);
  EXPECT_EQ(loaded.generation, 1u);
  EXPECT_EQ(loaded.wire.encryptPublicKey(), first.encryptPublicKey());
  EXPECT_EQ(loaded.wire.signPublicKey(), first.signPublicKey());
  EXPECT_EQ(modeOf(store.encryptionURL()), 0600u);
  EXPECT_EQ(modeOf(store.signingURL()), 0600u);

  // A failure before the renames (the signing file cannot be replaced) leaves the old pair whole.
  const std::string encryptionBefore = fileText(store.encryptionURL());
  const std::string signingBefore = fileText(store.signingURL());
  ::chmod(store.signingURL().c_str(), 0644);
  // The encryption file is itself replaceable, yet it keeps its old text too. Both targets must
  // therefore be checked before either is renamed over, or a pair of mixed generations could stay
  // behind.
  EXPECT_EQ(storeFailure([&] { store.save(kIdentity, 2, LocalWireIdentity()); }), StoreCase::malformedRecord);
  EXPECT_EQ(fileText(store.encryptionURL()), encryptionBefore);
  EXPECT_EQ(fileText(store.signingURL()), signingBefore);
  EXPECT_TRUE(noTemporaryFiles(root));
  ::chmod(store.signingURL().c_str(), 0600);

  // Mismatched generations, and a lone encryption file.
  const auto signingKey = first.exportPrivateForKeychain().signing;
  // Writes the same signing key under generation 3 while the encryption file still says 1, so the
  // two files disagree in the generation alone.
  OwnerOnlyAuthorityFile::write(CredentialBodies::encodeWirePart(kIdentity, 3, signingKey), store.signingURL());
  EXPECT_EQ(storeFailure([&] { store.load(kIdentity); }), StoreCase::malformedRecord);
  fs::remove(store.signingURL());
  // Half a pair counts as no pair: with the signing file gone, the load reports notFound and not a
  // malformed record.
  EXPECT_EQ(storeFailure([&] { store.load(kIdentity); }), StoreCase::notFound);

  // Another device's identity does not load these keys.
  store.save(kIdentity, 1, first);
  // Only the device ID changes. Both key files record the IDs they were saved under, and the load
  // compares them with the identity it is given.
  StoredDeviceIdentity other = kIdentity;
  other.deviceID = "ffffffffffffffffffffffffffffffff";
  EXPECT_EQ(storeFailure([&] { store.load(other); }), StoreCase::malformedRecord);
}

TEST(OwnerOnlyCredentialFilesTest, WireClearRemovesWhatItCanAndReportsTheFirstFailure) {
  TemporaryDirectory temp;
  const fs::path root = temp.path() / "credentials";
  OwnerOnlyFileWireIdentityStore store(root);
  store.save(kIdentity, 1, LocalWireIdentity());
  fs::remove(store.encryptionURL());
  // A directory in place of the encryption file cannot be cleared. The signing file must be gone
  // all the same, so clear carries on after the first failure and reports it at the end.
  fs::create_directory(store.encryptionURL());
  EXPECT_EQ(storeFailure([&] { store.clear(); }), StoreCase::malformedRecord);
  EXPECT_FALSE(fs::exists(store.signingURL()));
}

TEST(OwnerOnlyCredentialFilesTest, SessionSaveLoadAndNonceRotation) {
  TemporaryDirectory temp;
  OwnerOnlyFileDeviceSessionStateStore store(temp.path() / "credentials");
  EXPECT_EQ(storeFailure([&] { store.rotateNonce(kIdentity, filledWith(1), filledWith(2)); }), StoreCase::notFound);
  // There is still no session file, yet the error is not notFound as on the line above: the length
  // of the new nonce is checked before the file is looked for.
  EXPECT_EQ(storeFailure([&] { store.rotateNonce(kIdentity, filledWith(1), filledWith(2, 31)); }), StoreCase::malformedRecord);

  // The session must belong to the identity it is saved for. The refusal comes before any file is
  // created, as the check on the path shows.
  DeviceSession foreign = sessionFor(kIdentity);
  foreign.deviceID = "ffffffffffffffffffffffffffffffff";
  EXPECT_EQ(storeFailure([&] { store.save(kIdentity, foreign, filledWith(1)); }), StoreCase::malformedRecord);
  EXPECT_FALSE(fs::exists(store.url()));
  EXPECT_EQ(storeFailure([&] { store.save(kIdentity, sessionFor(kIdentity), filledWith(1, 31)); }),
            StoreCase::malformedRecord);

  store.save(kIdentity, sessionFor(kIdentity), filledWith(1));
  const auto state = store.load(kIdentity);
  EXPECT_EQ(state.accountID, kIdentity.accountID);
  EXPECT_EQ(state.deviceID, kIdentity.deviceID);
  EXPECT_EQ(state.cnfAuthKeyID, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(state.refreshToken.revealForAuthorization(), "refresh-1");
  EXPECT_EQ(state.currentDPoPNonce, filledWith(1));
  EXPECT_EQ(fileText(store.url()).find("access-token"), std::string::npos) << "the access token is never stored";

  // Thirty-one bytes match the stored nonce and only the last differs, so a comparison that
  // stopped early would wrongly accept it.
  Bytes stale = filledWith(1);
  stale.back() = 0;
  const std::string before = fileText(store.url());
  EXPECT_EQ(storeFailure([&] { store.rotateNonce(kIdentity, stale, filledWith(2)); }), StoreCase::malformedRecord);
  EXPECT_EQ(fileText(store.url()), before);

  // Each rotation must present the nonce that is stored at that moment: the first turns 1 into 2,
  // so the second has to name 2 to reach 3.
  store.rotateNonce(kIdentity, filledWith(1), filledWith(2));
  store.rotateNonce(kIdentity, filledWith(2), filledWith(3));
  auto rotated = store.load(kIdentity);
  EXPECT_EQ(rotated.currentDPoPNonce, filledWith(3));
  // Putting the first nonce back makes the two states equal again, which shows that rotation
  // changed no other field, the refresh token included.
  rotated.currentDPoPNonce = filledWith(1);
  EXPECT_EQ(rotated, state);

  StoredDeviceIdentity other = kIdentity;
  other.accountID = "ffffffffffffffffffffffffffffffff";
  EXPECT_EQ(storeFailure([&] { store.load(other); }), StoreCase::malformedRecord);
}

// ---- Secret Service items -------------------------------------------------------------------------

// Keyring items in memory, or those of another item store, with chosen accounts whose writes fail
// as the keyring can fail them.
class FailingSecretItems final : public SecretItemStoring {
 public:
  // Without an inner store the items live in the map; with one, lookups, clears and the writes
  // that are not made to fail go straight to it.
  explicit FailingSecretItems(std::shared_ptr<SecretItemStoring> inner = nullptr) : inner_(std::move(inner)) {}

  void store(const std::string& service, const std::string& account, ByteView body) override {
    // Thrown before either backend is touched, so a failed write leaves the earlier item as it
    // was. Lookups and clears ignore the failing accounts, which lets a store undo its first write
    // after the second fails.
    if (failingAccounts.count(account)) throw DeviceIdentityStoreError::keychain(4);
    if (inner_) return inner_->store(service, account, body);
    items_[{service, account}] = Bytes(body.begin(), body.end());
  }
  std::optional<Bytes> lookup(const std::string& service, const std::optional<std::string>& account) override {
    if (inner_) return inner_->lookup(service, account);
    // Without an account this gives the service's first item in map order, that is, the one whose
    // account name sorts lowest.
    for (const auto& [key, body] : items_) {
      if (key.first == service && (!account || key.second == *account)) return body;
    }
    return std::nullopt;
  }
  void clear(const std::string& service, const std::optional<std::string>& account) override {
    if (inner_) return inner_->clear(service, account);
    // Without an account all items of the service go; items of other services stay.
    std::erase_if(items_, [&](const auto& item) {
      return item.first.first == service && (!account || item.first.second == *account);
    });
  }

  // Public so that a test can change it between saves. The store under test shares this object,
  // and the change applies from its next write.
  std::set<std::string> failingAccounts;

 private:
  std::shared_ptr<SecretItemStoring> inner_;
  std::map<std::pair<std::string, std::string>, Bytes> items_;
};

// When the signing item cannot be written, the encryption item written just before is put back as
// it was: the earlier pair when there was one, nothing when there was none. A half-new pair never
// stays behind.
void expectAFailedSigningWriteRestoresThePair(const std::string& service, std::shared_ptr<FailingSecretItems> items) {
  KeychainWireIdentityStore store(service, items);
  const std::optional<std::string> encryptionAccount = std::string("wire-encryption");

  // Only the signing write fails, so the encryption item does get written and must then be
  // removed, as there was no earlier one to put back.
  items->failingAccounts = {"wire-signing"};
  EXPECT_EQ(storeFailure([&] { store.save(kIdentity, 1, LocalWireIdentity()); }), StoreCase::keychain);
  EXPECT_FALSE(items->lookup(service, encryptionAccount)) << "no earlier pair: nothing stays";
  EXPECT_EQ(storeFailure([&] { store.load(kIdentity); }), StoreCase::notFound);

  items->failingAccounts.clear();
  const LocalWireIdentity first;
  store.save(kIdentity, 1, first);
  // The stored bytes are kept to show that the failed save of generation 2 puts back exactly the
  // earlier item, not just one that loads.
  const auto earlierEncryption = items->lookup(service, encryptionAccount);
  items->failingAccounts = {"wire-signing"};
  EXPECT_EQ(storeFailure([&] { store.save(kIdentity, 2, LocalWireIdentity()); }), StoreCase::keychain);
  EXPECT_EQ(items->lookup(service, encryptionAccount), earlierEncryption);
  const auto loaded = store.load(kIdentity);
  EXPECT_EQ(loaded.generation, 1u);
  EXPECT_EQ(loaded.wire.encryptPublicKey(), first.encryptPublicKey());
  EXPECT_EQ(loaded.wire.signPublicKey(), first.signPublicKey());

  // A failed first write changes nothing at all.
  items->failingAccounts = {"wire-encryption"};
  // The signing account is writable here, so generation 1 still loading shows that the save gave
  // up without going on to write the signing item.
  EXPECT_EQ(storeFailure([&] { store.save(kIdentity, 3, LocalWireIdentity()); }), StoreCase::keychain);
  EXPECT_EQ(store.load(kIdentity).generation, 1u);
}

// Runs the shared check on the in-memory items, so it needs no session bus and covers the
// restoring even where the keyring tests are skipped.
TEST(KeychainWireIdentityStoreTest, AFailedSigningWriteRestoresTheEarlierPair) {
  expectAFailedSigningWriteRestoresThePair("dev.corvane.test", std::make_shared<FailingSecretItems>());
}


class KeychainCredentialStoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both the FAIL and the skip return from here before service_ is set, which is how TearDown
    // knows there is nothing to clear.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr || std::getenv("GNOME_KEYRING_CONTROL") == nullptr) {
      // CI always provides the keyring; only a bare developer run may go without it.
      if (std::getenv("CI") != nullptr) FAIL() << "no session bus with a keyring in CI";
      GTEST_SKIP() << "no session bus with a keyring (run through scripts/with-session-bus.sh)";
    }
    // The random part keeps a test apart from items left by an earlier run and from tests running
    // at the same time on one keyring.
    service_ = "dev.corvane.test." + randomUUIDText();
  }
  void TearDown() override {
    if (service_.empty()) return;
    // Errors are swallowed so that trouble while cleaning up does not change the result of the
    // test itself.
    try {
      KeychainDeviceIdentityStore(service_).clear();
      KeychainWireIdentityStore(service_).clear();
      KeychainDeviceSessionStateStore(service_).clear();
    } catch (...) {
    }
  }
  std::string service_;
};

TEST_F(KeychainCredentialStoresTest, DeviceIdentityRoundTripsAndIsReplacedInPlace) {
  KeychainDeviceIdentityStore store(service_);
  EXPECT_EQ(storeFailure([&] { store.load(); }), StoreCase::notFound);
  EXPECT_EQ(storeFailure([&] { store.clear(); }), std::nullopt);
  store.save(kIdentity, DeviceAuthKeyPair::fromRawPrivateKey(filledWith(7)));
  // The second save changes both the host and the key. Loading must give the new values of both,
  // which shows that one item was replaced whole and that the first does not linger.
  StoredDeviceIdentity moved = kIdentity;
  moved.host = "other.example";
  const DeviceAuthKeyPair second = DeviceAuthKeyPair::fromRawPrivateKey(filledWith(8));
  store.save(moved, second);
  const auto loaded = store.load();
  EXPECT_EQ(loaded.identity, moved);
  EXPECT_EQ(loaded.key.publicKey(), second.publicKey());
  store.clear();
  EXPECT_EQ(storeFailure([&] { store.load(); }), StoreCase::notFound);
}

TEST_F(KeychainCredentialStoresTest, WireItemsStayAPair) {
  KeychainWireIdentityStore store(service_);
  const LocalWireIdentity first;
  store.save(kIdentity, 1, first);
  // Generation 0 is refused while the body is encoded, and the pair saved before it still loads
  // with both of its keys.
  EXPECT_EQ(storeFailure([&] { store.save(kIdentity, 0, LocalWireIdentity()); }), StoreCase::malformedRecord);
  const auto loaded = store.load(kIdentity);
  EXPECT_EQ(loaded.wire.signPublicKey(), first.signPublicKey());
  EXPECT_EQ(loaded.wire.encryptPublicKey(), first.encryptPublicKey());

  store.clear();
  EXPECT_EQ(storeFailure([&] { store.load(kIdentity); }), StoreCase::notFound);
  EXPECT_EQ(storeFailure([&] { store.clear(); }), std::nullopt);
}

TEST_F(KeychainCredentialStoresTest, AFailedSigningWriteRestoresTheEarlierPair) {
  // The failure is injected in front of the real keyring, while the first write and its undoing do
  // reach it. This shows that the restoring works on actual Secret Service items as well.
  expectAFailedSigningWriteRestoresThePair(service_,
                                           std::make_shared<FailingSecretItems>(std::make_shared<SecretServiceItems>()));
}

TEST_F(KeychainCredentialStoresTest, SessionIsAddedThenUpdatedAndRotated) {
  KeychainDeviceSessionStateStore store(service_);
  EXPECT_EQ(store.account(), "current-device-session");
  store.save(kIdentity, sessionFor(kIdentity, "first"), filledWith(1));
  store.save(kIdentity, sessionFor(kIdentity, "second"), filledWith(2));
  EXPECT_EQ(store.load(kIdentity).refreshToken.revealForAuthorization(), "second");
  // The second save replaced nonce 1 with 2, so 1 is now stale. The refused rotation leaves 2 in
  // place, and the next rotation succeeds by naming it.
  EXPECT_EQ(storeFailure([&] { store.rotateNonce(kIdentity, filledWith(1), filledWith(3)); }), StoreCase::malformedRecord);
  EXPECT_EQ(store.load(kIdentity).currentDPoPNonce, filledWith(2));
  store.rotateNonce(kIdentity, filledWith(2), filledWith(3));
  const auto state = store.load(kIdentity);
  EXPECT_EQ(state.currentDPoPNonce, filledWith(3));
  EXPECT_EQ(state.refreshToken.revealForAuthorization(), "second");
  store.clear();
  EXPECT_EQ(storeFailure([&] { store.load(kIdentity); }), StoreCase::notFound);
}

}  // namespace
}  // namespace CorvaneRaveded
