/*
 * Keeps device identity, wire identity and session state as items in the desktop keyring. The
 * three stores turn records into bodies and back through CredentialBodies and hand them to a
 * SecretItemStoring, by default the libsecret one defined here. Bodies that the stores encode or
 * load sit in WipedBytes, so those buffers are wiped on return and on a throw alike. A missing
 * item becomes notFound in the stores, while the item layer reports it as an empty optional.
 */
#include "CorvaneRaveded/KeychainCredentialStores.hpp"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <memory>
#include <optional>

#include "CorvaneRaveded/LibrarySupport.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"

namespace CorvaneRaveded {

namespace {

using Error = DeviceIdentityStoreError;

// Static, so the returned pointer stays valid for every call. With SECRET_SCHEMA_NONE the schema
// name takes part in matching, so changing it would leave items already stored out of reach. The
// entry with the null name ends the attribute list.
const SecretSchema* credentialSchema() {
  static const SecretSchema schema = {
      "dev.corvane.credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, static_cast<SecretSchemaAttributeType>(0)},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &schema;
}

struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
struct TableDeleter {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueDeleter {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// Takes ownership of the error and frees it while the exception leaves. A null error or a code of
// 0 is reported as -1, so the thrown code is never 0.
[[noreturn]] void throwKeyringError(GError* raw) {
  std::unique_ptr<GError, ErrorDeleter> error(raw);
  const std::int32_t code = error && error->code != 0 ? static_cast<std::int32_t>(error->code) : -1;
  throw Error::keychain(code);
}

// Attribute table; the strings must outlive the call that uses it.
std::unique_ptr<GHashTable, TableDeleter> attributes(const std::string& service, const std::string* account) {
  // The table has no destroy functions: it only borrows the key and value pointers.
  std::unique_ptr<GHashTable, TableDeleter> table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  // Without an account the table names the service alone and so matches the items of all its
  // accounts.
  if (account) g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account->c_str()));
  return table;
}

const std::string* accountOf(const std::optional<std::string>& account) { return account ? &*account : nullptr; }

}  // namespace

void SecretServiceItems::store(const std::string& service, const std::string& account, ByteView body) {
  // The value takes its own copy of the body, and the explicit length lets the body contain zero
  // bytes.
  std::unique_ptr<SecretValue, ValueDeleter> value(secret_value_new(reinterpret_cast<const gchar*>(body.data()),
                                                                    static_cast<gssize>(body.size()), "application/json"));
  auto table = attributes(service, &account);
  // The label is only what keyring tools display; lookups go by the attributes.
  const std::string label = service + " " + account;
  GError* error = nullptr;
  if (!secret_password_storev_binary_sync(credentialSchema(), table.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                          value.get(), nullptr, &error)) {
    throwKeyringError(error);
  }
}

std::optional<Bytes> SecretServiceItems::lookup(const std::string& service, const std::optional<std::string>& account) {
  auto table = attributes(service, accountOf(account));
  GError* error = nullptr;
  std::unique_ptr<SecretValue, ValueDeleter> value(
      secret_password_lookupv_binary_sync(credentialSchema(), table.get(), nullptr, &error));
  // A null value can mean a failure or no match, so the error has to be looked at first.
  if (error != nullptr) throwKeyringError(error);
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  if (data == nullptr) throw Error::malformedRecord();
  // Copied out because the data belongs to the value, which is released on return.
  return Bytes(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + length);
}

void SecretServiceItems::clear(const std::string& service, const std::optional<std::string>& account) {
  auto table = attributes(service, accountOf(account));
  GError* error = nullptr;
  secret_password_clearv_sync(credentialSchema(), table.get(), nullptr, &error);
  // The call also returns false when nothing matched, so only a set error counts as a failure.
  if (error != nullptr) throwKeyringError(error);
}

namespace {

std::shared_ptr<SecretItemStoring> itemsOrSecretService(std::shared_ptr<SecretItemStoring> items) {
  return items ? std::move(items) : std::make_shared<SecretServiceItems>();
}

// The two halves of a wire identity are separate items under these accounts; save, load and clear
// have to agree on them.
const std::string kWireEncryption = "wire-encryption";
const std::string kWireSigning = "wire-signing";

}  // namespace

KeychainDeviceIdentityStore::KeychainDeviceIdentityStore(std::string service, std::shared_ptr<SecretItemStoring> items)
    : service_(std::move(service)), items_(itemsOrSecretService(std::move(items))) {}

KeychainWireIdentityStore::KeychainWireIdentityStore(std::string service, std::shared_ptr<SecretItemStoring> items)
    : service_(std::move(service)), items_(itemsOrSecretService(std::move(items))) {}

KeychainDeviceSessionStateStore::KeychainDeviceSessionStateStore(std::string service,
                                                                 std::shared_ptr<SecretItemStoring> items)
    : service_(std::move(service)), items_(itemsOrSecretService(std::move(items))) {}

// The account attribute is the identity's account id, so a save replaces only the item with that
// same id.
void KeychainDeviceIdentityStore::save(const StoredDeviceIdentity& identity, const DeviceAuthKeyPair& key) {
  WipedBytes body{CredentialBodies::encodeDeviceIdentity(identity, key)};
  items_->store(service_, identity.accountID, body.bytes);
}

LoadedDeviceIdentity KeychainDeviceIdentityStore::load() {
  auto body = items_->lookup(service_, std::nullopt);
  if (!body) throw Error::notFound();
  WipedBytes wiped{std::move(*body)};
  return decode(wiped.bytes);
}

void KeychainDeviceIdentityStore::clear() { items_->clear(service_, std::nullopt); }

void KeychainWireIdentityStore::save(const StoredDeviceIdentity& identity, std::uint64_t generation,
                                     const LocalWireIdentity& wire) {
  // Checked before any key is exported or the keyring is touched.
  if (generation < 1 || generation > CredentialBodies::maximumGeneration) throw Error::malformedRecord();
  const auto keys = wire.exportPrivateForKeychain();
  WipedBytes encryptionKey{keys.encryption};
  WipedBytes signingKey{keys.signing};
  // Both bodies are encoded before the first store, so a failure in encoding leaves the stored
  // pair as it was.
  WipedBytes encryptionBody{encodePart(identity, generation, encryptionKey.bytes)};
  WipedBytes signingBody{encodePart(identity, generation, signingKey.bytes)};

  std::optional<Bytes> previous = items_->lookup(service_, kWireEncryption);
  // Moving the bytes out leaves the optional engaged, so `previous` still tells the rollback below
  // whether an item existed.
  WipedBytes previousEncryption{previous ? std::move(*previous) : Bytes()};
  items_->store(service_, kWireEncryption, encryptionBody.bytes);
  try {
    items_->store(service_, kWireSigning, signingBody.bytes);
  } catch (...) {
    // Put the encryption item back as it was, so that the stored pair still matches.
    try {
      if (previous) items_->store(service_, kWireEncryption, previousEncryption.bytes);
      else items_->clear(service_, kWireEncryption);
    } catch (...) {
    }
    // Rethrows the failure of the signing store; an error from the rollback itself is dropped in
    // the inner catch.
    throw;
  }
}

StoredWireIdentity KeychainWireIdentityStore::load(const StoredDeviceIdentity& identity) {
  const auto loadOne = [&](const std::string& account) {
    auto body = items_->lookup(service_, account);
    if (!body) throw Error::notFound();
    WipedBytes wiped{std::move(*body)};
    return decodePart(wiped.bytes, identity);
  };
  auto [encryptionGeneration, encryptionKey] = loadOne(kWireEncryption);
  WipedBytes encryption{std::move(encryptionKey)};
  auto [signingGeneration, signingKey] = loadOne(kWireSigning);
  WipedBytes signing{std::move(signingKey)};
  // Each half carries its own generation. Halves of 3 and 4 come from different saves and are
  // refused rather than combined.
  if (encryptionGeneration != signingGeneration) throw Error::malformedRecord();
  // Keys the crypto library refuses are reported as a malformed record, so callers see the store's
  // own error type.
  try {
    return StoredWireIdentity{encryptionGeneration,
                              LocalWireIdentity::fromRawPrivateKeys(encryption.bytes, signing.bytes)};
  } catch (const WireCrypto::CryptoError&) {
    throw Error::malformedRecord();
  }
}

void KeychainWireIdentityStore::clear() {
  items_->clear(service_, kWireEncryption);
  items_->clear(service_, kWireSigning);
}

// The account is fixed, so a service holds one session item and each save replaces the last,
// whichever identity it was for.
void KeychainDeviceSessionStateStore::save(const StoredDeviceIdentity& identity, const DeviceSession& session,
                                           ByteView currentNonce) {
  const auto state = CredentialBodies::sessionStateFor(identity, session, currentNonce);
  WipedBytes body{encode(state)};
  items_->store(service_, account_, body.bytes);
}

StoredDeviceSessionState KeychainDeviceSessionStateStore::load(const StoredDeviceIdentity& identity) {
  auto body = items_->lookup(service_, account_);
  if (!body) throw Error::notFound();
  WipedBytes wiped{std::move(*body)};
  auto state = decode(wiped.bytes);
  // The item is not addressed by identity, so the match has to be checked after decoding.
  CredentialBodies::requireSessionBelongs(state, identity);
  return state;
}

void KeychainDeviceSessionStateStore::rotateNonce(const StoredDeviceIdentity& identity, ByteView expected,
                                                  ByteView replacement) {
  // The nonces are checked before the keyring is read. load then checks that the session belongs
  // to the identity, and the item is rewritten only once the rotated state has been built and
  // encoded.
  CredentialBodies::requireRotationNonces(expected, replacement);
  const auto state = CredentialBodies::rotatedNonce(load(identity), expected, replacement);
  WipedBytes body{encode(state)};
  items_->store(service_, account_, body.bytes);
}

void KeychainDeviceSessionStateStore::clear() { items_->clear(service_, account_); }

void KeychainDeviceSessionStateStore::importPersisted(const StoredDeviceSessionState& state,
                                                      const StoredDeviceIdentity& identity) {
  // Comes before the store, so a state refused here leaves the current item in place.
  CredentialBodies::requireSessionBelongs(state, identity);
  WipedBytes body{encode(state)};
  items_->store(service_, account_, body.bytes);
}

}  // namespace CorvaneRaveded
