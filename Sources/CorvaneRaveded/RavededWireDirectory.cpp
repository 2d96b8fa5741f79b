/*
 * Turns a relay's roster and identity listings into verified answers for sending and receiving.
 * The public calls all start in verifiedRosterHistory, which pages the roster, checks each record
 * against its signer's identity history and offers the newest epoch to the floor store. Identity
 * histories are fetched on demand through identityHistory and kept in a cache that lives only as
 * long as the call. resolve then builds sealing targets from the newest snapshot, while open picks
 * the snapshot a package names and decrypts with this device's key. Failures leave as exceptions,
 * so no partly checked result reaches a caller.
 */
#include "CorvaneRaveded/RavededWireDirectory.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <stdexcept>

#include "CorvaneRaveded/AuthControls.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/LibrarySupport.hpp"
#include "CorvaneRaveded/RavededClient.hpp"
#include "CorvaneRaveded/RosterFloorStore.hpp"
#include "CorvaneRaveded/SealedPackage.hpp"
#include "CorvaneRaveded/UnicodeText.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "CorvaneRaveded/WireOpenContext.hpp"

namespace CorvaneRaveded {

namespace {

// The algorithm goes into the id along with the key, so an id from a roster row or header has to
// be compared through the helper for the same kind of key.
Bytes encKeyIDOf(ByteView publicKey) { return WireCrypto::keyID(WireCrypto::keyAlgorithmX25519, publicKey); }
Bytes signKeyIDOf(ByteView publicKey) { return WireCrypto::keyID(WireCrypto::keyAlgorithmEd25519, publicKey); }

// A private key that is wiped however the call ends.
class WipedKey {
 public:
  // The key is taken by value, so callers must move it in; a copied argument would leave the
  // caller's own buffer unwiped.
  explicit WipedKey(Bytes key) : key_(std::move(key)) {}
  // With copying deleted there is one holder per buffer, and no second copy outlives the wipe.
  WipedKey(const WipedKey&) = delete;
  WipedKey& operator=(const WipedKey&) = delete;
  ~WipedKey() {
    // OPENSSL_cleanse is used because a plain memset just before the buffer is freed may be
    // optimised away. The empty check avoids handing it a possibly null pointer.
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
  }
  ByteView view() const { return key_; }

 private:
  Bytes key_;
};

}  // namespace

// The constructor calls this while building what_, so it may read case_ but not the members
// initialised after it.
const char* WireDirectoryError::caseName() const noexcept {
  switch (case_) {
    case Case::identityUnavailable: return "identityUnavailable";
    case Case::memberKeyMismatch: return "memberKeyMismatch";
    case Case::recipientNotInRoster: return "recipientNotInRoster";
    case Case::emptyRoster: return "emptyRoster";
    case Case::incompleteRosterHistory: return "incompleteRosterHistory";
    case Case::identityHashMismatch: return "identityHashMismatch";
    case Case::localDeviceNotInRoster: return "localDeviceNotInRoster";
    case Case::ambiguousLocalAI: return "ambiguousLocalAI";
    case Case::rosterRollback: return "rosterRollback";
    case Case::rosterEquivocation: return "rosterEquivocation";
  }
  return "emptyRoster";
}

// what_ can call caseName() because case_ is declared, and so initialised, first. The body reads
// text_ since the parameter has been moved from. For example, recipientNotInRoster("a1") yields
// "recipientNotInRoster: a1", while emptyRoster() yields just the case name.
WireDirectoryError::WireDirectoryError(Case errorCase, std::string text)
    : case_(errorCase), text_(std::move(text)), what_(caseName()) {
  if (!text_.empty()) what_ += ": " + text_;
}

std::vector<WireCrypto::Recipient> WireSendSnapshot::sealingRecipients() const {
  std::vector<WireCrypto::Recipient> result;
  result.reserve(recipients.size());
  for (const WireSendRecipient& recipient : recipients) {
    result.push_back(WireCrypto::Recipient{recipient.deviceID, recipient.encryptionPublicKey});
  }
  return result;
}

RavededWireDirectory::RavededWireDirectory(std::shared_ptr<RavededClient> client, Bytes localDeviceID,
                                           LocalWireIdentity localWire,
                                           std::shared_ptr<WireRosterFloorStoring> rosterFloors, Clock clock)
    : client_(std::move(client)),
      localDeviceID_(std::move(localDeviceID)),
      localWire_(std::move(localWire)),
      rosterFloors_(std::move(rosterFloors)),
      clock_(std::move(clock)) {
  // The members are tested, not the parameters, which are already null after the moves above.
  if (!client_ || !rosterFloors_) throw std::invalid_argument("wire directory needs a client and a floor store");
}

std::chrono::system_clock::time_point RavededWireDirectory::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

// Works in three steps: collect every page, replay the records through one chain from epoch 1,
// then offer the newest snapshot to the floor. The returned snapshots are never empty, which is
// why callers use back() unchecked. The cache comes back too, so signer histories fetched here are
// not requested again.
RavededWireDirectory::VerifiedRosterHistory RavededWireDirectory::verifiedRosterHistory(ByteView dizevuID) {
  const std::string dizevuHex = Hex::encode(dizevuID);

  // Page through the listing, following only the cursors the relay gives, each of which must move on.
  std::vector<WireRosterEntry> records;
  std::uint64_t cursor = 0;
  while (true) {
    // The proof is made anew for each page, stamped with the current time, rather than reused
    // across the loop.
    WireRosterPage page = client_->listRosters(dizevuHex, cursor, ProofMaterial::fresh(now()));
    if (page.records.empty()) {
      // An empty page ends the listing only if it echoes the cursor that was sent. With epochs 1
      // to 70 in pages of 64, the requests carry 0, 64 and 70, and the last must come back empty
      // with cursor 70.
      if (page.zediAfterEpoch != cursor) throw WireDirectoryError::incompleteRosterHistory();
      break;
    }
    const std::uint64_t lastEpoch = page.records.back().epoch;
    for (WireRosterEntry& entry : page.records) records.push_back(std::move(entry));
    // The page decoder lets the cursor lie beyond the last record; here it must equal it, since a
    // larger value would skip epochs unseen. The size cap ends the loop for a relay that never
    // sends an empty page.
    if (page.zediAfterEpoch != lastEpoch || records.size() > maxListedRecords) {
      throw WireDirectoryError::incompleteRosterHistory();
    }
    cursor = page.zediAfterEpoch;
  }
  if (records.empty()) throw WireDirectoryError::emptyRoster();
  if (records.front().epoch != 1) throw WireDirectoryError::incompleteRosterHistory();

  VerifiedRosterHistory history;
  WireRoster::Chain chain;
  history.snapshots.reserve(records.size());
  for (const WireRosterEntry& entry : records) {
    // The signer named in the record is still just a claim. It selects which device history to
    // load, and the key must then be found in that history.
    const WireRoster::SignerReference signer = WireRoster::signerReference(entry.record);
    const IdentityHistory& signerHistory = identityHistory(dizevuHex, signer.deviceID, history.cache);
    const auto pinned = std::find_if(signerHistory.begin(), signerHistory.end(), [&](const auto& identity) {
      return sameBytes(signKeyIDOf(identity.signPublic), signer.signKeyID);
    });
    if (pinned == signerHistory.end()) throw WireDirectoryError::memberKeyMismatch(Hex::encode(signer.deviceID));
    const WireIdentityRecord::Validated& identity = *pinned;
    // The chain asks for a key by device and key id and gets one only for the pinned identity; any
    // other pair yields no key.
    WireRoster::Snapshot snapshot =
        chain.accept(entry.record, dizevuID, [&identity](ByteView deviceID, ByteView keyID) -> std::optional<Bytes> {
          if (sameBytes(deviceID, identity.deviceID) && sameBytes(signKeyIDOf(identity.signPublic), keyID)) {
            return identity.signPublic;
          }
          return std::nullopt;
        });
    // The epoch and hash beside the record are the relay's own statement, so they must agree with
    // what the chain derived from the record itself.
    if (snapshot.epoch != entry.epoch || snapshot.rosterHash != entry.rosterHash) {
      throw WireDirectoryError::identityHashMismatch();
    }
    history.snapshots.push_back(std::move(snapshot));
  }

  // Only a wholly verified chain may raise the floor.
  const WireRoster::Snapshot& newest = history.snapshots.back();
  // This runs for every public call, so the floor may rise even when the package or send that
  // prompted it is refused later. Floor errors other than rollback and equivocation pass through
  // unchanged.
  try {
    rosterFloors_->accept(dizevuID, newest.epoch, newest.rosterHash);
  } catch (const WireRosterFloorError& error) {
    if (error.errorCase() == WireRosterFloorError::Case::rollback) throw WireDirectoryError::rosterRollback();
    if (error.errorCase() == WireRosterFloorError::Case::equivocation) throw WireDirectoryError::rosterEquivocation();
    throw;
  }
  return history;
}

// Returns a reference into the cache. std::map does not move its nodes on insertion, so callers
// may hold several histories while further devices are loaded, but none beyond the cache's life.
const RavededWireDirectory::IdentityHistory& RavededWireDirectory::identityHistory(const std::string& dizevuIDHex,
                                                                                   ByteView deviceID,
                                                                                   IdentityCache& cache) {
  const Bytes device = copyOf(deviceID);
  if (auto found = cache.find(device); found != cache.end()) return found->second;

  const std::string deviceHex = Hex::encode(deviceID);
  std::vector<WireIdentityEntry> entries;
  std::uint64_t cursor = 0;
  while (true) {
    std::vector<WireIdentityEntry> list =
        client_->listDeviceIdentities(dizevuIDHex, deviceHex, cursor, ProofMaterial::fresh(now()));
    if (list.empty()) break;
    // Generations rise strictly within a decoded list, so checking the front is enough to show the
    // whole page is new. After cursor 64, a page starting at 64 is refused instead of being
    // appended twice.
    if (list.front().generation <= cursor) throw WireDirectoryError::identityUnavailable(deviceHex);
    const std::uint64_t last = list.back().generation;
    for (WireIdentityEntry& entry : list) entries.push_back(std::move(entry));
    if (entries.size() > maxListedRecords) throw WireDirectoryError::identityUnavailable(deviceHex);
    cursor = last;
  }
  if (entries.empty()) throw WireDirectoryError::identityUnavailable(deviceHex);

  // Every listed hash is checked before any record is read, so a tampered listing is refused whole.
  for (const WireIdentityEntry& entry : entries) {
    if (WireCrypto::sha256(entry.record) != entry.identityHash) throw WireDirectoryError::identityHashMismatch();
  }
  IdentityHistory validated;
  validated.reserve(entries.size());
  for (const WireIdentityEntry& entry : entries) {
    // Each record is validated against the one before it, and the first against none, so the
    // entries must be handled in generation order.
    std::optional<WireIdentityRecord::Validated> previous;
    if (!validated.empty()) previous = validated.back();
    validated.push_back(WireIdentityRecord::validate(entry.record, deviceID, entry.generation, previous));
  }
  return cache.emplace(device, std::move(validated)).first->second;
}

// Ties a roster row to the identity of the generation it names, by both key ids. A row naming
// generation 2 but carrying generation 3's key ids fails, even though both generations exist.
void RavededWireDirectory::require(const WireRoster::Member& member, const IdentityHistory& history) {
  const auto identity = std::find_if(history.begin(), history.end(), [&](const auto& candidate) {
    return candidate.generation == member.keyGeneration;
  });
  if (identity == history.end() || encKeyIDOf(identity->encPublic) != member.encKeyID ||
      signKeyIDOf(identity->signPublic) != member.signKeyID) {
    throw WireDirectoryError::memberKeyMismatch(Hex::encode(member.deviceID));
  }
}

WireSendSnapshot RavededWireDirectory::resolve(ByteView dizevuID, const std::vector<std::string>& recipientAIIDs,
                                               const std::optional<std::string>& senderAIID) {
  VerifiedRosterHistory history = verifiedRosterHistory(dizevuID);
  const WireRoster::Snapshot& roster = history.snapshots.back();
  const std::string dizevuHex = Hex::encode(dizevuID);

  // A send is refused when any row of the current roster disagrees with its device, not only a
  // recipient's row: a roster that lies about one device is not one to seal under.
  for (const WireRoster::Member& row : roster.members) {
    require(row, identityHistory(dizevuHex, row.deviceID, history.cache));
  }

  // These pointers refer into roster.members, so the snapshot must stay in place until they are no
  // longer needed.
  std::vector<const WireRoster::Member*> localRows;
  for (const WireRoster::Member& row : roster.members) {
    if (row.deviceID == localDeviceID_) localRows.push_back(&row);
  }
  if (localRows.empty()) throw WireDirectoryError::localDeviceNotInRoster();

  std::string sender;
  // A named sender keeps the caller's spelling, even where the row's differs but is canonically
  // equal. With none named, rows are reduced to distinct AIs: rows A, A give sender A, while A, A,
  // B are ambiguous.
  if (senderAIID) {
    const bool carried = std::any_of(localRows.begin(), localRows.end(), [&](const WireRoster::Member* row) {
      return UnicodeText::canonicallyEqual(row->agentID, *senderAIID);
    });
    if (!carried) throw WireDirectoryError::localDeviceNotInRoster();
    sender = *senderAIID;
  } else {
    std::vector<std::string> distinct;
    for (const WireRoster::Member* row : localRows) {
      const bool seen = std::any_of(distinct.begin(), distinct.end(), [&](const std::string& agent) {
        return UnicodeText::canonicallyEqual(agent, row->agentID);
      });
      if (!seen) distinct.push_back(row->agentID);
    }
    if (distinct.size() != 1) throw WireDirectoryError::ambiguousLocalAI();
    sender = distinct.front();
  }

  // This device's rows all carry the same keys; the first stands for them. The device must still
  // hold exactly the keys of its newest generation, and the roster must name that generation.
  const WireRoster::Member& localRow = *localRows.front();
  const std::string localHex = Hex::encode(localDeviceID_);
  const IdentityHistory& localHistory = identityHistory(dizevuHex, localDeviceID_, history.cache);
  if (localHistory.empty()) throw WireDirectoryError::memberKeyMismatch(localHex);
  const WireIdentityRecord::Validated& newestLocal = localHistory.back();
  // The keys held, the newest listed generation and the roster row must all agree. If the device
  // has moved to generation 3 while the roster still names 2, sending is refused.
  if (newestLocal.generation != localRow.keyGeneration || localWire_.encryptPublicKey() != newestLocal.encPublic ||
      localWire_.signPublicKey() != newestLocal.signPublic || encKeyIDOf(newestLocal.encPublic) != localRow.encKeyID ||
      signKeyIDOf(newestLocal.signPublic) != localRow.signKeyID) {
    throw WireDirectoryError::memberKeyMismatch(localHex);
  }

  WireSendSnapshot snapshot;
  snapshot.senderAIID = std::move(sender);
  // Each requested AI adds one recipient per matching row, so an AI on three devices gives three
  // entries. A repeated id repeats its entries, and an empty request list gives no recipients.
  for (const std::string& aiID : recipientAIIDs) {
    bool found = false;
    for (const WireRoster::Member& row : roster.members) {
      if (!UnicodeText::canonicallyEqual(row.agentID, aiID)) continue;
      found = true;
      const IdentityHistory& rowHistory = identityHistory(dizevuHex, row.deviceID, history.cache);
      const auto identity = std::find_if(rowHistory.begin(), rowHistory.end(), [&](const auto& candidate) {
        return candidate.generation == row.keyGeneration;
      });
      if (identity == rowHistory.end()) throw WireDirectoryError::identityUnavailable(Hex::encode(row.deviceID));
      snapshot.recipients.push_back(WireSendRecipient{aiID, row.deviceID, identity->encPublic});
    }
    if (!found) throw WireDirectoryError::recipientNotInRoster(aiID);
  }
  // The move comes last because roster, localRows and localRow all refer into this snapshot.
  snapshot.roster = std::move(history.snapshots.back());
  return snapshot;
}

WireRoster::Snapshot RavededWireDirectory::latestRoster(ByteView dizevuID) {
  VerifiedRosterHistory history = verifiedRosterHistory(dizevuID);
  return std::move(history.snapshots.back());
}

WireOpenedEnvelope RavededWireDirectory::open(ByteView package, ByteView dizevuID, std::uint64_t now) {
  // Nothing has been decrypted yet, so these header values serve to choose the roster, rows and
  // keys. openMessage later hands its authenticated header to the context for checking.
  const WireCrypto::AuthenticatedHeader header = WireCrypto::packageHeaderReference(package);
  // Refused before any relay call: the route is the one thing known without the directory.
  if (!sameBytes(header.dizevuID, dizevuID) || header.recipientDeviceID != localDeviceID_) {
    throw WireOpenValidationError::routeMismatch();
  }

  VerifiedRosterHistory history = verifiedRosterHistory(dizevuID);
  // Epoch and hash must both match: the right epoch with another hash names a roster that is not
  // in this chain.
  const auto named = std::find_if(history.snapshots.begin(), history.snapshots.end(), [&](const auto& snapshot) {
    return snapshot.epoch == header.rosterEpoch && snapshot.rosterHash == header.rosterHash;
  });
  if (named == history.snapshots.end()) throw WireOpenValidationError::rosterMismatch();
  const WireRoster::Snapshot& roster = *named;
  const WireRoster::Snapshot& newest = history.snapshots.back();

  const std::string senderHex = Hex::encode(header.senderDeviceID);
  const auto senderRowOf = [&](const WireRoster::Snapshot& snapshot) {
    return std::find_if(snapshot.members.begin(), snapshot.members.end(), [&](const WireRoster::Member& row) {
      return row.deviceID == header.senderDeviceID && row.signKeyID == header.senderSignKeyID;
    });
  };
  const auto senderRow = senderRowOf(roster);
  if (senderRow == roster.members.end()) throw WireDirectoryError::memberKeyMismatch(senderHex);
  // A package may name an older epoch, but a device removed (or re-keyed) since then must not keep
  // speaking by naming the roster from before its removal.
  if (senderRowOf(newest) == newest.members.end()) throw WireDirectoryError::memberKeyMismatch(senderHex);

  const auto localRow = std::find_if(roster.members.begin(), roster.members.end(), [&](const WireRoster::Member& row) {
    return row.deviceID == localDeviceID_ && row.encKeyID == header.recipientEncKeyID;
  });
  if (localRow == roster.members.end()) throw WireDirectoryError::localDeviceNotInRoster();

  const std::string dizevuHex = Hex::encode(dizevuID);
  const IdentityHistory& senderHistory = identityHistory(dizevuHex, header.senderDeviceID, history.cache);
  const IdentityHistory& localHistory = identityHistory(dizevuHex, localDeviceID_, history.cache);
  require(*senderRow, senderHistory);
  require(*localRow, localHistory);

  // Dereferences the search result without a check, which holds only because require has already
  // found that generation in the same history.
  const auto generationOf = [](const IdentityHistory& identities, std::uint64_t generation) {
    return *std::find_if(identities.begin(), identities.end(),
                         [&](const auto& identity) { return identity.generation == generation; });
  };
  const WireIdentityRecord::Validated senderIdentity = generationOf(senderHistory, senderRow->keyGeneration);
  const WireIdentityRecord::Validated localIdentity = generationOf(localHistory, localRow->keyGeneration);
  // Only the encryption key is compared, as it is the one private key used for opening. A package
  // sealed to a generation this device no longer holds stops here.
  if (localWire_.encryptPublicKey() != localIdentity.encPublic) {
    throw WireDirectoryError::memberKeyMismatch(Hex::encode(localDeviceID_));
  }

  WireOpenContext context;
  context.dizevuID = copyOf(dizevuID);
  context.senderDeviceID = header.senderDeviceID;
  context.recipientDeviceID = localDeviceID_;
  context.senderSignKeyID = header.senderSignKeyID;
  context.recipientEncKeyID = header.recipientEncKeyID;
  context.rosterEpoch = roster.epoch;
  context.rosterHash = roster.rosterHash;
  context.now = now;

  // Private keys are exported only after the directory checks have passed. Both are wrapped at
  // once, including the signing key that opening does not use, so both are wiped even if
  // openMessage throws.
  LocalWireIdentity::ExportedKeys keys = localWire_.exportPrivateForKeychain();
  const WipedKey encryptionKey(std::move(keys.encryption));
  const WipedKey signingKey(std::move(keys.signing));
  WireCrypto::OpenResult opened =
      WireCrypto::openMessage(package, encryptionKey.view(), senderIdentity.signPublic,
                              [&context](const WireCrypto::AuthenticatedHeader& authenticated) {
                                context.validate(authenticated);
                              });
  // The rosters are copied, not moved, because roster and newest are the same element when the
  // package names the latest epoch.
  return WireOpenedEnvelope{std::move(opened), roster, newest};
}

}  // namespace CorvaneRaveded
