// Feeds arbitrary bytes as the relay's roster intent answer. Nothing may crash; the decoder refuses
// only with the relay contract's errors and those of the snapshot record; what it accepts keeps
// its promises: ids and hashes of their sizes, a record hash that matches the record, a snapshot
// exactly for the two snapshot formats and agreeing with the outer members.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/InvitationError.hpp"
#include "CorvaneRaveded/RelayDirectoryRecords.hpp"
#include "CorvaneRaveded/RosterIntentSnapshot.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "CorvaneRaveded/WireRoster.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace CorvaneRaveded;
  RosterIntent intent;
  try {
    intent = RosterIntent::decode(ByteView(data, size));
  } catch (const StrictJSONError&) {
    return 0;
  } catch (const RavededError&) {
    return 0;
  } catch (const InvitationError&) {
    return 0;
  } catch (const WireRoster::RosterError&) {
    return 0;
  }
  if (intent.dizevuID.size() != 32 || intent.intentVersion == 0 || intent.predecessorHash.size() != 32 ||
      intent.record.empty() || intent.recordHash.size() != 32) {
    std::abort();
  }
  if (intent.recordFormat == RosterIntent::RecordFormat::dizevuBootstrap) {
    if (intent.snapshot) std::abort();
    constexpr std::string_view label("CORVANE-ROSTER-INTENT-BOOTSTRAP-HASH-V1\0", 40);
    Bytes input(label.begin(), label.end());
    append(input, intent.record);
    if (WireCrypto::sha256(input) != intent.recordHash) std::abort();
  } else {
    if (!intent.snapshot) std::abort();
    if (RosterIntentSnapshotV1::recordHash(intent.record) != intent.recordHash) std::abort();
    if (Hex::encode(intent.snapshot->dizevuID) != intent.dizevuID ||
        intent.snapshot->intentVersion != intent.intentVersion ||
        intent.snapshot->predecessorEpoch != intent.predecessorEpoch ||
        intent.snapshot->predecessorHash != intent.predecessorHash) {
      std::abort();
    }
  }
  return 0;
}
