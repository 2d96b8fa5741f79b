#pragma once

// The runtime's envelope sealer: writes the semantic message of one outbound message and seals it
// once for every recipient device that the wire directory resolves, binding each package to the
// recipient AI it was sealed for.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/LocalWireIdentity.hpp"
#include "CorvaneRaveded/RavededWireDirectory.hpp"
#include "ZozoridOziza/RavededMCPCollaborators.hpp"

namespace ZozoridOziza {

// The reason of RavededToolError::invalidArguments for a message whose semantic message cannot fit
// the largest padding bucket; preparation and sealing refuse with the same text.
inline constexpr std::string_view oversizedMessageReason = "body too large to seal";

// Whether a message with these contents can be sealed at all: its semantic message, written with
// the smallest roster epoch and clock a sealer could use, fits the largest padding bucket. A false
// answer is final; a true one near the limit is settled by the sealer, whose real epoch and clock
// may add a few digits. The arguments must already hold the tool's rules.
bool semanticMessageMayFit(std::string_view dizevuID, const std::vector<std::string>& recipientAIIDs,
                           const std::string& body, const std::vector<std::string>& fileTransferIDs,
                           const std::optional<std::string>& replyToEventID);

// One sealing at a time per runtime: the resolution of recipients (relay reads through the wire
// directory) runs outside the lock, the writing and sealing inside it.
class ADR0006EnvelopeSealer final : public EnvelopeSealing {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // The wire directory's resolution of a send: dizevu id bytes, recipient AI ids, optional sender.
  using Resolver = std::function<CorvaneRaveded::WireSendSnapshot(
      CorvaneRaveded::ByteView, const std::vector<std::string>&, const std::optional<std::string>&)>;

  // Stores the values; makes no call. Without a clock the system clock stamps each message.
  ADR0006EnvelopeSealer(std::shared_ptr<CorvaneRaveded::RavededWireDirectory> directory,
                        CorvaneRaveded::Bytes localDeviceID, CorvaneRaveded::LocalWireIdentity localWire,
                        Clock now = {});
  // The same over any resolution, for callers that hold a send snapshot already.
  ADR0006EnvelopeSealer(Resolver resolve, CorvaneRaveded::Bytes localDeviceID,
                        CorvaneRaveded::LocalWireIdentity localWire, Clock now = {});

  // One envelope per resolved recipient, in the directory's recipient order, all of one fresh event.
  // Raises RavededToolError::invalidArguments with "dizevu_id" (not 16 bytes of hex),
  // oversizedMessageReason, "wire event binding" or "wire recipient binding"; the directory's,
  // the writer's and the wire layer's errors pass on unchanged.
  std::vector<SealedRavededEnvelope> seal(const std::string& body, const std::string& dizevuID,
                                          const std::vector<std::string>& recipientAIIDs,
                                          const std::optional<std::string>& senderAIID,
                                          const std::vector<std::string>& fileTransferIDs,
                                          const std::optional<std::string>& replyToEventID) override;

 private:
  std::int64_t nowSeconds() const;

  const Resolver resolve_;
  const CorvaneRaveded::Bytes localDeviceID_;
  const CorvaneRaveded::LocalWireIdentity localWire_;
  const Clock now_;
  std::mutex sealing_;  // never held while the directory reads from the relay
};

}  // namespace ZozoridOziza
