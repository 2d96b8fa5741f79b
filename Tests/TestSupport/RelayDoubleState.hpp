#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/RelayDirectoryRecords.hpp"
#include "CorvaneRaveded/WireRoster.hpp"

namespace TestSupport {

// A device session that the double issued.
struct RelayDoubleDevice {
  std::string accountID;
  std::string deviceID;
  std::string cnfAuthKeyID;
  CorvaneRaveded::Bytes deviceAuthPublicKey;  // raw Ed25519
  std::string accessToken;
  std::string refreshToken;
  CorvaneRaveded::Bytes currentNonce;  // the nonce the next proof must carry
  std::int64_t expiresAt = 0;
  unsigned refreshCount = 0;
};

// An account session that the double issued.
struct RelayDoubleAccount {
  std::string accountID;
  std::string accountSessionID;
  std::string accessToken;
};

struct RelayDoubleEnvelope {
  std::string id;
  std::string dizevuID;
  std::string fromDevice;
  std::string toDevice;
  std::string payload;      // canonical Base64, as published
  std::string payloadHash;  // lower-case hex SHA-256 of the payload bytes
  std::int64_t createdAt = 0;
  std::string deliveryID;
  bool claimed = false;
};

struct RelayDoubleDelivery {
  std::string deliveryID;
  std::string envelopeID;
  std::string state = "WAITING";
  std::optional<std::string> outcomeHash;
};

// A local AI that a device published.
struct RelayDoubleAgent {
  std::string aiID;
  std::string deviceID;  // the publishing device
  std::string provider;  // "CODEX", "CLAUDE" or "OLLAMA_BETA"
  std::optional<std::string> backgroundWorkerVersion;
};

// What a dizevu's next roster is to be (RelayDoubleDizevus.cpp).
struct RelayDoubleRosterIntent {
  std::uint64_t intentVersion = 1;
  std::string state = "PENDING";  // "PENDING", "FULFILLED" or "CANCELLED"
  std::uint64_t predecessorEpoch = 0;
  CorvaneRaveded::Bytes predecessorHash = CorvaneRaveded::Bytes(32, 0);
  std::string recordFormat = "DizevuBootstrapRosterIntentV1";
  CorvaneRaveded::Bytes record;
  CorvaneRaveded::Bytes recordHash;
  // Of a snapshot intent (RelayDoubleInvitations.cpp): the rows the next roster must carry, in
  // canonical order, and the acceptances it admits.
  std::vector<CorvaneRaveded::WireRoster::Member> proposedMembers;
  std::vector<CorvaneRaveded::Bytes> acceptanceHashes;
};

struct RelayDoubleDizevu {
  std::string dizevuID;
  std::string name;
  std::vector<std::string> aiIDs;
  std::string creatorDevice;
  RelayDoubleRosterIntent intent;
};

// An account registered at the double, with the password it signs in with (RelayDoubleEnrolment.cpp).
struct RelayDoubleRegisteredAccount {
  std::string email;
  std::string password;
  std::string accountID;
  std::optional<std::string> legalConsentVersion;  // as sent at registration
  std::string verificationToken;                   // what the verification call accepts
};

// One pairing of a new device with an account, from the pairing request to the device claim.
struct RelayDoublePairing {
  std::string accountID;
  std::string accountSessionID;
  std::string deviceCode;
  std::string userCode;
  std::string challenge;  // the S256 challenge text the request committed to
  std::string name;
  CorvaneRaveded::Bytes encryptPublicKey;
  CorvaneRaveded::Bytes signPublicKey;
  CorvaneRaveded::Bytes pairingNonce;
  std::int64_t pairingExpiresAt = 0;
  CorvaneRaveded::Bytes pairRequestHash;
  CorvaneRaveded::Bytes deviceAuthPublicKey;  // from the binding
  CorvaneRaveded::Bytes bindingHash;
  bool wirePairProof = false;
  bool deviceAuthPairProof = false;
  CorvaneRaveded::Bytes claimNonce;
  std::string grantID;
  std::string grantRecord;
  std::string authorisationRecord;  // canonical Base64, as answered
  CorvaneRaveded::Bytes authorisationHash;
  std::int64_t authorisationIssuedAt = 0;
  bool authorised = false;
  std::string deviceID;  // once claimed
};

// A device that a pairing claim made: its account and keys.
struct RelayDoubleEnrolledDevice {
  std::string accountID;
  CorvaneRaveded::Bytes deviceAuthPublicKey;
  CorvaneRaveded::Bytes encryptPublicKey;
  CorvaneRaveded::Bytes signPublicKey;
};

struct RelayDoubleSessionChallenge {
  std::string deviceID;
  std::string accountSessionID;
  CorvaneRaveded::Bytes challenge;
  std::int64_t issuedAt = 0;
  std::int64_t expiresAt = 0;
};

// An invitation to a dizevu and its one acceptance (RelayDoubleInvitations.cpp).
struct RelayDoubleInvitation {
  std::string invitationID;
  std::string token;
  std::string dizevuID;
  std::string creatorDevice;
  std::uint64_t expiresAt = 0;
  std::string acceptanceState = "BOUND";  // "BOUND", "PENDING_ROSTER", "ACTIVE", ...
  std::string acceptingDevice;
  CorvaneRaveded::Bytes acceptanceHash;
  std::vector<std::string> acceptedAIs;  // the AIs its acceptance brings in
};

// Everything the double remembers. Guarded by RelayDouble's mutex: reach it through
// RelayDouble::withState or from a handler.
struct RelayDoubleState {
  std::map<std::string, RelayDoubleDevice> devices;    // by device id
  std::map<std::string, RelayDoubleAccount> accounts;  // account sessions, by account session id
  std::vector<RelayDoubleEnvelope> envelopes;          // in publication order
  std::size_t envelopesPublished = 0;                  // every envelope ever stored, deleted ones included
  std::map<std::string, RelayDoubleDelivery> deliveries;
  // Idempotency keys already answered, with the answer's body, by key, method and path.
  std::map<std::string, std::string> idempotentAnswers;
  std::set<CorvaneRaveded::Bytes> usedJTIs;
  // Directory listings (RelayDoubleDirectory.cpp): roster records by dizevu id and identity records
  // by device id, listed as stored (tests may store faulty listings), at most a page size a request.
  std::map<std::string, std::vector<CorvaneRaveded::WireRosterEntry>> rosters;
  std::map<std::string, std::vector<CorvaneRaveded::WireIdentityEntry>> identities;
  // Agents by AI id and dizevus by id (RelayDoubleDizevus.cpp). Published rosters go to `rosters`.
  std::map<std::string, RelayDoubleAgent> agents;
  std::map<std::string, RelayDoubleDizevu> dizevus;
  // Ids that the next created dizevus take, in order, before random ones (lets a test address them).
  std::vector<std::string> nextDizevuIDs;
  // Accounts, pairings, enrolled devices and session challenges (RelayDoubleEnrolment.cpp).
  std::map<std::string, RelayDoubleRegisteredAccount> registeredAccounts;  // by e-mail
  std::map<std::string, RelayDoublePairing> pairings;                      // by device code
  std::map<std::string, RelayDoubleEnrolledDevice> enrolledDevices;        // by device id
  std::map<std::string, RelayDoubleSessionChallenge> sessionChallenges;    // by challenge id
  // Invitations by token (RelayDoubleInvitations.cpp).
  std::map<std::string, RelayDoubleInvitation> invitations;
  std::size_t rosterPageSize = 64;
  std::size_t identityPageSize = 64;
  std::uint64_t nextRequestNumber = 1;
  std::int64_t now = 1'800'000'000;  // the double's clock, whole Unix seconds
  // Whether `now` follows the system clock at every request (the standalone double, whose clients
  // stamp proofs and packages with the real time) instead of standing still.
  bool followsSystemClock = false;
  // Whether invitations end at their expiry on the double's clock: an acceptance not yet admitted
  // then reads EXPIRED and leaves the dizevu's pending intent, which is cancelled once it admits no
  // acceptance. Off by default: most tests stamp invitations with the real time while the double's
  // clock stands still (RelayDoubleInvitations.cpp).
  bool invitationsExpire = false;

  RelayDoubleDevice* deviceByAccessToken(const std::string& token);
  RelayDoubleDevice* deviceByRefreshToken(const std::string& token);
  RelayDoubleAccount* accountByAccessToken(const std::string& token);
  std::string nextRequestID();
};

// Small helpers for handlers.
CorvaneRaveded::Bytes relayDoubleRandomBytes(std::size_t count);
std::string relayDoubleRandomHex(std::size_t byteCount);
std::string relayDoubleRandomToken();  // 43 characters of base64url

}  // namespace TestSupport
