#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/InvitationError.hpp"
#include "CorvaneRaveded/RelayDirectoryRecords.hpp"
#include "CorvaneRaveded/RosterIntentSnapshot.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "CorvaneRaveded/WireCanonicalCBOR.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "CorvaneRaveded/WireRoster.hpp"

// The roster record decoders: one signed roster record, a roster intent snapshot record and a
// relay roster page. Nothing may crash, and whatever a decoder accepts must re-encode from its
// decoded fields to exactly the input bytes.

namespace {

using namespace CorvaneRaveded;

void requireSame(const Bytes& rebuilt, ByteView input) {
  if (rebuilt.size() != input.size() || !std::equal(rebuilt.begin(), rebuilt.end(), input.begin())) std::abort();
}

// The seeds are signed with this key, so mutations of them also reach the signature check.
const Bytes& pinnedKey() {
  static const Bytes key = WireCrypto::ed25519PublicKey(Bytes(32, 0x2A));
  return key;
}

std::vector<CBOR> memberMaps(const std::vector<WireRoster::Member>& members) {
  std::vector<CBOR> rows;
  for (const auto& row : members) rows.push_back(WireRoster::memberMap(row));
  return rows;
}

void fuzzRosterRecord(ByteView input) {
  try {
    WireRoster::signerReference(input);
  } catch (const WireRoster::RosterError&) {
  }
  // Expect the dizevu the record names, so that the checks after it are reached.
  Bytes dizevu(16, 0);
  try {
    if (auto named = CBOR::decodeCanonical(input).valueForIntKey(1)) {
      if (auto bytes = named->byteString()) dizevu = *bytes;
    }
  } catch (const CBORDecodeError&) {
  }
  bool resolved = false;
  const WireRoster::SignerKeyResolver resolver = [&](ByteView, ByteView) -> std::optional<Bytes> {
    resolved = true;
    return pinnedKey();
  };
  std::optional<WireRoster::Snapshot> snapshot;
  try {
    snapshot = WireRoster::verifySnapshot(input, dizevu, resolver);
  } catch (const WireRoster::RosterError&) {
  }
  if (!resolved) return;
  // Every structural check passed: the decoded fields and rows write the record back unchanged.
  const CBOR decoded = CBOR::decodeCanonical(input);
  std::vector<WireRoster::Member> members;
  for (const CBOR& row : *decoded.mapEntries()->at(7).arrayElements()) members.push_back(WireRoster::member(row));
  CBOR::Map map = *decoded.mapEntries();
  map[7] = CBOR::array(memberMaps(members));
  requireSame(CBOR::map(map).encoded(), input);
  if (snapshot) {
    requireSame(snapshot->record, input);
    if (snapshot->members != members || snapshot->rosterHash != WireRoster::hash(input)) std::abort();
  }
}

void fuzzSnapshotRecord(ByteView input) {
  try {
    const RosterIntentSnapshotV1 snapshot = RosterIntentSnapshotV1::decode(input, RosterIntentSnapshotV1::recordHash(input));
    std::vector<CBOR> hashes;
    for (const Bytes& hash : snapshot.acceptanceHashes) hashes.push_back(CBOR::bytes(hash));
    const CBOR rebuilt = CBOR::map({
        {0, CBOR::uint(1)},
        {1, CBOR::bytes(snapshot.dizevuID)},
        {2, CBOR::uint(snapshot.intentVersion)},
        {3, CBOR::uint(snapshot.predecessorEpoch)},
        {4, CBOR::bytes(snapshot.predecessorHash)},
        {5, CBOR::array(std::move(hashes))},
        {6, CBOR::array(memberMaps(snapshot.proposedMembers))},
        {7, CBOR::uint(snapshot.createdAt)},
    });
    requireSame(rebuilt.encoded(), input);
  } catch (const InvitationError&) {
  } catch (const WireRoster::RosterError&) {
  }
}

void fuzzRosterPage(ByteView input) {
  try {
    const WireRosterPage page = WireRosterPage::decode(input);
    for (const WireRosterEntry& entry : page.records) {
      if (entry.epoch == 0 || WireRoster::hash(entry.record) != entry.rosterHash || entry.epoch > page.zediAfterEpoch) {
        std::abort();
      }
    }
  } catch (const StrictJSONError&) {
  } catch (const RavededError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  fuzzRosterRecord(input);
  fuzzSnapshotRecord(input);
  fuzzRosterPage(input);
  return 0;
}
