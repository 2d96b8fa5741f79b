/*
 * Walks a client from a new account to a device session and a published wire identity. Registering
 * or logging in opens an account session; with it the client opens a pairing, kept in
 * state.pairings under its device code, and later steps add to that entry: binding, pair proofs,
 * claim nonce, grant, authorisation. The claim turns the pairing into an entry of
 * state.enrolledDevices, whose device-auth key then answers a session challenge, and the resulting
 * device session may publish identities. Signatures are verified over records rebuilt here, so the
 * client must encode the same fields under the same keys and label.
 */
#include <algorithm>
#include <charconv>

#include "CorvaneRaveded/AuthControls.hpp"
#include "CorvaneRaveded/AuthDomain.hpp"
#include "CorvaneRaveded/CanonicalCBOR.hpp"
#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/EnrolmentSteps.hpp"
#include "CorvaneRaveded/SealedPackage.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "CorvaneRaveded/WireIdentityRecord.hpp"
#include "TestSupport/RelayDouble.hpp"
#include "TestSupport/RelayDoubleHandlers.hpp"

namespace TestSupport {

using CorvaneRaveded::Bytes;
using CorvaneRaveded::ByteView;
using CorvaneRaveded::CBOREntry;
using CorvaneRaveded::CBORValue;
using CorvaneRaveded::JSONValue;
using namespace RelayDoubleHandlers;
namespace Hex = CorvaneRaveded::Hex;
namespace Base64 = CorvaneRaveded::CanonicalBase64;

namespace {

using Object = JSONValue::Object;


// The body as an object with exactly these members, or nothing.
std::optional<Object> exactBody(const RelayDoubleRequest& request, std::vector<std::string> members) {
  // Equal size plus the presence of each name proves the sets are the same, provided the list
  // passed in has no duplicates. With {"device_code", "verifier"}, a body of three members fails
  // on size and a misspelt name fails on count. Callers may then use at() on the listed names
  // without a throw.
  auto body = bodyObject(request);
  if (!body || body->size() != members.size()) return std::nullopt;
  for (const auto& name : members) {
    if (body->count(name) == 0) return std::nullopt;
  }
  return body;
}

// The member must be known to exist, since at() throws otherwise: callers come through exactBody
// or test count first. A value that is not an integer compares unequal to 1 and gives false.
bool isVersionOne(const Object& body) { return body.at("contract_version").int64Value() == 1; }

// The size is that of the decoded bytes, not of the text. Bad Base64 and a wrong length give the
// same empty result, so callers need one test before they use a key, nonce or signature.
std::optional<Bytes> base64Member(const Object& body, const std::string& name, std::size_t size) {
  auto bytes = Base64::decode(member(body, name));
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

// Unpadded Base64url, as the pairing challenge and verifier are written.
std::optional<Bytes> base64URLDecode(const std::string& text) {
  // Characters of the standard alphabet and padding are refused, so just one spelling of a value
  // gets through. The else chain looks at each original character once, which is why a '-' turned
  // into '+' is not refused afterwards.
  std::string standard = text;
  for (char& c : standard) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return std::nullopt;
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  // The text is now padded to a multiple of four: "-_8" has become "+/8=", which decodes to the
  // bytes FB FF. A 43-character challenge gets one '=' and yields 32 bytes.
  return Base64::decode(standard);
}

// The reverse of base64URLDecode: FB FF becomes "+/8=" and then "-_8". A SHA-256 hash of 32 bytes
// gives 44 characters with one '=', so 43 remain, the length the pairing request demands of its
// challenge.
std::string base64URLEncode(ByteView bytes) {
  std::string text = Base64::encode(bytes);
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  text.erase(std::remove(text.begin(), text.end(), '='), text.end());
  return text;
}

// The bytes to sign or hash are the label followed directly by the record's canonical CBOR. The
// label ties a signature to one step, so that it does not verify as the proof of another step with
// a different label.
template <std::size_t N>
Bytes labelled(const std::array<std::uint8_t, N>& label, const CBORValue& record) {
  Bytes input(label.begin(), label.end());
  CorvaneRaveded::append(input, CorvaneRaveded::CanonicalCBOR::encode(record));
  return input;
}

// Signed records are maps with small integer keys. The key numbers are part of the signed bytes,
// so renumbering an entry makes the client's signatures fail.
CBOREntry entry(std::uint64_t key, CBORValue value) { return CBOREntry(CBORValue::uint(key), std::move(value)); }

// The state is needed only for its clock. The expiry is worked out when the answer is written:
// with now at 1000 the client reads 1900.
std::string accountSessionJSON(RelayDoubleState& state, const RelayDoubleAccount& session) {
  return CorvaneRaveded::StrictJSON::write(JSONValue::object({
      {"access_token", JSONValue::string(session.accessToken)},
      {"account_id", JSONValue::string(session.accountID)},
      {"account_session_id", JSONValue::string(session.accountSessionID)},
      {"contract_version", JSONValue::integer(1)},
      {"expires_at", JSONValue::integer(state.now + 900)},
      {"scope", JSONValue::string("PAIRING_ONLY")},
  }));
}

// Sessions are stored by session id, not by account, so a second login adds a session and leaves
// the first one in place.
RelayDoubleAccount openSession(RelayDoubleState& state, const std::string& accountID) {
  RelayDoubleAccount session{accountID, relayDoubleRandomHex(16), relayDoubleRandomToken()};
  state.accounts[session.accountSessionID] = session;
  return session;
}

// The pairing of the device code, when it belongs to the calling account session's account.
RelayDoublePairing* pairingOf(RelayDoubleCall& call, const std::string& deviceCode) {
  // An unknown code and a code of another account both give null, so a caller cannot tell them
  // apart. The test is on the account, not on the session, so another session of the same account
  // may carry on with the pairing. The pointer leads into state.pairings, and changes made through
  // it are kept.
  auto found = call.state.pairings.find(deviceCode);
  if (found == call.state.pairings.end() || found->second.accountID != call.account->accountID) return nullptr;
  return &found->second;
}

// The pairing must already hold grantID and grantRecord. The nonce and both times are made for
// this answer and not stored, so two calls for one grant would differ in them.
std::string grantJSON(RelayDoubleState& state, const RelayDoublePairing& pairing) {
  return CorvaneRaveded::StrictJSON::write(JSONValue::object({
      {"account_id", JSONValue::string(pairing.accountID)},
      {"account_session_id", JSONValue::string(pairing.accountSessionID)},
      {"contract_version", JSONValue::integer(1)},
      {"device_auth_binding_hash", JSONValue::string(Hex::encode(pairing.bindingHash))},
      {"expires_at", JSONValue::integer(state.now + 300)},
      {"grant_id", JSONValue::string(pairing.grantID)},
      {"grant_record", JSONValue::string(pairing.grantRecord)},
      {"issued_at", JSONValue::integer(state.now)},
      {"nonce", JSONValue::string(relayDoubleRandomHex(16))},
      {"pair_request_hash", JSONValue::string(Hex::encode(pairing.pairRequestHash))},
  }));
}

// A strong verification grant for the pairing named by the two hashes, once its pair proofs are in.
RelayDoubleAnswer issueGrant(RelayDoubleCall& call, const Object& body) {
  // Both callers have run exactBody with these names, so the version member is present. A wrong
  // version or a session id other than the caller's own is refused before a pairing is looked for.
  if (!isVersionOne(body) || member(body, "account_session_id") != call.account->accountSessionID) return refused();
  // Pairings are keyed by device code, but the request names its pairing by hashes alone, hence
  // the search through them all. Another account's pairing is passed over and ends in the 404
  // below.
  for (auto& [code, pairing] : call.state.pairings) {
    if (pairing.accountID != call.account->accountID ||
        Hex::encode(pairing.pairRequestHash) != member(body, "pair_request_hash") ||
        Hex::encode(pairing.bindingHash) != member(body, "device_auth_binding_hash")) {
      continue;
    }
    // A pairing that matches but still lacks its device-auth pair proof is a conflict, which tells
    // a step taken too early from a pairing that does not exist.
    if (!pairing.deviceAuthPairProof) return conflict();
    // The pairing now belongs to the session that asked for the grant, and the authorisation step
    // demands that same session. A second grant overwrites the id and record, so the earlier grant
    // record no longer finds the pairing.
    pairing.accountSessionID = call.account->accountSessionID;
    pairing.grantID = relayDoubleRandomHex(16);
    pairing.grantRecord = Base64::encode(relayDoubleRandomBytes(48));
    return RelayDoubleAnswer::json(200, grantJSON(call.state, pairing));
  }
  return RelayDoubleAnswer::error(404, "NOT_FOUND");
}

// The device id and device-auth key of a device of the calling account: one a pairing claim made,
// or one provisioned with a session.
std::optional<std::pair<std::string, Bytes>> deviceOfAccount(RelayDoubleCall& call, const std::string& deviceID) {
  // The pair carries the account id first, which POST /device-sessions stores as the session's
  // account, and the device-auth key second. Claimed devices are looked up before provisioned
  // ones, and an entry found there decides: if it belongs to another account, state.devices is not
  // tried.
  if (auto found = call.state.enrolledDevices.find(deviceID); found != call.state.enrolledDevices.end()) {
    if (found->second.accountID != call.account->accountID) return std::nullopt;
    return std::make_pair(found->second.accountID, found->second.deviceAuthPublicKey);
  }
  if (auto found = call.state.devices.find(deviceID); found != call.state.devices.end()) {
    if (found->second.accountID != call.account->accountID) return std::nullopt;
    return std::make_pair(found->second.accountID, found->second.deviceAuthPublicKey);
  }
  return std::nullopt;
}

// Both routes end in openSession, and its access token is what the account routes of the later
// steps ask for.
void registerAccountRoutes(RelayDouble& relay) {
  // Neither account-creating call carries a bearer.
  relay.addRoute("POST", "/accounts/register", RelayDoubleAuth::none, [](RelayDoubleCall& call) {
    auto body = exactBody(call.request, {"contract_version", "email", "legal_consent_version", "password"});
    // The route itself checks no credentials, so the handler has to turn away a request that
    // carries an Authorization header.
    if (!body || !isVersionOne(*body) || call.request.header("Authorization")) return invalid();
    const std::string email = member(*body, "email");
    if (email.empty() || member(*body, "password").empty()) return invalid();
    if (call.state.registeredAccounts.count(email) != 0) return conflict();
    // The verification token made here is not part of the answer, yet
    // /accounts/verification/complete asks for it.
    RelayDoubleRegisteredAccount account{email, member(*body, "password"), relayDoubleRandomHex(16),
                                         member(*body, "legal_consent_version"), relayDoubleRandomToken()};
    call.state.registeredAccounts[email] = account;
    return RelayDoubleAnswer::json(201, accountSessionJSON(call.state, openSession(call.state, account.accountID)));
  });

  relay.addRoute("POST", "/account-sessions", RelayDoubleAuth::none, [](RelayDoubleCall& call) {
    // exactBody does not fit here because verified_factor is optional. The version is therefore
    // tested for presence by hand, and the loop below refuses a member with an unlisted name.
    auto body = bodyObject(call.request);
    if (!body || !body->count("contract_version") || !isVersionOne(*body) || call.request.header("Authorization")) {
      return invalid();
    }
    for (const auto& [name, value] : *body) {
      if (name != "contract_version" && name != "email" && name != "password" && name != "verified_factor") {
        return invalid();
      }
    }
    auto account = call.state.registeredAccounts.find(member(*body, "email"));
    // An unknown email and a wrong password give the same 401. The end() test has to come first,
    // since the password is read through the iterator.
    if (account == call.state.registeredAccounts.end() || account->second.password != member(*body, "password")) {
      return RelayDoubleAnswer::error(401, "NOT_AUTHORISED");
    }
    return RelayDoubleAnswer::json(200,
                                   accountSessionJSON(call.state, openSession(call.state, account->second.accountID)));
  });
}

// These routes fill one pairing in a fixed order: request, binding, wire proof, device-auth proof,
// claim challenge. From the wire proof on, conflict() answers a step whose predecessor has not
// been done.
void registerPairingRoutes(RelayDouble& relay) {
  // The pairing request commits to the wire keys, the name and the S256 challenge of the verifier.
  relay.addRoute("POST", "/pair/request", RelayDoubleAuth::account, [](RelayDoubleCall& call) {
    auto body = exactBody(call.request,
                          {"challenge", "key_generation", "name", "public_key", "sign_public_key", "wire_suites"});
    if (!body) return invalid();
    // The challenge is needed in two forms: its decoded bytes go into the pair request hash, and
    // its text is stored because /pair/claim compares text.
    const std::string challengeText = member(*body, "challenge");
    const auto challenge = base64URLDecode(challengeText);
    const auto encryptKey = base64Member(*body, "public_key", 32);
    const auto signKey = base64Member(*body, "sign_public_key", 32);
    const auto* suites = body->at("wire_suites").arrayValue();
    // 43 characters is the unpadded length of 32 bytes. Key generation 1 and the suite list [1]
    // are the sole values accepted, which is what allows the commitment below to write them as
    // constants.
    if (challengeText.size() != 43 || !challenge || challenge->size() != 32 || !encryptKey || !signKey ||
        body->at("key_generation").int64Value() != 1 || suites == nullptr || suites->size() != 1 ||
        (*suites)[0].int64Value() != 1 || member(*body, "name").empty()) {
      return invalid();
    }
    RelayDoublePairing pairing;
    pairing.accountID = call.account->accountID;
    pairing.accountSessionID = call.account->accountSessionID;
    pairing.deviceCode = "dc-" + relayDoubleRandomToken();
    // Four random bytes give eight hex digits, split in the middle: "1a2b3c4d" is shown as
    // "1A2B-3C4D".
    std::string userCode = relayDoubleRandomHex(4);
    std::transform(userCode.begin(), userCode.end(), userCode.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    pairing.userCode = userCode.substr(0, 4) + "-" + userCode.substr(4);
    pairing.challenge = challengeText;
    pairing.name = member(*body, "name");
    pairing.encryptPublicKey = *encryptKey;
    pairing.signPublicKey = *signKey;
    pairing.pairingNonce = relayDoubleRandomBytes(32);
    // The expiry is stored and not worked out again later, because the device-auth pair proof
    // signs this exact number.
    pairing.pairingExpiresAt = call.state.now + 600;
    // The answer does not contain this hash. The client has to compute it from the same fields and
    // send it with the binding, where a difference is refused.
    pairing.pairRequestHash =
        CorvaneRaveded::PairRequestCommitment{*challenge, *encryptKey, *signKey, pairing.name, 1, {1}}.hash();
    call.state.pairings[pairing.deviceCode] = pairing;
    return RelayDoubleAnswer::json(200,
                                   CorvaneRaveded::StrictJSON::write(JSONValue::object({
                                       {"device_code", JSONValue::string(pairing.deviceCode)},
                                       {"pairing_expires_at", JSONValue::integer(pairing.pairingExpiresAt)},
                                       {"pairing_nonce", JSONValue::string(Base64::encode(pairing.pairingNonce))},
                                       {"proof_required", JSONValue::boolean(true)},
                                       {"user_code", JSONValue::string(pairing.userCode)},
                                   })),
                                   legacyType);
  });

  // The binding must name this account and pairing, carry both signatures over the labelled record
  // (the pairing's wire signing key and the device-auth key it introduces); its hash is answered.
  relay.addRoute("POST", "/device-auth/bindings", RelayDoubleAuth::account, [](RelayDoubleCall& call) {
    auto body = exactBody(call.request, {"binding", "contract_version", "device_code", "pair_request_hash"});
    if (!body || !isVersionOne(*body)) return invalid();
    RelayDoublePairing* pairing = pairingOf(call, member(*body, "device_code"));
    if (pairing == nullptr) return RelayDoubleAnswer::error(404, "NOT_FOUND");
    const auto* binding = body->at("binding").objectValue();
    // Eight is the number of members read from the binding below, the pair request hash and
    // version included, so an additional one makes the request invalid.
    if (binding == nullptr || binding->size() != 8) return invalid();
    const auto accountID = Hex::decode(member(*binding, "account_id"));
    const auto publicKey = base64Member(*binding, "device_auth_public_key", 32);
    const auto nonce = base64Member(*binding, "nonce", 32);
    const auto wireSignature = base64Member(*binding, "wire_sign_signature", 64);
    const auto authSignature = base64Member(*binding, "device_auth_signature", 64);
    // -1 stands for a time that is absent or not an integer. It fails the test below together with
    // real negative values, so the later cast to unsigned cannot change the number.
    std::int64_t issuedAt = -1;
    if (binding->count("issued_at") != 0) issuedAt = binding->at("issued_at").int64Value().value_or(-1);
    if (!accountID || !publicKey || !nonce || !wireSignature || !authSignature || issuedAt < 0 ||
        binding->at("contract_version").int64Value() != 1) {
      return invalid();
    }
    // The hash arrives twice, beside the binding and inside it, and both copies must match the
    // stored one. The account id is decoded and encoded again, so it is compared in the form the
    // state uses.
    const std::string pairHash = Hex::encode(pairing->pairRequestHash);
    if (member(*body, "pair_request_hash") != pairHash || member(*binding, "pair_request_hash") != pairHash ||
        Hex::encode(*accountID) != call.account->accountID) {
      return refused();
    }
    // Entries 0 to 5 are what both signatures cover. The signatures themselves cannot be among
    // them and are added once they have been verified.
    std::vector<CBOREntry> entries{entry(0, CBORValue::uint(1)),           entry(1, CBORValue::bytes(*accountID)),
                                   entry(2, CBORValue::bytes(pairing->pairRequestHash)), entry(3, CBORValue::bytes(*publicKey)),
                                   entry(4, CBORValue::bytes(*nonce)),      entry(5, CBORValue::uint(static_cast<std::uint64_t>(issuedAt)))};
    // One input serves both checks. The wire key comes from the pairing request, and the
    // device-auth key from the binding itself, so its signature shows that the client holds the
    // private key it is introducing. entries is passed as a copy here because it is extended
    // below.
    const Bytes input = labelled(CorvaneRaveded::AuthDomain::binding, CBORValue::map(entries));
    if (!CorvaneRaveded::WireCrypto::verify(*wireSignature, input, pairing->signPublicKey) ||
        !CorvaneRaveded::WireCrypto::verify(*authSignature, input, *publicKey)) {
      return refused();
    }
    // The binding hash covers the signatures as well, under keys 14 and 15 and with a label of its
    // own. It therefore differs from a hash of the signed input, and a client that leaves them out
    // gets another value.
    entries.push_back(entry(14, CBORValue::bytes(*wireSignature)));
    entries.push_back(entry(15, CBORValue::bytes(*authSignature)));
    // The key and hash are stored only after both signatures have passed, so a refused binding
    // leaves the pairing as it was. The later device-auth proofs are verified with this key.
    pairing->deviceAuthPublicKey = *publicKey;
    pairing->bindingHash = CorvaneRaveded::WireCrypto::sha256(
        labelled(CorvaneRaveded::AuthDomain::bindingHash, CBORValue::map(std::move(entries))));
    return RelayDoubleAnswer::json(200, CorvaneRaveded::StrictJSON::write(JSONValue::object({
                                            {"contract_version", JSONValue::integer(1)},
                                            {"device_auth_binding_hash", JSONValue::string(Hex::encode(pairing->bindingHash))},
                                            {"expires_at", JSONValue::integer(call.state.now + 600)},
                                        })));
  });

  // The wire pair proof: the pairing's wire signing key over the pairing nonce, the hash of the
  // device code and the pair request hash.
  relay.addRoute("POST", "/pair/proof", RelayDoubleAuth::account, [](RelayDoubleCall& call) {
    auto body = exactBody(call.request, {"device_code", "pair_signature"});
    if (!body) return invalid();
    RelayDoublePairing* pairing = pairingOf(call, member(*body, "device_code"));
    const auto signature = base64Member(*body, "pair_signature", 64);
    if (pairing == nullptr || !signature) return invalid();
    // An empty binding hash means that no binding has been accepted yet, so the proof has come too
    // early.
    if (pairing->bindingHash.empty()) return conflict();
    // The wire proof signs a hash of the device code, made under the wireDeviceCode label. The
    // bootstrap authorisation hashes the same code under deviceCodeHash, so the two must not be
    // exchanged.
    Bytes codeInput(CorvaneRaveded::AuthDomain::wireDeviceCode.begin(), CorvaneRaveded::AuthDomain::wireDeviceCode.end());
    CorvaneRaveded::append(codeInput, CorvaneRaveded::viewOf(pairing->deviceCode));
    const CBORValue record = CBORValue::map({entry(0, CBORValue::bytes(pairing->pairingNonce)),
                                             entry(1, CBORValue::bytes(CorvaneRaveded::WireCrypto::sha256(codeInput))),
                                             entry(2, CBORValue::bytes(pairing->pairRequestHash))});
    // The layout is the same as in labelled(), label and then CBOR; it is put together by hand
    // because this label comes from a function as Bytes and not as an array.
    Bytes input = CorvaneRaveded::DeviceEnrolment::wirePairLabel();
    CorvaneRaveded::append(input, CorvaneRaveded::CanonicalCBOR::encode(record));
    if (!CorvaneRaveded::WireCrypto::verify(*signature, input, pairing->signPublicKey)) return refused();
    pairing->wirePairProof = true;
    return RelayDoubleAnswer::json(200, operationResult(call.state, "COMPLETED"), legacyType);
  });

  // The device-auth pair proof, only after the wire proof.
  relay.addRoute("POST", "/device-auth/pair-proofs", RelayDoubleAuth::account, [](RelayDoubleCall& call) {
    auto body = exactBody(call.request,
                          {"contract_version", "device_auth_binding_hash", "device_auth_pair_signature", "device_code"});
    if (!body || !isVersionOne(*body)) return invalid();
    RelayDoublePairing* pairing = pairingOf(call, member(*body, "device_code"));
    const auto signature = base64Member(*body, "device_auth_pair_signature", 64);
    if (pairing == nullptr || !signature) return invalid();
    // The order wire proof, then device-auth proof is enforced here. The hash must be that of the
    // stored binding, so a proof that names a replaced binding is a conflict too.
    if (!pairing->wirePairProof || member(*body, "device_auth_binding_hash") != Hex::encode(pairing->bindingHash)) {
      return conflict();
    }
    // Unlike the wire proof, this record holds the device code as text and also signs the account
    // and the pairing's expiry. The account id decodes without a check because the binding step
    // has already matched it against encoded hex.
    const CBORValue record = CBORValue::map({
        entry(0, CBORValue::uint(1)),
        entry(1, CBORValue::bytes(*Hex::decode(pairing->accountID))),
        entry(2, CBORValue::text(pairing->deviceCode)),
        entry(3, CBORValue::bytes(pairing->pairRequestHash)),
        entry(4, CBORValue::bytes(pairing->bindingHash)),
        entry(5, CBORValue::bytes(pairing->pairingNonce)),
        entry(6, CBORValue::uint(static_cast<std::uint64_t>(pairing->pairingExpiresAt))),
    });
    if (!CorvaneRaveded::WireCrypto::verify(*signature, labelled(CorvaneRaveded::AuthDomain::pairProof, record),
                                            pairing->deviceAuthPublicKey)) {
      return refused();
    }
    pairing->deviceAuthPairProof = true;
    return RelayDoubleAnswer::noContent(204);
  });

  relay.addRoute("POST", "/device-auth/claim-challenges", RelayDoubleAuth::account, [](RelayDoubleCall& call) {
    auto body = exactBody(call.request, {"contract_version", "device_auth_binding_hash", "device_code"});
    if (!body || !isVersionOne(*body)) return invalid();
    RelayDoublePairing* pairing = pairingOf(call, member(*body, "device_code"));
    if (pairing == nullptr) return invalid();
    if (!pairing->deviceAuthPairProof || member(*body, "device_auth_binding_hash") != Hex::encode(pairing->bindingHash)) {
      return conflict();
    }
    // A new call replaces the nonce, so a claim signature made over an earlier one is refused at
    // the enrolment step.
    pairing->claimNonce = relayDoubleRandomBytes(32);
    return RelayDoubleAnswer::json(200, CorvaneRaveded::StrictJSON::write(JSONValue::object({
                                            {"claim_nonce", JSONValue::string(Base64::encode(pairing->claimNonce))},
                                            {"contract_version", JSONValue::integer(1)},
                                            {"expires_at", JSONValue::integer(call.state.now + 300)},
                                        })));
  });
}

// The order here is grant, bootstrap authorisation, enrolment authorisation, claim. The enrolment
// step also needs the claim nonce from /device-auth/claim-challenges, which may be fetched before
// or after the grant.
void registerAuthorisationRoutes(RelayDouble& relay) {
  relay.addRoute("POST", "/accounts/bootstrap-grants", RelayDoubleAuth::account, [](RelayDoubleCall& call) {
    auto body = exactBody(call.request,
                          {"account_session_id", "contract_version", "device_auth_binding_hash", "pair_request_hash"});
    if (!body) return invalid();
    return issueGrant(call, *body);
  });

  relay.addRoute("POST", "/accounts/verification/complete", RelayDoubleAuth::account, [](RelayDoubleCall& call) {
    auto body = exactBody(call.request, {"account_session_id", "contract_version", "device_auth_binding_hash",
                                         "pair_request_hash", "token"});
    if (!body) return invalid();
    // The token has to belong to the account of the calling session; another account's token gives
    // 401 although it exists. After that the route issues the same grant as
    // /accounts/bootstrap-grants.
    const bool known = std::any_of(call.state.registeredAccounts.begin(), call.state.registeredAccounts.end(),
                                   [&](const auto& account) {
                                     return account.second.accountID == call.account->accountID &&
                                            account.second.verificationToken == member(*body, "token");
                                   });
    if (!known) return RelayDoubleAnswer::error(401, "NOT_AUTHORISED");
    return issueGrant(call, *body);
  });

  // The first-device authorisation for the pairing the grant was issued for: a record repeating the
  // grant, the account session, the device code's hash and both pairing hashes.
  relay.addRoute("POST", "/pair/bootstrap-authorisation", RelayDoubleAuth::account, [](RelayDoubleCall& call) {
    auto body = exactBody(call.request, {"contract_version", "device_auth_binding_hash", "pair_request_hash",
                                         "strong_verification_grant"});
    if (!body || !isVersionOne(*body)) return invalid();
    // The grant record is the only thing in the request that identifies the pairing, so it is
    // searched for by text. Pairings without a grant are skipped, and if none matches the answer
    // is 404.
    for (auto& [code, pairing] : call.state.pairings) {
      if (pairing.grantRecord.empty() || pairing.grantRecord != member(*body, "strong_verification_grant")) continue;
      // The grant has been found at this point, so a mismatch refuses the request and does not
      // move on to the next pairing. The session must be the one that issueGrant wrote into the
      // pairing.
      if (pairing.accountID != call.account->accountID || pairing.accountSessionID != call.account->accountSessionID ||
          member(*body, "pair_request_hash") != Hex::encode(pairing.pairRequestHash) ||
          member(*body, "device_auth_binding_hash") != Hex::encode(pairing.bindingHash)) {
        return refused();
      }
      Bytes codeInput(CorvaneRaveded::AuthDomain::deviceCodeHash.begin(), CorvaneRaveded::AuthDomain::deviceCodeHash.end());
      CorvaneRaveded::append(codeInput, CorvaneRaveded::viewOf(pairing.deviceCode));
      const Bytes authorisationID = relayDoubleRandomBytes(16);
      const Bytes nonce = relayDoubleRandomBytes(16);
      // The issue time is kept in the pairing because the device signs it as entry 8 of its claim.
      // The expiry goes only into the record and the answer: with now at 1000 it is 1300.
      pairing.authorisationIssuedAt = call.state.now;
      const std::int64_t expiresAt = call.state.now + 300;
      // The authorisation id, the nonce and entry 15 are random, so a repeated call makes a
      // different record and hash. Both replace the stored ones, and the claim has to use the
      // latest.
      const CBORValue record = CBORValue::map({
          entry(0, CBORValue::uint(1)),
          entry(1, CBORValue::bytes(authorisationID)),
          entry(2, CBORValue::bytes(*Hex::decode(pairing.accountID))),
          entry(3, CBORValue::bytes(*Hex::decode(pairing.accountSessionID))),
          entry(4, CBORValue::bytes(*Hex::decode(pairing.grantID))),
          entry(5, CBORValue::bytes(CorvaneRaveded::WireCrypto::sha256(codeInput))),
          entry(6, CBORValue::bytes(pairing.pairRequestHash)),
          entry(7, CBORValue::bytes(pairing.bindingHash)),
          entry(8, CBORValue::bytes(nonce)),
          entry(9, CBORValue::uint(static_cast<std::uint64_t>(pairing.authorisationIssuedAt))),
          entry(10, CBORValue::uint(static_cast<std::uint64_t>(expiresAt))),
          entry(15, CBORValue::bytes(relayDoubleRandomBytes(64))),
      });
      // The encoded bytes are kept in a variable because they are used twice: hashed under the
      // label, and sent as Base64. Encoding once makes sure that the hash belongs to the bytes the
      // client receives.
      const Bytes recordBytes = CorvaneRaveded::CanonicalCBOR::encode(record);
      Bytes hashInput(CorvaneRaveded::AuthDomain::bootstrapAuthorisationHash.begin(),
                      CorvaneRaveded::AuthDomain::bootstrapAuthorisationHash.end());
      CorvaneRaveded::append(hashInput, recordBytes);
      pairing.authorisationHash = CorvaneRaveded::WireCrypto::sha256(hashInput);
      pairing.authorisationRecord = Base64::encode(recordBytes);
      return RelayDoubleAnswer::json(
          200, CorvaneRaveded::StrictJSON::write(JSONValue::object({
                   {"account_id", JSONValue::string(pairing.accountID)},
                   {"account_session_id", JSONValue::string(pairing.accountSessionID)},
                   {"authorisation_hash", JSONValue::string(Hex::encode(pairing.authorisationHash))},
                   {"authorisation_id", JSONValue::string(Hex::encode(authorisationID))},
                   {"authorisation_kind", JSONValue::string("FIRST_DEVICE_BOOTSTRAP")},
                   {"authorisation_record", JSONValue::string(pairing.authorisationRecord)},
                   {"contract_version", JSONValue::integer(1)},
                   {"device_auth_binding_hash", JSONValue::string(Hex::encode(pairing.bindingHash))},
                   {"device_code_hash", JSONValue::string(Hex::encode(CorvaneRaveded::WireCrypto::sha256(codeInput)))},
                   {"expires_at", JSONValue::integer(expiresAt)},
                   {"grant_id", JSONValue::string(pairing.grantID)},
                   {"issued_at", JSONValue::integer(pairing.authorisationIssuedAt)},
                   {"nonce", JSONValue::string(Hex::encode(nonce))},
                   {"pair_request_hash", JSONValue::string(Hex::encode(pairing.pairRequestHash))},
               })));
    }
    return RelayDoubleAnswer::error(404, "NOT_FOUND");
  });

  // The device's claim signature over the authorisation, the claim nonce and the pairing.
  relay.addRoute("POST", "/device-auth/enrolment-authorisations", RelayDoubleAuth::account, [](RelayDoubleCall& call) {
    auto body = exactBody(call.request, {"authorisation_kind", "authorisation_record", "claim_nonce", "contract_version",
                                         "device_auth_binding_hash", "device_auth_claim_signature", "device_code"});
    if (!body || !isVersionOne(*body) || member(*body, "authorisation_kind") != "FIRST_DEVICE_BOOTSTRAP") {
      return invalid();
    }
    RelayDoublePairing* pairing = pairingOf(call, member(*body, "device_code"));
    const auto signature = base64Member(*body, "device_auth_claim_signature", 64);
    const auto claimNonce = base64Member(*body, "claim_nonce", 32);
    if (pairing == nullptr || !signature || !claimNonce) return invalid();
    // The record is compared as Base64 text, so the client must send back exactly what it was
    // given. An authorisation that has not been issued yet is refused here and is not reported as
    // a conflict.
    if (pairing->authorisationRecord.empty() || member(*body, "authorisation_record") != pairing->authorisationRecord ||
        *claimNonce != pairing->claimNonce || member(*body, "device_auth_binding_hash") != Hex::encode(pairing->bindingHash)) {
      return refused();
    }
    // The signature covers the authorisation through its hash and issue time, not through the
    // whole record. The values come from the stored pairing, so one that the client signed
    // differently makes the check fail.
    const CBORValue record = CBORValue::map({
        entry(0, CBORValue::uint(1)),
        entry(1, CBORValue::bytes(*Hex::decode(pairing->accountID))),
        entry(2, CBORValue::bytes(*Hex::decode(pairing->accountSessionID))),
        entry(3, CBORValue::text(pairing->deviceCode)),
        entry(4, CBORValue::bytes(pairing->pairRequestHash)),
        entry(5, CBORValue::bytes(pairing->bindingHash)),
        entry(6, CBORValue::bytes(pairing->claimNonce)),
        entry(7, CBORValue::bytes(pairing->authorisationHash)),
        entry(8, CBORValue::uint(static_cast<std::uint64_t>(pairing->authorisationIssuedAt))),
    });
    if (!CorvaneRaveded::WireCrypto::verify(*signature, labelled(CorvaneRaveded::AuthDomain::claim, record),
                                            pairing->deviceAuthPublicKey)) {
      return refused();
    }
    pairing->authorised = true;
    return RelayDoubleAnswer::json(200, operationResult(call.state, "COMPLETED"));
  });

  // The claim presents the verifier whose S256 challenge the pairing request carried; a repeated
  // claim of the same pairing names the same device.
  relay.addRoute("POST", "/pair/claim", RelayDoubleAuth::account, [](RelayDoubleCall& call) {
    auto body = exactBody(call.request, {"device_code", "verifier"});
    if (!body) return invalid();
    RelayDoublePairing* pairing = pairingOf(call, member(*body, "device_code"));
    if (pairing == nullptr) return invalid();
    // authorised is set only by a verified claim signature, so a claim cannot overtake that step.
    if (!pairing->authorised) return conflict();
    const std::string verifier = member(*body, "verifier");
    // The verifier is hashed as the text it arrived in, without decoding. The hash is then written
    // as unpadded Base64url and compared with the 43 characters stored at the pairing request.
    if (base64URLEncode(CorvaneRaveded::WireCrypto::sha256(CorvaneRaveded::viewOf(verifier))) != pairing->challenge) {
      return refused();
    }
    // The id is made at the first claim and kept in the pairing. A repeat finds it set and writes
    // to the same entry of enrolledDevices, so no second device appears.
    if (pairing->deviceID.empty()) pairing->deviceID = relayDoubleRandomHex(16);
    call.state.enrolledDevices[pairing->deviceID] = {pairing->accountID, pairing->deviceAuthPublicKey,
                                                      pairing->encryptPublicKey, pairing->signPublicKey};
    return RelayDoubleAnswer::json(
        200,
        CorvaneRaveded::StrictJSON::write(JSONValue::object({
            {"device_id", JSONValue::string(pairing->deviceID)},
            {"key_generation", JSONValue::integer(1)},
            {"token", JSONValue::string(relayDoubleRandomToken())},
            {"wire_enc_key_id", JSONValue::string(Hex::encode(CorvaneRaveded::WireCrypto::keyID(1, pairing->encryptPublicKey)))},
            {"wire_sign_key_id", JSONValue::string(Hex::encode(CorvaneRaveded::WireCrypto::keyID(2, pairing->signPublicKey)))},
            {"wire_suites", JSONValue::array({JSONValue::integer(1)})},
        })),
        legacyType);
  });
}

// The first two routes use the account session and turn an enrolled or provisioned device into a
// device session. The third already needs the access token of that session.
void registerDeviceSessionRoutes(RelayDouble& relay) {
  relay.addRoute("POST", "/device-sessions/challenge", RelayDoubleAuth::account, [](RelayDoubleCall& call) {
    auto body = exactBody(call.request, {"contract_version", "device_id"});
    if (!body || !isVersionOne(*body)) return invalid();
    const std::string deviceID = member(*body, "device_id");
    if (!deviceOfAccount(call, deviceID)) return refused();
    const std::string challengeID = relayDoubleRandomHex(16);
    // The challenge is tied to one device and one account session, and both are compared when it
    // is answered. The two times are stored because the device signs them: issued at 1000, it
    // carries 1000 and 1120.
    RelayDoubleSessionChallenge challenge{deviceID, call.account->accountSessionID, relayDoubleRandomBytes(32),
                                          call.state.now, call.state.now + 120};
    call.state.sessionChallenges[challengeID] = challenge;
    return RelayDoubleAnswer::json(200, CorvaneRaveded::StrictJSON::write(JSONValue::object({
                                            {"challenge", JSONValue::string(Base64::encode(challenge.challenge))},
                                            {"challenge_id", JSONValue::string(challengeID)},
                                            {"contract_version", JSONValue::integer(1)},
                                            {"expires_at", JSONValue::integer(challenge.expiresAt)},
                                            {"issued_at", JSONValue::integer(challenge.issuedAt)},
                                        })));
  });

  // A new session for the device, proved with its device-auth key over the challenge; it replaces
  // any earlier session of the device.
  relay.addRoute("POST", "/device-sessions", RelayDoubleAuth::account, [](RelayDoubleCall& call) {
    auto body = exactBody(call.request, {"challenge_id", "contract_version", "device_auth_challenge_signature", "device_id"});
    if (!body || !isVersionOne(*body)) return invalid();
    auto challenge = call.state.sessionChallenges.find(member(*body, "challenge_id"));
    const std::string deviceID = member(*body, "device_id");
    const auto device = deviceOfAccount(call, deviceID);
    const auto signature = base64Member(*body, "device_auth_challenge_signature", 64);
    // The end() test must stay first, since the last two conditions read through the iterator. An
    // unknown challenge, a device of another account and a bad signature length all get the same
    // refusal.
    if (challenge == call.state.sessionChallenges.end() || !device || !signature ||
        challenge->second.deviceID != deviceID || challenge->second.accountSessionID != call.account->accountSessionID) {
      return refused();
    }
    // The device signs the id of its key, derived here from the stored public key. The same id in
    // hex is written into the session below as the key that the session is bound to.
    const CorvaneRaveded::DeviceAuthPublicKey key(device->second);
    const CBORValue record = CBORValue::map({
        entry(0, CBORValue::uint(1)),
        entry(1, CBORValue::bytes(*Hex::decode(challenge->second.accountSessionID))),
        entry(2, CBORValue::bytes(*Hex::decode(deviceID))),
        entry(3, CBORValue::bytes(key.keyID(CorvaneRaveded::KeyPurpose::deviceAuth))),
        entry(4, CBORValue::bytes(challenge->second.challenge)),
        entry(5, CBORValue::uint(static_cast<std::uint64_t>(challenge->second.issuedAt))),
        entry(6, CBORValue::uint(static_cast<std::uint64_t>(challenge->second.expiresAt))),
    });
    if (!CorvaneRaveded::WireCrypto::verify(*signature, labelled(CorvaneRaveded::AuthDomain::session, record), key.raw)) {
      return refused();
    }
    // The challenge is removed only now, so a failed signature leaves it usable while a verified
    // one spends it. The iterator is invalid from here on; what the session needs has been read
    // before.
    call.state.sessionChallenges.erase(challenge);
    RelayDoubleDevice session;
    session.accountID = device->first;
    session.deviceID = deviceID;
    session.cnfAuthKeyID = key.keyIDHex(CorvaneRaveded::KeyPurpose::deviceAuth);
    session.deviceAuthPublicKey = key.raw;
    session.accessToken = relayDoubleRandomToken();
    session.refreshToken = relayDoubleRandomToken();
    session.currentNonce = relayDoubleRandomBytes(32);
    session.expiresAt = call.state.now + 3600;
    // state.devices is keyed by device id, so this overwrites the tokens and nonce of an earlier
    // session. The answer is written from the same object and thus agrees with what is stored.
    call.state.devices[deviceID] = session;
    return RelayDoubleAnswer::json(200, RelayDouble::deviceSessionJSON(session));
  });

  // A device publishes its wire identity generation by generation; generation 1 of an enrolled
  // device must carry the keys its pairing committed to.
  relay.addRoute("PUT", "/devices/self/identities/([0-9]+)", RelayDoubleAuth::device, [](RelayDoubleCall& call) {
    std::string slot;
    if (auto answer = replay(call, contractType, 200, slot)) return *answer;
    auto body = exactBody(call.request, {"record"});
    const auto record = body ? Base64::decode(member(*body, "record")) : std::nullopt;
    std::uint64_t generation = 0;
    const std::string& text = call.captures[0];
    // The record test also covers a body of the wrong shape, as record is then empty. The path
    // holds digits only, so the number fails to parse just when it exceeds 64 bits.
    if (!record || std::from_chars(text.data(), text.data() + text.size(), generation).ec != std::errc()) {
      return invalid();
    }
    auto& listed = call.state.identities[call.device->deviceID];
    // Generations are numbered from 1 without gaps: with two listed, only 3 is accepted.
    // Generation 0 and one that is already listed are conflicts, unless replay has answered a
    // repeated request before this point.
    if (generation != listed.size() + 1) return conflict();
    const Bytes deviceID = *Hex::decode(call.device->deviceID);
    try {
      // Only the raw records are stored, so the chain is validated again from the first one, each
      // against its predecessor, to obtain the previous value for the new record. For generation 1
      // the list is empty and previous stays empty.
      std::optional<CorvaneRaveded::WireIdentityRecord::Validated> previous;
      for (const auto& entry : listed) {
        previous = CorvaneRaveded::WireIdentityRecord::validate(entry.record, deviceID, entry.generation, previous);
      }
      const auto validated = CorvaneRaveded::WireIdentityRecord::validate(*record, deviceID, generation, previous);
      // The comparison needs an enrolled entry. A device provisioned straight into state.devices
      // has none and may start with other keys, as long as its record validates.
      if (auto enrolled = call.state.enrolledDevices.find(call.device->deviceID);
          generation == 1 && enrolled != call.state.enrolledDevices.end() &&
          (validated.encPublic != enrolled->second.encryptPublicKey ||
           validated.signPublic != enrolled->second.signPublicKey)) {
        return refused();
      }
    } catch (const std::exception&) {
      return refused();
    }
    // The record is appended after the last check, so a refused one does not use up its generation
    // number. The hash is a plain SHA-256 of the record bytes, and the directory listing returns
    // it as identity_hash.
    listed.push_back({generation, CorvaneRaveded::WireCrypto::sha256(*record), *record});
    const std::string result = operationResult(call.state, "COMPLETED");
    call.state.idempotentAnswers[slot] = result;
    return RelayDoubleAnswer::json(200, result);
  });
}

}  // namespace

// Accounts, pairing, enrolment and device sessions: every step checks what the relay checks of the
// client (the pairing commitment, the binding's two signatures, both pair proofs, the grant and
// authorisation bound to the pairing, the claim signature, the S256 verifier, the session proof and
// the first identity's keys) and refuses a step taken out of order.
void registerEnrolmentRoutes(RelayDouble& relay) {
  // The four groups register different paths, so the order of these calls does not decide which
  // handler a request reaches.
  registerAccountRoutes(relay);
  registerPairingRoutes(relay);
  registerAuthorisationRoutes(relay);
  registerDeviceSessionRoutes(relay);
}

}  // namespace TestSupport
