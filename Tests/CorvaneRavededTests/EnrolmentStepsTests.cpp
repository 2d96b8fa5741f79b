/*
 * Checks the order and properties of the enrolment steps, and what a device signs, adopts and
 * stores while it enrols. The fixture joins an endpoint, a client and a device-auth key into one
 * DeviceEnrolment, and a counting wire identity shows whether the wire key was used. For
 * signatures, a test rebuilds the expected message from a label and a CBOR map and has the OpenSSL
 * tool verify it, so a changed field, key number or label makes the check fail. The closing tests
 * follow the session into the client and its store, and the key into an identity store.
 */
#include "CorvaneRaveded/EnrolmentSteps.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "CorvaneRaveded/AuthDomain.hpp"
#include "CorvaneRaveded/CanonicalCBOR.hpp"
#include "CorvaneRaveded/RavededClient.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "CorvaneRaveded/OwnerOnlyFileAuthorityStore.hpp"
#include "OpenSSLSignatureCheck.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "WirePackageFixtures.hpp"

using namespace CorvaneRaveded;

namespace {

using WirePackageFixtures::filled;

// A wire identity that counts its signatures, wrapping a real one.
class CountingWireIdentity final : public WireIdentity {
 public:
  // Fixed key bytes give the same wire keys on each run.
  CountingWireIdentity() : inner_(LocalWireIdentity::fromRawPrivateKeys(filled(32, 0x21), filled(32, 0x42))) {}
  Bytes encryptPublicKey() const override { return inner_.encryptPublicKey(); }
  Bytes signPublicKey() const override { return inner_.signPublicKey(); }
  Bytes signWithWireKey(ByteView message) const override {
    // Counted before the inner call, so an attempt that throws is counted as well.
    ++signatures;
    return inner_.signWithWireKey(message);
  }
  // Mutable because the signing method of the interface is const. A test that expects an early
  // refusal, or a step that leaves the wire key alone, checks that this is still 0.
  mutable int signatures = 0;

 private:
  LocalWireIdentity inner_;
};

// The signed input of a record as the relay rebuilds it: label (with its zero byte), then the
// canonical CBOR of the map, keys given in ascending order.
template <class Label>
Bytes signedInput(const Label& label, std::vector<std::pair<std::uint64_t, CBORValue>> fields) {
  // The fields were taken by value, so their CBOR values can be moved out. As an example, a map
  // with only key 0 and value 1 encodes as the bytes A1 00 01, which then follow the label.
  std::vector<CBOREntry> entries;
  for (auto& [key, value] : fields) entries.emplace_back(CBORValue::uint(key), std::move(value));
  // Works for any label that has a begin and an end, and copies it whole. The caller's label must
  // therefore already hold its closing zero byte.
  Bytes input(std::begin(label), std::end(label));
  append(input, CanonicalCBOR::encode(CBORValue::map(std::move(entries))));
  return input;
}

// Returns void because the fatal and skipping macros of GoogleTest return from the function they
// stand in. With the tool missing, the test is marked as skipped but only this helper ends, so the
// caller's later checks still run.
void expectVerified(ByteView publicKey, ByteView message, ByteView signature) {
  const auto verdict = OpenSSLSignatureCheck::verifyEd25519(publicKey, message, signature);
  if (verdict == OpenSSLSignatureCheck::Verdict::toolMissing) GTEST_SKIP() << "openssl tool missing";
  EXPECT_EQ(verdict, OpenSSLSignatureCheck::Verdict::verified);
}

class DeviceEnrolmentTest : public ::testing::Test {
 protected:
  RavededEndpoint endpoint = RavededEndpoint::fromHost("relay.example");
  std::shared_ptr<RavededClient> client = std::make_shared<RavededClient>(endpoint);
  DeviceAuthKeyPair key = DeviceAuthKeyPair::fromRawPrivateKey(filled(32, 0x07));
  // Has to stay below endpoint, client and key: members are initialised in the order of
  // declaration, and this one is built from all three.
  DeviceEnrolment enrolment{endpoint, client, key};
  CountingWireIdentity wire;

  // Each of these has a fill value of its own, so two fields swapped in a signed message would
  // give different bytes and fail verification.
  Bytes accountID = filled(16, 0xA1);
  Bytes accountSessionID = filled(16, 0xA2);
  Bytes deviceID = filled(16, 0xA3);
  Bytes pairRequestHash = filled(32, 0xB1);
  Bytes bindingHash = filled(32, 0xB2);
  Bytes nonce = filled(32, 0xC1);

  // The expiry is a parameter so that a test can pass a negative one. The proof tuple is filled in
  // here, and a test that needs a ticket without it resets it.
  PairTicket ticket(std::int64_t expiresAt = 1'900'000'000) const {
    PairTicket result;
    result.variant = PairRequestVariant::d003a;
    result.deviceCode = RedactedSecret("DEVICE-CODE-123");
    result.userCode = "ABCD-EFGH";
    result.proof = PairTicket::PairingProofTuple{filled(32, 0xD1), expiresAt};
    return result;
  }

  // Only the key ID the session is bound to varies between callers. Account and device ID match
  // the identity used in the adoption test, and the initial nonce is what that test later looks
  // for in the store.
  DeviceSession session(std::string cnf) const {
    DeviceSession result;
    result.accountID = std::string(32, 'a');
    result.deviceID = std::string(32, 'd');
    result.cnfAuthKeyID = std::move(cnf);
    result.accessToken = RedactedSecret("access");
    result.refreshToken = RedactedSecret("refresh");
    result.initialDPoPNonce = filled(32, 0xE1);
    result.expiresAt = 1'900'000'000;
    return result;
  }
};

TEST(EnrolmentStepTest, TableOfSteps) {
  // One expected step; its place in the table is also its expected position in the canonical
  // order.
  struct Row {
    EnrolmentStep step;
    std::string_view path;
    bool additive;
    bool unauthenticated;
  };
  // Moving a row changes what the test demands, because the row index is compared with position()
  // and with canonicalOrder().
  const std::vector<Row> rows{
      {EnrolmentStep::registerAccount, "accounts/register", false, true},
      {EnrolmentStep::pairRequest, "pair/request", false, false},
      {EnrolmentStep::deviceAuthBinding, "device-auth/bindings", true, false},
      {EnrolmentStep::pairProof, "pair/proof", false, false},
      {EnrolmentStep::deviceAuthPairProof, "device-auth/pair-proofs", true, false},
      {EnrolmentStep::claimChallenge, "device-auth/claim-challenges", true, false},
      {EnrolmentStep::completeVerification, "accounts/verification/complete", false, false},
      {EnrolmentStep::bootstrapAuthorisation, "pair/bootstrap-authorisation", false, false},
      {EnrolmentStep::enrolmentAuthorisation, "device-auth/enrolment-authorisations", true, false},
      {EnrolmentStep::pairClaim, "pair/claim", false, false},
      {EnrolmentStep::deviceSessionChallenge, "device-sessions/challenge", false, false},
      {EnrolmentStep::deviceSession, "device-sessions", false, false},
  };
  // An assertion and not an expectation: the loop indexes canonicalOrder() by row, so a shorter
  // list must end the test here.
  ASSERT_EQ(EnrolmentSteps::canonicalOrder().size(), rows.size());
  EXPECT_EQ(EnrolmentSteps::allCases(), EnrolmentSteps::canonicalOrder());
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const Row& row = rows[index];
    EXPECT_EQ(EnrolmentSteps::canonicalOrder()[index], row.step) << row.path;
    EXPECT_EQ(EnrolmentSteps::position(row.step), static_cast<int>(index)) << row.path;
    // Raw value and lookup are checked in both directions, so the path must lead back to the same
    // step.
    EXPECT_EQ(rawValue(row.step), row.path);
    EXPECT_EQ(fromRawValue<EnrolmentStep>(row.path), row.step);
    EXPECT_EQ(EnrolmentSteps::additiveDeviceAuthSteps().count(row.step) == 1, row.additive) << row.path;
    // Holds the table to its own rule: a step is additive exactly when its path begins with
    // "device-auth/". The path "device-sessions" lacks that prefix and so is not additive.
    EXPECT_EQ(row.additive, row.path.starts_with("device-auth/")) << row.path;
    EXPECT_EQ(EnrolmentSteps::unauthenticatedSteps().count(row.step) == 1, row.unauthenticated) << row.path;
  }
  // The lookup takes the exact path only. It neither trims spaces or slashes nor folds case, and
  // the empty string names no step.
  for (std::string_view text : {"/pair/claim", "pair/claim/", "PAIR/CLAIM", " pair/claim", ""}) {
    EXPECT_EQ(fromRawValue<EnrolmentStep>(text), std::nullopt) << text;
  }
}

TEST_F(DeviceEnrolmentTest, CommitmentCarriesTheWireKeysAndIsNotSigned) {
  // The commitment copies the two public keys from the wire identity, which needs no private key
  // operation; the count of 0 below confirms it.
  const PairRequestCommitment commitment = enrolment.pairRequestCommitment(filled(32, 0x55), wire, "Mac de Ana");
  EXPECT_EQ(commitment.challenge, filled(32, 0x55));
  EXPECT_EQ(commitment.wireEncryptPublicKey, wire.encryptPublicKey());
  EXPECT_EQ(commitment.wireSignPublicKey, wire.signPublicKey());
  EXPECT_EQ(commitment.name, "Mac de Ana");
  // Key generation and suite list are not arguments of the call, so these two lines pin the values
  // it fills in by itself.
  EXPECT_EQ(commitment.keyGeneration, 1u);
  EXPECT_EQ(commitment.wireSuites, std::vector<std::uint64_t>{1});
  EXPECT_EQ(wire.signatures, 0);
  EXPECT_EQ(enrolment.deviceAuthPublicKey(), key.publicKey());
}

TEST_F(DeviceEnrolmentTest, BindingChecksArgumentsBeforeSigning) {
  struct Case {
    Bytes account, hash, bindingNonce;
    AuthControlError::Case expected;
  };
  // Lengths one byte off show the exact sizes: 16 for the account, 32 for hash and nonce. The
  // second row has both hash and nonce at 31 bytes and expects malformedHash, which fixes the hash
  // check ahead of the nonce check.
  for (const Case& c : std::vector<Case>{
           {filled(15, 1), pairRequestHash, nonce, AuthControlError::Case::malformedIdentifier},
           {accountID, filled(31, 1), filled(31, 1), AuthControlError::Case::malformedHash},
           {accountID, pairRequestHash, filled(33, 1), AuthControlError::Case::malformedNonce},
       }) {
    try {
      enrolment.publishBinding(c.account, c.hash, c.bindingNonce, 1'700'000'000, wire);
      // Records the failure without leaving the function, so the remaining rows are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const AuthControlError& error) {
      EXPECT_EQ(error.kind(), c.expected);
    }
  }
  EXPECT_EQ(wire.signatures, 0);
}

TEST_F(DeviceEnrolmentTest, BindingIsSignedByBothKeysOverTheSameInput) {
  const DeviceAuthBinding binding = enrolment.publishBinding(accountID, pairRequestHash, nonce, 1'700'000'000, wire);
  // Built from the raw inputs and not from the returned binding, so an error in the binding's own
  // encoding cannot hide. Key 3 holds the raw device-auth public key, which ties that key to the
  // account and the pair request.
  const Bytes input = signedInput(AuthDomain::binding, {{0, CBORValue::uint(1)},
                                                        {1, CBORValue::bytes(accountID)},
                                                        {2, CBORValue::bytes(pairRequestHash)},
                                                        {3, CBORValue::bytes(key.publicKey().raw)},
                                                        {4, CBORValue::bytes(nonce)},
                                                        {5, CBORValue::uint(1'700'000'000)}});
  expectVerified(wire.signPublicKey(), input, binding.wireSignature());
  expectVerified(key.publicKey().raw, input, binding.authSignature());
  // One wire signature per binding; the other signature comes from the device-auth key, which the
  // counter does not see.
  EXPECT_EQ(wire.signatures, 1);

  // The relay's hash is compared without regard to case; a different one is refused with its text.
  std::string upper = binding.bindingHashHex();
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_NO_THROW(enrolment.verifyServerBindingHash(upper, binding));
  // The leading AB is in upper case on purpose: the error must hold the text as received, and a
  // lower-cased copy would not equal it below.
  const std::string other = "AB" + binding.bindingHashHex().substr(2);
  try {
    enrolment.verifyServerBindingHash(other, binding);
    ADD_FAILURE() << "accepted";
  } catch (const EnrolmentError& error) {
    EXPECT_EQ(error, EnrolmentError::bindingHashMismatch(other, binding.bindingHashHex()));
    EXPECT_EQ(error.server(), other);
  }
}

TEST_F(DeviceEnrolmentTest, PairProofsNeedTheProofTuple) {
  PairTicket withoutTuple = ticket();
  // The rest of the ticket stays valid, so the missing tuple is the only reason left for a
  // refusal.
  withoutTuple.proof.reset();
  // EXPECT_THROW checks the type alone. The inner catch compares the exact error and then rethrows
  // it, so that the outer check still sees an exception.
  EXPECT_THROW(
      {
        try {
          enrolment.wirePairProof(withoutTuple, pairRequestHash, wire);
        } catch (const EnrolmentError& error) {
          EXPECT_EQ(error, EnrolmentError::pairingTupleUnavailable());
          throw;
        }
      },
      EnrolmentError);
  EXPECT_THROW(
      {
        try {
          enrolment.pairProof(accountID, withoutTuple, pairRequestHash, bindingHash);
        } catch (const EnrolmentError& error) {
          EXPECT_EQ(error, EnrolmentError::pairingTupleUnavailable());
          throw;
        }
      },
      EnrolmentError);
  // The wire proof was refused before it reached the key, so no signature exists over an
  // incomplete message.
  EXPECT_EQ(wire.signatures, 0);
}

TEST_F(DeviceEnrolmentTest, LegacyWirePairProofVerifiesUnderTheWireKeyOnly) {
  const Bytes signature = enrolment.wirePairProof(ticket(), pairRequestHash, wire);
  // This proof signs the device code as a SHA-256 digest over a label, a zero byte and the code,
  // where the device-auth proof signs the code as text.
  Bytes codeInput = bytesOf("CORVANE-DEVICE-CODE-V1");
  codeInput.push_back(0);
  append(codeInput, viewOf("DEVICE-CODE-123"));
  Bytes label = bytesOf("CORVANE-PAIR-V1");
  label.push_back(0);
  // Three fields starting at key 0 with the tuple's 32 bytes; unlike the other signed maps here,
  // this one has no version number at key 0.
  const Bytes input = signedInput(label, {{0, CBORValue::bytes(filled(32, 0xD1))},
                                          {1, CBORValue::bytes(WireCrypto::sha256(codeInput))},
                                          {2, CBORValue::bytes(pairRequestHash)}});
  expectVerified(wire.signPublicKey(), input, signature);
  // The same message and signature must fail under the device-auth key, which shows that the wire
  // key and not that one made the signature.
  EXPECT_EQ(OpenSSLSignatureCheck::verifyEd25519(key.publicKey().raw, input, signature),
            OpenSSLSignatureCheck::Verdict::refused);
}

TEST_F(DeviceEnrolmentTest, DeviceAuthPairProofSignsANegativeExpiryAsZero) {
  // The ticket expires at -1. An unsigned CBOR integer cannot hold that, so key 6 of the expected
  // map is 0, where a plain cast to unsigned would have signed a huge number.
  const PairAuthProof proof = enrolment.pairProof(accountID, ticket(-1), pairRequestHash, bindingHash);
  const Bytes input = signedInput(AuthDomain::pairProof, {{0, CBORValue::uint(1)},
                                                          {1, CBORValue::bytes(accountID)},
                                                          {2, CBORValue::text("DEVICE-CODE-123")},
                                                          {3, CBORValue::bytes(pairRequestHash)},
                                                          {4, CBORValue::bytes(bindingHash)},
                                                          {5, CBORValue::bytes(filled(32, 0xD1))},
                                                          {6, CBORValue::uint(0)}});
  expectVerified(key.publicKey().raw, input, proof.signature);
  // No wire identity is passed to pairProof; the device-auth key alone signs this step.
  EXPECT_EQ(wire.signatures, 0);
}

TEST_F(DeviceEnrolmentTest, ClaimSignsTheAuthorisationHashAndIssueTime) {
  EnrolmentAuthorisation authorisation;
  // Set as hex text, while key 7 of the expected map holds the 32 raw bytes. The claim therefore
  // has to decode the hash before signing it.
  authorisation.authorisationHash = Hex::encode(filled(32, 0xF1));
  authorisation.issuedAt = 1'700'000'123;
  const Bytes claimNonce = filled(32, 0xC2);
  const DeviceAuthClaim claim = enrolment.claim(accountID, accountSessionID, "DEVICE-CODE-123", pairRequestHash,
                                                bindingHash, claimNonce, authorisation);
  // The issue time at key 8 comes from the authorisation and not from a clock, so the claim can be
  // rebuilt from values both sides already have.
  const Bytes input = signedInput(AuthDomain::claim, {{0, CBORValue::uint(1)},
                                                      {1, CBORValue::bytes(accountID)},
                                                      {2, CBORValue::bytes(accountSessionID)},
                                                      {3, CBORValue::text("DEVICE-CODE-123")},
                                                      {4, CBORValue::bytes(pairRequestHash)},
                                                      {5, CBORValue::bytes(bindingHash)},
                                                      {6, CBORValue::bytes(claimNonce)},
                                                      {7, CBORValue::bytes(filled(32, 0xF1))},
                                                      {8, CBORValue::uint(1'700'000'123)}});
  expectVerified(key.publicKey().raw, input, claim.signature);
}

TEST_F(DeviceEnrolmentTest, SessionProofNamesTheDeviceAuthKeyByItsId) {
  // The -3 is signed as 0 at key 5, while 1'700'000'300 goes unchanged into key 6.
  DeviceSessionChallenge challenge{"challenge-1", filled(32, 0x99), -3, 1'700'000'300};
  const DeviceSessionProof proof = enrolment.sessionProof(accountSessionID, deviceID, challenge);
  // Rebuilds the key ID by hand: SHA-256 over the label, a zero byte, a byte of value 3 and the
  // raw public key.
  Bytes idInput = bytesOf("CORVANE-KEY-ID-V1");
  idInput.push_back(0);
  idInput.push_back(3);
  append(idInput, key.publicKey().raw);
  const Bytes digest = WireCrypto::sha256(idInput);
  // Only the first 16 of the 32 digest bytes form the key ID; with the full digest the signature
  // would not verify.
  const Bytes keyID(digest.begin(), digest.begin() + 16);
  const Bytes input = signedInput(AuthDomain::session, {{0, CBORValue::uint(1)},
                                                        {1, CBORValue::bytes(accountSessionID)},
                                                        {2, CBORValue::bytes(deviceID)},
                                                        {3, CBORValue::bytes(keyID)},
                                                        {4, CBORValue::bytes(filled(32, 0x99))},
                                                        {5, CBORValue::uint(0)},
                                                        {6, CBORValue::uint(1'700'000'300)}});
  expectVerified(key.publicKey().raw, input, proof.signature);
}

TEST_F(DeviceEnrolmentTest, AdoptionPairsTheSessionWithTheKeyFirst) {
  // The hex form of the key ID, which adopt compares with the one named in the session before it
  // hands anything to the client.
  const std::string keyID = key.publicKey().keyIDHex(KeyPurpose::deviceAuth);

  // Bound to another key: refused before the client is reached.
  EXPECT_THROW(enrolment.adopt(session(std::string(32, '0')), std::nullopt, nullptr), RavededError);
  EXPECT_FALSE(client->isEnrolled());

  // Identity without a store: the client refuses and holds no authority.
  const StoredDeviceIdentity identity{std::string(32, 'a'), std::string(32, 'd'), endpoint.host()};
  // The key matches this time, so the refusal comes from the missing store: an identity without a
  // store to write to is an incomplete pair.
  try {
    enrolment.adopt(session(keyID), identity, nullptr);
    ADD_FAILURE() << "accepted";
  } catch (const RavededError& error) {
    EXPECT_EQ(error.kind(), RavededError::Case::invalidRequest);
    EXPECT_EQ(error.text(), "incomplete session persistence");
  }
  EXPECT_FALSE(client->isEnrolled());

  // The relay may write the key id in upper case.
  std::string upper = keyID;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto store = std::make_shared<InMemoryDeviceSessionStateStore>();
  // With key, identity and store all in place the session is accepted, and the client counts as
  // enrolled from here on.
  enrolment.adopt(session(upper), identity, store);
  EXPECT_TRUE(client->isEnrolled());
  // Asserted because the next line dereferences the optional.
  ASSERT_TRUE(store->stored().has_value());
  // The initial nonce of the session becomes the stored current nonce, the one a first rotation
  // would have to name as expected.
  EXPECT_EQ(store->stored()->currentDPoPNonce, filled(32, 0xE1));
}

TEST_F(DeviceEnrolmentTest, PersistWritesTheDeviceAuthKeyThroughTheStore) {
  // Declared before the store so that the directory is still there for as long as the store
  // exists.
  CorvaneTesting::TemporaryDirectory directory{"corvane-enrolment"};
  OwnerOnlyFileDeviceIdentityStore store(directory.path());
  const StoredDeviceIdentity identity{std::string(32, 'a'), std::string(32, 'd'), endpoint.host()};
  enrolment.persist(identity, store);
  const LoadedDeviceIdentity loaded = store.load();
  EXPECT_EQ(loaded.identity, identity);
  // Loading gives back a key pair, and its public half must equal that of the key the enrolment
  // was built with.
  EXPECT_EQ(loaded.key.publicKey(), enrolment.deviceAuthPublicKey());

  // The store's refusal passes through unchanged.
  struct RefusingStore final : DeviceIdentityStoring {
    void save(const StoredDeviceIdentity&, const DeviceAuthKeyPair&) override {
      throw DeviceIdentityStoreError::keychain(-25299);
    }
    LoadedDeviceIdentity load() override { throw DeviceIdentityStoreError::notFound(); }
    void clear() override {}
  } refusing;
  try {
    enrolment.persist(identity, refusing);
    ADD_FAILURE() << "accepted";
  } catch (const DeviceIdentityStoreError& error) {
    // Compares the number as well as the case, so wrapping the error or replacing its code in
    // persist would fail here.
    EXPECT_EQ(error, DeviceIdentityStoreError::keychain(-25299));
  }
}

}  // namespace
