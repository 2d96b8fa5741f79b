/*
 * Builds signed device proofs by hand, sends them with a GET to the relay double and checks the
 * status, the recorded refusal and the nonce that comes back. The fixture provisions one device,
 * and its claim helper fills in a sound proof, lets the test alter it and only then signs it. An
 * altered proof therefore still has a valid signature, and its refusal has to come from the check
 * of the altered field. Answers replace the device's nonce, so a proof must be built from the
 * relay's current state right before it is sent.
 */
#include <gtest/gtest.h>

#include <functional>

#include "CorvaneRaveded/AuthDomain.hpp"
#include "CorvaneRaveded/CanonicalCBOR.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "TestSupport/RelayDouble.hpp"
#include "TestSupport/RelayDoubleProofs.hpp"

// The double stands in for the relay in every client test, so its proof checks are tested here:
// a sound proof passes and each single fault is refused.

using namespace CorvaneRaveded;
using TestSupport::RelayDouble;
using TestSupport::RelayDoubleDevice;

namespace {

// The defaults suit a sound proof, but htu, bearer and nonce start empty and must be set before
// signing. The bearer itself never enters the proof, only its SHA-256 hash.
struct ProofFields {
  std::string method = "GET";
  std::string htu;
  std::string bearer;
  Bytes nonce;
  Bytes jti = Bytes(16, 7);
  std::string bearerClass = "ACCESS";
  std::string algorithm = "Ed25519";
};

std::string signProof(const ProofFields& fields, const DeviceAuthKeyPair& key) {
  std::vector<CBOREntry> entries{
      {CBORValue::uint(0), CBORValue::uint(1)},
      {CBORValue::uint(1), CBORValue::text(fields.algorithm)},
      {CBORValue::uint(2), CBORValue::text("DEVICE_AUTH")},
      {CBORValue::uint(3), CBORValue::text(fields.method)},
      {CBORValue::uint(4), CBORValue::text(fields.htu)},
      {CBORValue::uint(5), CBORValue::bytes(WireCrypto::sha256(viewOf(fields.bearer)))},
      {CBORValue::uint(6), CBORValue::bytes(fields.nonce)},
      {CBORValue::uint(7), CBORValue::bytes(fields.jti)},
      {CBORValue::uint(8), CBORValue::uint(1'800'000'000)},
      {CBORValue::uint(9), CBORValue::text(fields.bearerClass)},
  };
  Bytes input(AuthDomain::dpop.begin(), AuthDomain::dpop.end());
  append(input, CanonicalCBOR::encode(CBORValue::map(entries)));
  // The signature covers the domain prefix followed by the encoded map of keys 0 to 9. It joins
  // the map as key 15 afterwards, because it cannot cover itself.
  entries.emplace_back(CBORValue::uint(15), CBORValue::bytes(key.sign(input)));
  return CanonicalBase64::encode(CanonicalCBOR::encode(CBORValue::map(entries)));
}

class RelayDoubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device = relay.provisionDevice(std::string(32, 'a'), std::string(32, 'd'), key.publicKey().raw,
                                   key.publicKey().keyIDHex(KeyPurpose::deviceAuth));
  }

  // The Authorization header takes the device's token and not fields.bearer, so tampering with
  // bearer changes only the hash inside the proof.
  RavededHTTPResponse claim(const std::function<void(ProofFields&)>& tamper, bool withProof = true) {
    ProofFields fields;
    fields.htu = relay.origin() + "/envelopes";
    fields.bearer = device.accessToken;
    // Read again on every call, because the answer to an earlier request has replaced the nonce.
    fields.nonce = relay.device(device.deviceID)->currentNonce;
    fields.jti = WireCrypto::secureRandom(16);
    tamper(fields);
    RavededHTTPRequest request;
    request.method = "GET";
    // The request has a query while the proof's htu leaves it out; the two are meant to differ.
    request.url = relay.origin() + "/envelopes?wait=0";
    request.setHeader("Accept", "application/vnd.corvane.v1+json");
    request.setHeader("Authorization", "Bearer " + device.accessToken);
    if (withProof) request.setHeader("DPoP", signProof(fields, key));
    return relay.makeTransport()->send(request);
  }

  RelayDouble relay;
  DeviceAuthKeyPair key;
  RelayDoubleDevice device;
};

TEST_F(RelayDoubleTest, AcceptsASoundProofAndRotatesTheNonceOnEveryAnswer) {
  const Bytes issued = relay.device(device.deviceID)->currentNonce;
  const auto first = claim([](ProofFields&) {});
  ASSERT_EQ(first.status, 200) << stringOf(first.body);
  EXPECT_EQ(stringOf(first.body), "[]");
  const auto rotated = relay.device(device.deviceID)->currentNonce;
  EXPECT_NE(rotated, issued);
  EXPECT_EQ(first.header("DPoP-Nonce"), CanonicalBase64::encode(rotated));

  // The first answer retired this nonce, so it is stale now. The refusal must still issue a new
  // one, or a client could not recover by retrying.
  const auto refused = claim([&](ProofFields& fields) { fields.nonce = issued; });
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(relay.device(device.deviceID)->currentNonce, rotated);
  EXPECT_EQ(refused.header("DPoP-Nonce"), CanonicalBase64::encode(relay.device(device.deviceID)->currentNonce));
}

TEST_F(RelayDoubleTest, RefusesEachFaultOfAProof) {
  const DeviceAuthKeyPair otherKey;
  struct Case {
    const char* name;
    std::function<void(ProofFields&)> tamper;
    const char* refusal;
  };
  // Each row spoils one field and names the refusal expected for it. The short jti, for example,
  // has 15 bytes where claim uses 16.
  const std::vector<Case> cases{
      {"method", [](ProofFields& f) { f.method = "POST"; }, "DPoP method"},
      {"htu with query", [](ProofFields& f) { f.htu += "?wait=0"; }, "DPoP htu"},
      {"token hash", [](ProofFields& f) { f.bearer += "x"; }, "DPoP access token hash"},
      {"class", [](ProofFields& f) { f.bearerClass = "REFRESH"; }, "DPoP bearer class"},
      {"algorithm", [](ProofFields& f) { f.algorithm = "ES256"; }, "DPoP algorithm"},
      {"stale nonce", [](ProofFields& f) { f.nonce = Bytes(32, 1); }, "DPoP nonce is not the one issued"},
      {"short jti", [](ProofFields& f) { f.jti = Bytes(15, 1); }, "DPoP jti"},
  };
  for (const auto& c : cases) {
    // Emptying the record makes at(0) the request of this case.
    relay.clearRequests();
    EXPECT_EQ(claim(c.tamper).status, 401) << c.name;
    EXPECT_EQ(relay.requests().at(0).refusal, c.refusal) << c.name;
  }

  // Built without claim, which always signs with the provisioned key. Here the fields are sound
  // and only the signing key is wrong.
  relay.clearRequests();
  ProofFields fields;
  fields.htu = relay.origin() + "/envelopes";
  fields.bearer = device.accessToken;
  fields.nonce = relay.device(device.deviceID)->currentNonce;
  RavededHTTPRequest request;
  request.method = "GET";
  request.url = relay.origin() + "/envelopes?wait=0";
  request.setHeader("Authorization", "Bearer " + device.accessToken);
  request.setHeader("DPoP", signProof(fields, otherKey));
  EXPECT_EQ(relay.makeTransport()->send(request).status, 401);
  EXPECT_EQ(relay.requests().at(0).refusal, "DPoP signature does not verify");

  relay.clearRequests();
  EXPECT_EQ(claim([](ProofFields&) {}, false).status, 401);
  EXPECT_EQ(relay.requests().at(0).refusal, "not exactly one DPoP header");
}

TEST_F(RelayDoubleTest, RefusesAJtiUsedBefore) {
  // Both calls fetch a current nonce, so the jti is the only thing repeated. The record holds both
  // requests, hence back() for the second.
  const Bytes jti = WireCrypto::secureRandom(16);
  EXPECT_EQ(claim([&](ProofFields& f) { f.jti = jti; }).status, 200);
  EXPECT_EQ(claim([&](ProofFields& f) { f.jti = jti; }).status, 401);
  EXPECT_EQ(relay.requests().back().refusal, "DPoP jti reused");
}

}  // namespace
