/*
 * Sends requests to the relay in two ways: account calls go straight to the transport with an
 * optional bearer token, while device calls carry a proof over a one-time nonce. Each device call
 * takes a turn on the nonce chain, builds its request from the current authority and that nonce,
 * and hands back the nonce of the answer for the next call. When the chain is empty, one refresh
 * of the stored session refills it and the call is tried once more. The mutex guards the
 * authority, the persisted identity with its store, and the running recovery; it is not held while
 * a request is sent. Device calls need an authority installed by adopt or by a resume first.
 */
#include "CorvaneRaveded/RavededClient.hpp"

#include <chrono>

#include "CorvaneRaveded/CallStop.hpp"
#include "CorvaneRaveded/CurlTransport.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"

namespace CorvaneRaveded {

namespace {

// A relay refusal of a request that carried a proof, with the replacement nonce of the refusal,
// on its way from a device-call body to the flight. It never leaves the client.
struct DeviceAuthenticatedResponseFailure {
  RavededError error;
  // Empty when the refusal did not carry exactly one well-formed nonce; the chain then has nothing
  // to go on with, and the next device call has to recover.
  std::optional<Bytes> replacement;
};

// 401 with AUTH_REQUIRED: the relay no longer accepts the session's access token.
bool asksForNewSession(const RavededError& error) {
  // A 401 with another code, or without a readable envelope, is an ordinary refusal: it triggers
  // no refresh, and its nonce goes on to the chain.
  return error.kind() == RavededError::Case::api && error.status() == 401 && error.envelope() &&
         error.envelope()->code == APIErrorEnvelope::Code::authRequired;
}

// For proofs that the client makes on its own account, in a recovery or a second refresh attempt,
// where no caller supplied material for the request.
ProofMaterial freshMaterial() { return ProofMaterial::fresh(std::chrono::system_clock::now()); }

}  // namespace

// A null transport selects a CurlTransport, so transport_ is set either way and the sending code
// uses it without a check.
RavededClient::RavededClient(RavededEndpoint endpoint, std::shared_ptr<RavededHTTPTransport> transport)
    : endpoint_(std::move(endpoint)),
      transport_(transport ? std::move(transport) : std::make_shared<CurlTransport>()) {}

// Hands out a copy made under the lock, so a caller can go on using its token and key while a
// refresh installs another authority.
std::optional<DeviceAuthority> RavededClient::currentAuthority() const {
  std::lock_guard lock(mutex_);
  return authority_;
}

// True once adopt or an accepted refresh has installed an authority. An identity and store that
// are known while the resume is still under way, or after it has failed, do not count.
bool RavededClient::isEnrolled() const {
  std::lock_guard lock(mutex_);
  return authority_.has_value();
}

// MARK: Adopt and resume

void RavededClient::adopt(const DeviceAuthority& authority, const std::optional<StoredDeviceIdentity>& persistAs,
                          std::shared_ptr<DeviceSessionStateStoring> store) {
  // The identity and the store come together or not at all. A half-given pair is refused here,
  // before the store, the authority or the chain has been touched.
  if (persistAs.has_value() != (store != nullptr)) {
    throw RavededError::invalidRequest("incomplete session persistence");
  }
  // Saved before anything is installed: if the store throws, the client keeps its former authority
  // and chain, and memory does not run ahead of what a restart would find.
  if (store) store->save(*persistAs, authority.session(), authority.session().initialDPoPNonce);
  {
    std::lock_guard lock(mutex_);
    if (store) {
      persistedIdentity_ = persistAs;
      sessionStateStore_ = store;
    }
    authority_ = authority;
  }
  // Seeded last, after the authority is in place. A device call reads the authority once it holds
  // a nonce, so the other order could pair this session's nonce with the previous session's token.
  nonces_.seed(authority.session().initialDPoPNonce);
}

// Exchanges the stored refresh token for a new session within one recovery turn of the nonce
// chain. It sends at most two requests: one over the stored nonce with the caller's material, and,
// if the relay answers with AUTH_REQUIRED and a newer nonce, one over that nonce. It serves both
// an explicit resume and recoverPersistedAuthority.
DeviceAuthority RavededClient::resumeAuthority(const StoredDeviceIdentity& identity, const DeviceAuthKeyPair& key,
                                               const StoredDeviceSessionState& state,
                                               std::shared_ptr<DeviceSessionStateStoring> stateStore,
                                               const ProofMaterial& material) {
  // The refresh saves the new session and rotates the stored nonce through the store, and later
  // recoveries reload from it: without one there is nothing to resume into.
  if (!stateStore) throw RavededError::invalidRequest("incomplete session persistence");
  // Used only to name the actual key in the mismatch error; the comparison itself goes through
  // confirmationKeyMatches.
  const std::string derived = key.publicKey().keyIDHex(KeyPurpose::deviceAuth);
  // The confirmation key id is matched by the same rule as when the authority was first built, so
  // a relay that writes it in upper case cannot leave a device that enrols but never resumes.
  if (state.accountID != identity.accountID || state.deviceID != identity.deviceID ||
      !DeviceAuthority::confirmationKeyMatches(state.cnfAuthKeyID, key.publicKey())) {
    throw RavededError::sessionKeyMismatch(state.cnfAuthKeyID, derived);
  }
  {
    // Installed before the request goes out and left in place if the refresh fails. authority_ is
    // not touched until accept, so a failed resume does not make an unenrolled client look
    // enrolled.
    std::lock_guard lock(mutex_);
    persistedIdentity_ = identity;
    sessionStateStore_ = stateStore;
  }

  // The proof is bound to its nonce, so the request is built anew for each attempt. The refresh
  // token stays the same in both.
  auto attempt = [&](ByteView nonce, const ProofMaterial& proofMaterial) {
    return sendOutcome(RavededRequestBuilder::refreshRequest(endpoint_, state.refreshToken, key, nonce, proofMaterial),
                       {200});
  };
  // Every check on the answer comes before the save, so an answer that fails one of them leaves
  // the stored session and the installed authority as they were.
  auto accept = [&](const SendOutcome& outcome) -> NonceOutcome<DeviceAuthority> {
    // sendOutcome already throws when an accepted answer to a proof-carrying request has no usable
    // nonce. This check covers a request without the proof header and keeps the dereferences below
    // valid.
    if (!outcome.nonce) throw RavededError::missingDPoPNonce();
    const auto object = StrictJSON::parseObject(*outcome.body);
    DeviceSession session = DeviceSession::decode(object);
    // The nonce arrives twice, in the session body and in the response header. Both must agree,
    // because adopt seeds from the session's copy while the store and the chain here take the
    // header's.
    if (session.initialDPoPNonce != *outcome.nonce) throw RavededError::malformedDPoPNonce();
    DeviceAuthority authority(session, key);
    // The store comes first: if saving fails, the exception leaves before authority_ changes, and
    // the new session is not put into use without being on record.
    stateStore->save(identity, session, *outcome.nonce);
    // Installed before the turn is given back: the next call in line proves with this session's
    // token over the nonce that the chain is about to hold.
    {
      std::lock_guard lock(mutex_);
      authority_ = authority;
    }
    return {std::move(authority), *outcome.nonce};
  };
  // Traced with stored nonce N0: a refusal with N1 moves the store from N0 to N1, the second
  // attempt proves over N1, and an acceptance with N2 saves N2 and hands N2 to the chain. If the
  // first attempt is accepted with N1, N1 is saved and handed on at once.
  auto refresh = [&](const Bytes& stored) -> NonceOutcome<DeviceAuthority> {
    const SendOutcome first = attempt(stored, material);
    if (first.succeeded()) return accept(first);
    // Only AUTH_REQUIRED together with a usable nonce earns a second attempt. With another error
    // the refusal is not about the nonce, and without a nonce there is nothing new to prove over.
    if (!asksForNewSession(*first.error) || !first.nonce) throw *first.error;
    // The relay wants a proof over its newer nonce: keep it, and prove once more within the turn.
    stateStore->rotateNonce(identity, stored, *first.nonce);
    // The first material has already gone out in a refused proof, and a DPoP proof is meant for a
    // single use, so the second attempt gets its own.
    const SendOutcome second = attempt(*first.nonce, freshMaterial());
    if (second.succeeded()) return accept(second);
    // There is no third attempt. The newest nonce is still written down, because a later recovery
    // starts from whatever the store holds.
    if (second.nonce) stateStore->rotateNonce(identity, *first.nonce, *second.nonce);
    throw *second.error;
  };

  std::optional<DeviceAuthority> resumed;
  try {
    resumed = nonces_.withRecoveryNonce(state.currentDPoPNonce, refresh);
  } catch (const DPoPNonceError& error) {
    // Only the unavailable case is translated into the client's own error. The others pass
    // unchanged, since withDeviceNonce has to recognise alreadyAvailable and treat it as a
    // successful recovery.
    if (error.kind() == DPoPNonceError::Case::unavailable) throw RavededError::dpopNonceUnavailable();
    throw;
  }
  return *resumed;
}

// MARK: The device flight

template <class T, class Body>
T RavededClient::deviceFlight(const Body& body) {
  // Runs one device call in its turn of the chain. The identity and store are copied together
  // under the lock, so the rotation below uses a matching pair even if another thread installs a
  // different one meanwhile.
  std::optional<StoredDeviceIdentity> identity;
  std::shared_ptr<DeviceSessionStateStoring> store;
  {
    std::lock_guard lock(mutex_);
    identity = persistedIdentity_;
    store = sessionStateStore_;
  }
  // Exactly one of the three is set when the turn ends normally. Refusals are carried out as data
  // rather than thrown through withNonce, because a refused call still has a next nonce to hand to
  // the chain, and an exception could not return it.
  struct Outcome {
    std::optional<T> value;
    std::optional<RavededError> refusal;
    std::exception_ptr withheld;
  };
  Outcome outcome = nonces_.withNonce([&](const Bytes& nonce) -> NonceOutcome<Outcome> {
    Outcome ending;
    std::optional<Bytes> replacement;
    // Only a relay refusal and a withheld commit are turned into an outcome. Anything else, such
    // as a failed transport, leaves the turn as an exception without handing a nonce back from
    // here.
    try {
      auto [value, next] = body(nonce);
      ending.value.emplace(std::move(value));
      replacement = std::move(next);
    } catch (const DeviceAuthenticatedResponseFailure& failure) {
      ending.refusal = failure.error;
      replacement = failure.replacement;
    } catch (const CommitWithheld& withheld) {
      // No request was built with the nonce: the relay still awaits it, so the chain keeps it.
      ending.withheld = withheld.cause();
      return {std::move(ending), nonce};
    }
    // Done within the turn, before the chain receives the replacement, so that rotations reach the
    // store in the order of the calls. A call sent with N1 and answered with N2 rotates N1 to N2.
    // A session adopted without persistence skips this and keeps its nonce in the chain alone.
    if (replacement && identity && store) store->rotateNonce(*identity, nonce, *replacement);
    // A session the relay no longer accepts is not cured by its next nonce: keep that nonce in
    // the store but leave the chain empty, so that the next call refreshes the session from it.
    if (ending.refusal && asksForNewSession(*ending.refusal)) return {std::move(ending), std::nullopt};
    // The replacement may be empty here, after a refusal without a usable nonce. The chain is then
    // left empty and the next call goes through recovery.
    return {std::move(ending), std::move(replacement)};
  }, CallStop::pending());
  // Raised only after the turn has been given back, so the chain is already settled when the
  // caller sees the error. The caller gets the original cause, not the CommitWithheld wrapper.
  if (outcome.withheld) std::rethrow_exception(outcome.withheld);
  if (outcome.refusal) throw *outcome.refusal;
  return std::move(*outcome.value);
}

// Makes a flight, and only when the chain had no nonce to give, recovers and makes one more. A
// refusal by the relay is not retried here. After AUTH_REQUIRED, for example, the refused call
// ends with that error and the chain stays empty; the following call finds no nonce, refreshes the
// session and then goes out with the new token.
template <class T, class Body>
T RavededClient::withDeviceNonce(const Body& body) {
  try {
    return deviceFlight<T>(body);
  } catch (const DPoPNonceError& error) {
    // Other chain errors do not mean that a nonce is missing, so a refresh would not help and they
    // go straight to the caller.
    if (error.kind() != DPoPNonceError::Case::unavailable) throw;
  }
  try {
    recoverPersistedAuthority();
  } catch (const DPoPNonceError& error) {
    // Recovery itself reports unavailable when there is no identity, store or authority to refresh
    // from, as after an adoption without persistence. Callers see it as the client's own error.
    if (error.kind() == DPoPNonceError::Case::unavailable) throw RavededError::dpopNonceUnavailable();
    // Another caller refilled the chain between this call's turn and its refresh: the call was
    // never sent, so it is as recovered as after a refresh of its own.
    if (error.kind() != DPoPNonceError::Case::alreadyAvailable) throw;
  }
  try {
    return deviceFlight<T>(body);
  } catch (const DPoPNonceError& error) {
    // The second flight is the last. If the chain is empty again, because another call used the
    // recovered nonce and was refused for instance, the caller gets an error instead of a loop of
    // refreshes.
    if (error.kind() == DPoPNonceError::Case::unavailable) throw RavededError::dpopNonceUnavailable();
    throw;
  }
}

// Lets at most one refresh run at a time and shares its result. Whoever finds no recovery under
// way starts one; the rest wait on the same future. Without this, several calls that find the
// chain empty together would each send the same refresh token.
void RavededClient::recoverPersistedAuthority() {
  std::shared_future<void> task;
  std::shared_ptr<std::promise<void>> started;
  StoredDeviceIdentity identity;
  std::shared_ptr<DeviceSessionStateStoring> store;
  std::optional<DeviceAuthKeyPair> key;
  {
    std::lock_guard lock(mutex_);
    if (authorityRecoveryTask_) {
      task = *authorityRecoveryTask_;
    } else {
      // All three are needed: the identity and store to load the saved state, and the authority
      // for its key, which resumeAuthority takes separately from that state. Thrown before the
      // recovery is registered, so no waiter is left behind.
      if (!persistedIdentity_ || !sessionStateStore_ || !authority_) throw DPoPNonceError::unavailable();
      identity = *persistedIdentity_;
      store = sessionStateStore_;
      key = authority_->key();
      started = std::make_shared<std::promise<void>>();
      task = started->get_future().share();
      // Registered under the same lock that found the slot empty, so two callers cannot both
      // become the one that refreshes.
      authorityRecoveryTask_ = task;
    }
  }
  if (started) {
    // This caller runs the one refresh; every caller that arrives meanwhile waits for its result.
    try {
      // The state is loaded afresh, since each device call may have rotated the stored nonce since
      // the last refresh. The mutex has been released by now: resumeAuthority locks it itself, and
      // the refresh may wait for the network.
      const StoredDeviceSessionState state = store->load(identity);
      resumeAuthority(identity, *key, state, store, freshMaterial());
      started->set_value();
    } catch (...) {
      // A failure is stored in the promise instead of leaving at once. The waiting callers receive
      // it too, and the code below still gets to clear the slot.
      started->set_exception(std::current_exception());
    }
    // Cleared after the result is set, so a caller that arrives in between picks up the finished
    // result, and one that arrives later can start a new recovery. A failed refresh therefore does
    // not block further attempts.
    std::lock_guard lock(mutex_);
    authorityRecoveryTask_.reset();
  }
  // The caller that ran the refresh also reads its result here, so success and failure look the
  // same to it as to those that waited.
  task.get();
}

// MARK: Sending

RavededClient::SendOutcome RavededClient::sendOutcome(const RavededHTTPRequest& request, const std::set<int>& accepted) {
  // A request with a DPoP header must be answered with exactly one valid nonce; for other requests
  // the nonce header is not looked at. An accepted status yields a body, another status yields an
  // error, and the caller tells them apart with succeeded().
  const bool carriesProof = request.hasHeader("DPoP");
  const RavededHTTPResponse response = transport_->send(request);

  std::optional<Bytes> nonce;
  // A nonce fault is noted rather than thrown at once, because its weight depends on the status:
  // it spoils an accepted answer but gives way to a readable error envelope.
  std::optional<RavededError> unusable;
  if (carriesProof) {
    const auto values = response.headerValues("DPoP-Nonce");
    if (values.empty()) {
      unusable = RavededError::missingDPoPNonce();
    } else if (values.size() > 1) {
      // Two nonces on one answer leave no way to tell which one the relay will ask for.
      unusable = RavededError::malformedDPoPNonce();
    } else {
      auto decoded = CanonicalBase64::decode(values.front());
      // Text that decodes is not enough: a nonce of another length than the chain works with is
      // refused as malformed.
      if (decoded && decoded->size() == DPoPNonceChain::nonceLength) {
        nonce = std::move(decoded);
      } else {
        unusable = RavededError::malformedDPoPNonce();
      }
    }
  }

  SendOutcome outcome;
  if (accepted.count(response.status) != 0) {
    // An accepted status does not count as success without its nonce. The relay may already have
    // carried out the operation, so this error does not show that nothing happened.
    if (unusable) throw *unusable;
    outcome.body = response.body;
    outcome.nonce = std::move(nonce);
    return outcome;
  }
  try {
    // A readable envelope wins over a nonce fault: the caller learns the relay's own reason, and
    // the nonce is simply left empty.
    outcome.error = RavededError::api(response.status, APIErrorEnvelope::decode(response.body));
    // Moved only after the envelope has been decoded. If decoding throws, the nonce is still
    // intact for the handlers below.
    outcome.nonce = std::move(nonce);
  } catch (const StrictJSONError&) {
    // With no readable envelope, a nonce fault is reported in preference to the status. A 502 with
    // an HTML body and no nonce header becomes missingDPoPNonce for a device request, and
    // unexpectedStatus(502) for an account request.
    outcome.error = unusable ? *unusable : RavededError::unexpectedStatus(response.status);
    if (!unusable) outcome.nonce = std::move(nonce);
  } catch (const RavededError&) {
    // Handled just like a JSON fault: an envelope that parses but is refused by the decoder is no
    // more use than one that does not parse.
    outcome.error = unusable ? *unusable : RavededError::unexpectedStatus(response.status);
    if (!unusable) outcome.nonce = std::move(nonce);
  }
  return outcome;
}

// A refusal of a proof-carrying request is thrown together with its nonce, in the form
// deviceFlight catches; a plain request throws the bare error. Only an accepted body is parsed,
// and its parsing errors go to the caller.
JSONValue::Object RavededClient::sendForJSON(const RavededHTTPRequest& request, const std::set<int>& accepted) {
  SendOutcome outcome = sendOutcome(request, accepted);
  if (!outcome.succeeded()) {
    if (request.hasHeader("DPoP")) throw DeviceAuthenticatedResponseFailure{*outcome.error, outcome.nonce};
    throw *outcome.error;
  }
  return StrictJSON::parseObject(*outcome.body);
}

// Success is judged by the status alone. A body that comes with an accepted answer is dropped
// unread, which is why callers may accept 200 beside 204.
void RavededClient::sendForNoContent(const RavededHTTPRequest& request, const std::set<int>& accepted) {
  SendOutcome outcome = sendOutcome(request, accepted);
  if (!outcome.succeeded()) {
    if (request.hasHeader("DPoP")) throw DeviceAuthenticatedResponseFailure{*outcome.error, outcome.nonce};
    throw *outcome.error;
  }
}

template <class T, class Build, class Decode>
T RavededClient::deviceCall(const std::set<int>& accepted, const Build& build, const Decode& decode) {
  // Checked before joining the chain, so an unenrolled client reports notEnrolled instead of a
  // missing nonce.
  if (!currentAuthority()) throw RavededError::notEnrolled();
  return withDeviceNonce<T>([&](const Bytes& nonce) -> NonceOutcome<T> {
    // The nonce handed over belongs to the session installed last (adopt and a refresh seed the
    // chain with their session's nonce), so the proof is made with that session's token: a token
    // superseded by a refresh while this call waited would be refused with the new nonce.
    const std::optional<DeviceAuthority> authority = currentAuthority();
    // The request is built inside the turn, when both the nonce and its matching authority are
    // known. Neither adopt nor a refresh clears authority_, so the check made before the wait
    // still holds for the dereference.
    SendOutcome outcome = sendOutcome(build(*authority, nonce), accepted);
    if (!outcome.succeeded()) throw DeviceAuthenticatedResponseFailure{*outcome.error, outcome.nonce};
    T value = decode(*outcome.body);
    return {std::move(value), std::move(outcome.nonce)};
  });
}

// MARK: Account operations

namespace {

using Body = RavededRequestBuilder::Body;

JSONValue text(const std::string& value) { return JSONValue::string(value); }
// Puts the secret in clear into the JSON value, so a body built with it must not reach a log.
JSONValue secretText(const RedactedSecret& value) { return JSONValue::string(value.revealForAuthorization()); }
JSONValue base64(ByteView bytes) { return JSONValue::string(CanonicalBase64::encode(bytes)); }
JSONValue version() { return JSONValue::integer(ContractV1::version); }

// The default media type goes with bodies that carry contract_version. The three calls that pass
// the legacy type leave that member out. The bearer is empty for calls made without an account
// session, such as registration and password recovery.
RavededHTTPRequest accountPost(const RavededEndpoint& endpoint, std::string_view path, Body body,
                               const std::optional<RedactedSecret>& bearer,
                               std::string_view mediaType = ContractV1::mediaType) {
  return RavededRequestBuilder::accountRequest(endpoint, "POST", path, std::move(body), bearer, mediaType);
}

OperationResult operationResultOf(ByteView body) { return OperationResult::decode(StrictJSON::parseObject(body)); }

}  // namespace

AccountSession RavededClient::registerAccount(const std::string& email, const RedactedSecret& password,
                                              const std::string& legalConsentVersion) {
  Body body{{"contract_version", version()},
            {"email", text(email)},
            {"legal_consent_version", text(legalConsentVersion)},
            {"password", secretText(password)}};
  return AccountSession::decode(sendForJSON(accountPost(endpoint_, "/accounts/register", body, std::nullopt), {201}));
}

// The factor member is left out altogether when none is given, not sent as null. Only 200 is a
// success here, while registration expects 201.
AccountSession RavededClient::createAccountSession(const std::string& email, const RedactedSecret& password,
                                                   const std::optional<std::string>& verifiedFactor) {
  Body body{{"contract_version", version()}, {"email", text(email)}, {"password", secretText(password)}};
  if (verifiedFactor) body["verified_factor"] = text(*verifiedFactor);
  return AccountSession::decode(sendForJSON(accountPost(endpoint_, "/account-sessions", body, std::nullopt), {200}));
}

StrongVerificationGrant RavededClient::completeVerification(const RedactedSecret& token,
                                                            const std::string& accountSessionID,
                                                            const std::string& pairRequestHash,
                                                            const std::string& deviceAuthBindingHash,
                                                            const AccountSession& accountSession) {
  Body body{{"account_session_id", text(accountSessionID)},
            {"contract_version", version()},
            {"device_auth_binding_hash", text(deviceAuthBindingHash)},
            {"pair_request_hash", text(pairRequestHash)},
            {"token", secretText(token)}};
  auto grant = StrongVerificationGrant::decode(
      sendForJSON(accountPost(endpoint_, "/accounts/verification/complete", body, accountSession.accessToken), {200}));
  // The grant is checked against the same two hashes that were sent, so one issued for another
  // pairing or binding is refused before the caller can use it.
  grant.requireBinding(pairRequestHash, deviceAuthBindingHash);
  return grant;
}

// Obtains the same kind of grant as completeVerification, but without a verification token: the
// account session alone vouches for the request. The result goes through the same binding check.
StrongVerificationGrant RavededClient::issueAccountBootstrapGrant(const std::string& accountSessionID,
                                                                  const std::string& pairRequestHash,
                                                                  const std::string& deviceAuthBindingHash,
                                                                  const AccountSession& accountSession) {
  Body body{{"account_session_id", text(accountSessionID)},
            {"contract_version", version()},
            {"device_auth_binding_hash", text(deviceAuthBindingHash)},
            {"pair_request_hash", text(pairRequestHash)}};
  auto grant = StrongVerificationGrant::decode(
      sendForJSON(accountPost(endpoint_, "/accounts/bootstrap-grants", body, accountSession.accessToken), {200}));
  grant.requireBinding(pairRequestHash, deviceAuthBindingHash);
  return grant;
}

// Sends no body and accepts 204 only. The local device authority and the nonce chain are left as
// they are; only the account session is addressed.
void RavededClient::deleteAccountSession(const AccountSession& accountSession) {
  sendForNoContent(
      RavededRequestBuilder::accountRequest(endpoint_, "DELETE", "/account-sessions", std::nullopt,
                                            accountSession.accessToken, ContractV1::mediaType),
      {204});
}

// Sent without a bearer, since a user who needs recovery has no session. Nothing from the answer
// is returned, so success means only that the relay took the request.
void RavededClient::requestRecovery(const std::string& email) {
  Body body{{"contract_version", version()}, {"email", text(email)}};
  sendForNoContent(accountPost(endpoint_, "/accounts/recovery/request", body, std::nullopt), {200, 202, 204});
}

// The recovery token in the body takes the place of a bearer. No session comes back; the caller
// signs in afterwards with createAccountSession.
void RavededClient::completeRecovery(const RedactedSecret& token, const RedactedSecret& newPassword) {
  Body body{{"contract_version", version()}, {"new_password", secretText(newPassword)}, {"token", secretText(token)}};
  sendForNoContent(accountPost(endpoint_, "/accounts/recovery/complete", body, std::nullopt), {200, 204});
}

// MARK: Pairing and enrolment

PairTicket RavededClient::requestPairing(ByteView publicKey, const std::string& challenge, const std::string& name,
                                         const std::optional<Bytes>& signPublicKey,
                                         const AccountSession& accountSession) {
  Body body{{"challenge", text(challenge)}, {"name", text(name)}, {"public_key", base64(publicKey)}};
  // The signing key brings its generation and wire suites with it: the three members are sent
  // together or not at all. The same condition picks the ticket variant below, and the two choices
  // must stay in step, or the answer would be decoded under the wrong rules.
  if (signPublicKey) {
    body["sign_public_key"] = base64(*signPublicKey);
    body["key_generation"] = JSONValue::integer(1);
    body["wire_suites"] = JSONValue::array({JSONValue::integer(1)});
  }
  const auto object = sendForJSON(
      accountPost(endpoint_, "/pair/request", body, accountSession.accessToken, ContractV1::legacyMediaType),
      {200});
  return PairTicket::decode(object, signPublicKey ? PairRequestVariant::d003a : PairRequestVariant::legacy);
}

PublishedDeviceAuthBinding RavededClient::publishDeviceAuthBinding(const RedactedSecret& deviceCode,
                                                                   const std::string& pairRequestHash,
                                                                   const DeviceAuthBinding& binding,
                                                                   const AccountSession& accountSession) {
  Body body{{"binding", binding.wireJSON()},
            {"contract_version", version()},
            {"device_code", secretText(deviceCode)},
            {"pair_request_hash", text(pairRequestHash)}};
  const auto object = sendForJSON(accountPost(endpoint_, "/device-auth/bindings", body, accountSession.accessToken), {200});
  // Refuses missing and additional members alike, so the at() lookups below cannot miss. The types
  // are still unchecked at this point and are tested next.
  StrictJSON::requireExactMembers(object, {"contract_version", "device_auth_binding_hash", "expires_at"});
  const auto* hash = object.at("device_auth_binding_hash").stringValue();
  const auto expiresAt = object.at("expires_at").int64Value();
  if (hash == nullptr || !expiresAt) throw RavededError::malformedResponse("device-auth-binding");
  return {*hash, *expiresAt};
}

DeviceAuthClaimChallenge RavededClient::requestClaimChallenge(const RedactedSecret& deviceCode,
                                                              const std::string& deviceAuthBindingHash,
                                                              const AccountSession& accountSession) {
  Body body{{"contract_version", version()},
            {"device_auth_binding_hash", text(deviceAuthBindingHash)},
            {"device_code", secretText(deviceCode)}};
  const auto object =
      sendForJSON(accountPost(endpoint_, "/device-auth/claim-challenges", body, accountSession.accessToken), {200});
  StrictJSON::requireExactMembers(object, {"contract_version", "claim_nonce", "expires_at"});
  const auto* nonceText = object.at("claim_nonce").stringValue();
  // A member that is not a string gives a null pointer, which must not be dereferenced; it ends in
  // the same error as text that does not decode.
  const auto nonce = nonceText != nullptr ? CanonicalBase64::decode(*nonceText) : std::nullopt;
  // The claim nonce must be exactly 32 bytes. A shorter or longer one is refused here, before the
  // caller can sign a claim over it.
  if (!nonce || nonce->size() != 32) throw RavededError::malformedResponse("claim-challenge");
  const auto expiresAt = object.at("expires_at").int64Value();
  if (!expiresAt) throw RavededError::malformedResponse("claim-challenge");
  return {*nonce, *expiresAt};
}

// Brings the results of earlier steps together: the nonce from requestClaimChallenge, the claim
// signature, and the record from bootstrapAuthorisation. All of them must concern the same device
// code and binding hash, which are sent along.
OperationResult RavededClient::authoriseDeviceEnrolment(const RedactedSecret& deviceCode,
                                                        const std::string& deviceAuthBindingHash, ByteView claimNonce,
                                                        const DeviceAuthClaim& claim,
                                                        const EnrolmentAuthorisation& authorisation,
                                                        const AccountSession& accountSession) {
  Body body{{"authorisation_kind", JSONValue::string(std::string(EnrolmentAuthorisation::kind))},
            {"authorisation_record", text(authorisation.record)},
            {"claim_nonce", base64(claimNonce)},
            {"contract_version", version()},
            {"device_auth_binding_hash", text(deviceAuthBindingHash)},
            {"device_auth_claim_signature", base64(claim.signature)},
            {"device_code", secretText(deviceCode)}};
  return OperationResult::decode(sendForJSON(
      accountPost(endpoint_, "/device-auth/enrolment-authorisations", body, accountSession.accessToken), {200}));
}

EnrolmentAuthorisation RavededClient::bootstrapAuthorisation(const RedactedSecret& deviceCode,
                                                             const std::string& accountID,
                                                             const std::string& pairRequestHash,
                                                             const std::string& deviceAuthBindingHash,
                                                             const StrongVerificationGrant& grant,
                                                             const AccountSession& accountSession) {
  Body body{{"contract_version", version()},
            {"device_auth_binding_hash", text(deviceAuthBindingHash)},
            {"pair_request_hash", text(pairRequestHash)},
            {"strong_verification_grant", text(grant.record)}};
  const auto object =
      sendForJSON(accountPost(endpoint_, "/pair/bootstrap-authorisation", body, accountSession.accessToken), {200});
  auto authorisation = EnrolmentAuthorisation::decode(object);
  // The answer must match all that it was requested for: device code, account, account session,
  // grant and both hashes. A mismatch throws, so a returned authorisation has passed this check.
  authorisation.requireBinding(deviceCode.revealForAuthorization(), accountID, accountSession.accountSessionID,
                               grant, pairRequestHash, deviceAuthBindingHash);
  return authorisation;
}

OperationResult RavededClient::submitPairProof(const RedactedSecret& deviceCode, ByteView pairSignature,
                                               const AccountSession& accountSession) {
  Body body{{"device_code", secretText(deviceCode)}, {"pair_signature", base64(pairSignature)}};
  return OperationResult::decode(sendForJSON(
      accountPost(endpoint_, "/pair/proof", body, accountSession.accessToken, ContractV1::legacyMediaType),
      {200}));
}

// Sends the pair signature made with the device-auth key, separately from the one that
// submitPairProof sends under the legacy media type.
void RavededClient::submitDeviceAuthPairProof(const RedactedSecret& deviceCode,
                                              const std::string& deviceAuthBindingHash, const PairAuthProof& proof,
                                              const AccountSession& accountSession) {
  Body body{{"contract_version", version()},
            {"device_auth_binding_hash", text(deviceAuthBindingHash)},
            {"device_auth_pair_signature", base64(proof.signature)},
            {"device_code", secretText(deviceCode)}};
  sendForNoContent(accountPost(endpoint_, "/device-auth/pair-proofs", body, accountSession.accessToken), {200, 204});
}

PairClaimResult RavededClient::claimPairedDevice(const RedactedSecret& deviceCode, const std::string& verifier,
                                                 const AccountSession& accountSession) {
  Body body{{"device_code", secretText(deviceCode)}, {"verifier", text(verifier)}};
  return PairClaimResult::decode(sendForJSON(
      accountPost(endpoint_, "/pair/claim", body, accountSession.accessToken, ContractV1::legacyMediaType),
      {200}));
}

// First of two steps: the challenge returned here is signed by the caller, and the signature goes
// to createDeviceSession with the challenge's id.
DeviceSessionChallenge RavededClient::deviceSessionChallenge(const std::string& deviceID,
                                                             const AccountSession& accountSession) {
  Body body{{"contract_version", version()}, {"device_id", text(deviceID)}};
  return DeviceSessionChallenge::decode(
      sendForJSON(accountPost(endpoint_, "/device-sessions/challenge", body, accountSession.accessToken), {200}));
}

// Returns the session without installing it. The client stays as it was until the caller builds a
// DeviceAuthority from the session and its key and passes that to adopt.
DeviceSession RavededClient::createDeviceSession(const std::string& deviceID, const std::string& challengeID,
                                                 const DeviceSessionProof& proof,
                                                 const AccountSession& accountSession) {
  Body body{{"challenge_id", text(challengeID)},
            {"contract_version", version()},
            {"device_auth_challenge_signature", base64(proof.signature)},
            {"device_id", text(deviceID)}};
  return DeviceSession::decode(
      sendForJSON(accountPost(endpoint_, "/device-sessions", body, accountSession.accessToken), {200}));
}

// MARK: Envelopes and deliveries

OperationResult RavededClient::publishEnvelope(const std::string& dizevuID, const std::string& toDevice,
                                               ByteView payload, const std::string& idempotencyKey,
                                               const ProofMaterial& material) {
  // The call may wait for its turn or for a recovery before the request is built, so it works from
  // a copy of its own and not from the caller's buffer.
  const Bytes held(payload.begin(), payload.end());
  return deviceCall<OperationResult>(
      {201},
      [&](const DeviceAuthority& authority, const Bytes& nonce) {
        // The call's change leaves the device with this request: a stop of its caller no longer holds
        // the rest of the call back.
        CallStop::commit();
        return RavededRequestBuilder::publishEnvelopeRequest(endpoint_, dizevuID, toDevice, held, idempotencyKey,
                                                             authority, nonce, material);
      },
      operationResultOf);
}

// The turn on the nonce chain is held until the relay answers. A long wait therefore keeps the
// client's other device calls in line behind it.
std::vector<RavededEnvelope> RavededClient::claimEnvelopes(std::int64_t wait, const ProofMaterial& material) {
  return deviceCall<std::vector<RavededEnvelope>>(
      {200},
      [&](const DeviceAuthority& authority, const Bytes& nonce) {
        return RavededRequestBuilder::claimEnvelopesRequest(endpoint_, wait, authority, nonce, material);
      },
      [](ByteView body) { return RavededEnvelope::decodeList(body); });
}

// Sends the same request as claimEnvelopes and differs only in the decoder, so a change to the
// request has to be made in both.
RavededEnvelopeListing RavededClient::claimEnvelopeListing(std::int64_t wait, const ProofMaterial& material) {
  return deviceCall<RavededEnvelopeListing>(
      {200},
      [&](const DeviceAuthority& authority, const Bytes& nonce) {
        return RavededRequestBuilder::claimEnvelopesRequest(endpoint_, wait, authority, nonce, material);
      },
      [](ByteView body) { return RavededEnvelopeListing::decode(body); });
}

OperationResult RavededClient::acknowledgeEnvelope(const std::string& envelopeID, const std::string& payloadHash,
                                                   const ProofMaterial& material) {
  return deviceCall<OperationResult>(
      {200},
      [&](const DeviceAuthority& authority, const Bytes& nonce) {
        return RavededRequestBuilder::acknowledgeEnvelopeRequest(endpoint_, envelopeID, payloadHash, authority, nonce,
                                                                 material);
      },
      operationResultOf);
}

DeliveryResult RavededClient::getDelivery(const std::string& deliveryID, const ProofMaterial& material) {
  return deviceCall<DeliveryResult>(
      {200},
      [&](const DeviceAuthority& authority, const Bytes& nonce) {
        return RavededRequestBuilder::getDeliveryRequest(endpoint_, deliveryID, authority, nonce, material);
      },
      [](ByteView body) { return DeliveryResult::decode(body); });
}

// The state and the optional outcome hash go to the builder as given, with no check of their
// combination here. A caller that repeats the update should reuse its idempotency key, so that the
// relay can recognise the repeat.
OperationResult RavededClient::updateDelivery(const std::string& deliveryID, DeliveryResult::State state,
                                              const std::optional<std::string>& outcomeHash,
                                              const std::string& idempotencyKey, const ProofMaterial& material) {
  return deviceCall<OperationResult>(
      {200},
      [&](const DeviceAuthority& authority, const Bytes& nonce) {
        return RavededRequestBuilder::updateDeliveryRequest(endpoint_, deliveryID, state, outcomeHash, idempotencyKey,
                                                            authority, nonce, material);
      },
      operationResultOf);
}

// MARK: Rosters and device identities

WireRosterPage RavededClient::listRosters(const std::string& dizevuID, std::uint64_t afterEpoch,
                                          const ProofMaterial& material) {
  // One call fetches one page. The client does not follow on by itself: the caller passes the
  // epoch it has reached to get what comes after it.
  return deviceCall<WireRosterPage>(
      {200},
      [&](const DeviceAuthority& authority, const Bytes& nonce) {
        return RavededRequestBuilder::listRostersRequest(endpoint_, dizevuID, afterEpoch, authority, nonce, material);
      },
      [](ByteView body) { return WireRosterPage::decode(body); });
}

std::vector<WireIdentityEntry> RavededClient::listDeviceIdentities(const std::string& dizevuID,
                                                                   const std::string& deviceID,
                                                                   std::uint64_t afterGeneration,
                                                                   const ProofMaterial& material) {
  // Paged by the caller in the same way as the rosters, with the generation as the position.
  return deviceCall<std::vector<WireIdentityEntry>>(
      {200},
      [&](const DeviceAuthority& authority, const Bytes& nonce) {
        return RavededRequestBuilder::listDeviceIdentitiesRequest(endpoint_, dizevuID, deviceID, afterGeneration,
                                                                  authority, nonce, material);
      },
      [](ByteView body) { return WireIdentityEntry::decodeList(body); });
}

OperationResult RavededClient::publishDeviceIdentity(std::uint64_t generation, ByteView record,
                                                     const std::string& idempotencyKey, const ProofMaterial& material) {
  const Bytes held(record.begin(), record.end());
  return deviceCall<OperationResult>(
      {200},
      [&](const DeviceAuthority& authority, const Bytes& nonce) {
        return RavededRequestBuilder::publishDeviceIdentityRequest(endpoint_, generation, held, idempotencyKey,
                                                                   authority, nonce, material);
      },
      operationResultOf);
}

RosterIntent RavededClient::rosterIntent(const std::string& dizevuID, const ProofMaterial& material) {
  return deviceCall<RosterIntent>(
      {200},
      [&](const DeviceAuthority& authority, const Bytes& nonce) {
        return RavededRequestBuilder::rosterIntentRequest(endpoint_, dizevuID, authority, nonce, material);
      },
      [](ByteView body) { return RosterIntent::decode(body); });
}

OperationResult RavededClient::createRosterRemovalIntent(const std::string& dizevuID, const std::string& aiID,
                                                         const std::string& idempotencyKey,
                                                         const ProofMaterial& material) {
  return deviceCall<OperationResult>(
      {200},
      [&](const DeviceAuthority& authority, const Bytes& nonce) {
        return RavededRequestBuilder::createRosterRemovalIntentRequest(endpoint_, dizevuID, aiID, idempotencyKey,
                                                                       authority, nonce, material);
      },
      operationResultOf);
}

// The epoch, intent version and previous hash tie the record to the roster state it was made from.
// They are passed on unchecked, so the caller must take them from the same reading of rosterIntent
// and listRosters. Both views are copied because the request is built later, in the call's turn.
OperationResult RavededClient::publishRoster(const std::string& dizevuID, std::uint64_t epoch,
                                             std::uint64_t intentVersion, ByteView previousHash, ByteView record,
                                             const std::string& idempotencyKey, const ProofMaterial& material) {
  const Bytes heldHash(previousHash.begin(), previousHash.end());
  const Bytes heldRecord(record.begin(), record.end());
  return deviceCall<OperationResult>(
      {200},
      [&](const DeviceAuthority& authority, const Bytes& nonce) {
        return RavededRequestBuilder::publishRosterRequest(endpoint_, dizevuID, epoch, intentVersion, heldHash,
                                                           heldRecord, idempotencyKey, authority, nonce, material);
      },
      operationResultOf);
}

// MARK: Agents, dizevus and revocation

OperationResult RavededClient::publishAgent(const std::string& aiID, AIProvider provider,
                                            const std::optional<std::string>& backgroundWorkerVersion,
                                            const std::string& idempotencyKey, const ProofMaterial& material) {
  return deviceCall<OperationResult>(
      {200},
      [&](const DeviceAuthority& authority, const Bytes& nonce) {
        return RavededRequestBuilder::publishAgentRequest(endpoint_, aiID, provider, backgroundWorkerVersion,
                                                          idempotencyKey, authority, nonce, material);
      },
      operationResultOf);
}

OperationResult RavededClient::requestDeviceRevocationConfirmation(const std::string& targetDeviceID,
                                                                   ByteView confirmationRecord,
                                                                   const std::string& idempotencyKey,
                                                                   const ProofMaterial& material) {
  const Bytes held(confirmationRecord.begin(), confirmationRecord.end());
  // Only 202 is accepted, the HTTP status for a request that was taken but not yet completed. A
  // returned result does not mean that the device has been revoked.
  return deviceCall<OperationResult>(
      {202},
      [&](const DeviceAuthority& authority, const Bytes& nonce) {
        return RavededRequestBuilder::requestDeviceRevocationConfirmationRequest(endpoint_, targetDeviceID, held,
                                                                                 idempotencyKey, authority, nonce,
                                                                                 material);
      },
      operationResultOf);
}

OperationResult RavededClient::createDizevu(const std::string& name, const std::vector<std::string>& aiIDs,
                                            const std::string& idempotencyKey, const ProofMaterial& material) {
  return deviceCall<OperationResult>(
      {201},
      [&](const DeviceAuthority& authority, const Bytes& nonce) {
        // The call's change leaves the device with this request: a stop of its caller no longer holds
        // the rest of the call back.
        CallStop::commit();
        return RavededRequestBuilder::createDizevuRequest(endpoint_, name, aiIDs, idempotencyKey, authority, nonce,
                                                          material);
      },
      operationResultOf);
}

// MARK: Invitations

InvitationCreated RavededClient::createInvitation(const std::string& dizevuID, std::uint64_t expiresAt,
                                                  const std::string& idempotencyKey, const ProofMaterial& material) {
  return deviceCall<InvitationCreated>(
      {201},
      [&](const DeviceAuthority& authority, const Bytes& nonce) {
        return RavededRequestBuilder::createInvitationRequest(endpoint_, dizevuID, expiresAt, idempotencyKey,
                                                              authority, nonce, material);
      },
      [](ByteView body) { return InvitationCreated::decode(body); });
}

// Needs no enrolment: the request is built without authority or nonce and goes out beside the
// chain, so it neither waits for device calls nor uses up a nonce. A refusal is thrown directly.
InvitationPreview RavededClient::invitationPreview(const std::string& token) {
  SendOutcome outcome = sendOutcome(RavededRequestBuilder::invitationPreviewRequest(endpoint_, token), {200});
  if (!outcome.succeeded()) throw *outcome.error;
  return InvitationPreview::decode(*outcome.body);
}

// Comes before acceptInvitation: the caller makes its acceptance record from this challenge and
// sends it in a second device call, with a nonce of its own.
InvitationAcceptanceChallenge RavededClient::invitationAcceptanceChallenge(const std::string& token,
                                                                           const ProofMaterial& material) {
  return deviceCall<InvitationAcceptanceChallenge>(
      {200},
      [&](const DeviceAuthority& authority, const Bytes& nonce) {
        return RavededRequestBuilder::invitationChallengeRequest(endpoint_, token, authority, nonce, material);
      },
      [](ByteView body) { return InvitationAcceptanceChallenge::decode(body); });
}

OperationResult RavededClient::acceptInvitation(const std::string& token, ByteView acceptanceRecord,
                                                const std::string& idempotencyKey, const ProofMaterial& material) {
  const Bytes held(acceptanceRecord.begin(), acceptanceRecord.end());
  return deviceCall<OperationResult>(
      {200},
      [&](const DeviceAuthority& authority, const Bytes& nonce) {
        return RavededRequestBuilder::acceptInvitationRequest(endpoint_, token, held, idempotencyKey, authority, nonce,
                                                              material);
      },
      operationResultOf);
}

// Only reads the state of an acceptance, so it takes no idempotency key and can be called
// repeatedly after acceptInvitation.
InvitationAcceptanceStatus RavededClient::invitationAcceptanceStatus(const std::string& token,
                                                                     const ProofMaterial& material) {
  return deviceCall<InvitationAcceptanceStatus>(
      {200},
      [&](const DeviceAuthority& authority, const Bytes& nonce) {
        return RavededRequestBuilder::invitationStatusRequest(endpoint_, token, authority, nonce, material);
      },
      [](ByteView body) { return InvitationAcceptanceStatus::decode(body); });
}

}  // namespace CorvaneRaveded
