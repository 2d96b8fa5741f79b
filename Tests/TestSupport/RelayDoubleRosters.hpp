#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/WireRoster.hpp"
#include "TestSupport/RelayDoubleState.hpp"

// The roster side of the double that several areas share: the newest roster it holds, snapshot
// intents built on it, and what follows when a published roster fulfils an intent.
namespace TestSupport {

// Resolves a device's signing key from the identity records published at the double.
CorvaneRaveded::WireRoster::SignerKeyResolver relayDoublePublishedSigners(const RelayDoubleState& state);

// The dizevu's newest roster, verified through its whole chain; nothing without a roster or when
// the chain does not verify.
std::optional<CorvaneRaveded::WireRoster::Snapshot> relayDoubleLatestRoster(const RelayDoubleState& state,
                                                                            const std::string& dizevuID);

// A pending snapshot intent of `recordFormat` ("RosterIntentSnapshotV1" or "RosterRemovalIntentV1")
// proposing `proposed` after the dizevu's newest roster, with the next intent version. The rows are
// kept in canonical order, the acceptance hashes ascending.
RelayDoubleRosterIntent relayDoubleSnapshotIntent(const RelayDoubleState& state, const RelayDoubleDizevu& dizevu,
                                                  std::vector<CorvaneRaveded::WireRoster::Member> proposed,
                                                  std::vector<CorvaneRaveded::Bytes> acceptanceHashes,
                                                  const std::string& recordFormat);

// Whether a verified successor carries exactly the rows its snapshot intent proposed (a bootstrap
// intent proposes nothing to compare).
bool relayDoubleSuccessorMatchesIntent(const RelayDoubleRosterIntent& intent,
                                       const CorvaneRaveded::WireRoster::Snapshot& successor);

// After a published roster fulfilled the dizevu's intent: the acceptances it admitted are active.
void relayDoubleIntentFulfilled(RelayDoubleState& state, const RelayDoubleDizevu& dizevu);

// With `invitationsExpire`: every invitation whose expiry the double's clock has reached and that
// no roster admitted ends (EXPIRED); an acceptance of it leaves its dizevu's pending intent, rows and
// hash, and an intent left admitting nobody is cancelled.
void relayDoubleEndExpiredInvitations(RelayDoubleState& state);

}  // namespace TestSupport
