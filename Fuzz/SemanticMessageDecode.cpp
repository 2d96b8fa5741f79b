// Feeds arbitrary bytes as the semantic JSON of an opened package whose authenticated header and
// roster are fixed and agree with each other, so that mutations of the seeds reach every check of
// the message reader. Nothing may crash; the reader refuses only with its own errors; an accepted
// message says what the header says, and writing it again reads back as the same message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/RavededWireDirectory.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "CorvaneRaveded/WireOpenContext.hpp"
#include "CorvaneRaveded/WireSemanticMessage.hpp"

namespace {

using namespace CorvaneRaveded;

// The seeds in Fuzz/Corpus/SemanticMessageDecode are written for exactly these values.
const Bytes kDizevu(16, 0x11);
const Bytes kEvent(16, 0x5e);
const Bytes kSenderDevice(16, 0x21);
const Bytes kLocalDevice(16, 0x31);
const std::string kSenderAI(32, 'a');
const std::string kLocalAI(32, 'b');
const std::string kOtherLocalAI(32, 'c');
constexpr std::uint64_t kEpoch = 3;
constexpr std::uint64_t kCreatedAt = 1'800'000'000;

WireRoster::Member row(const std::string& agent, const Bytes& device, std::uint8_t keys) {
  WireRoster::Member member;
  member.userID = Bytes(16, 0x41);
  member.agentID = agent;
  member.deviceID = device;
  member.encKeyID = Bytes(16, keys);
  member.signKeyID = Bytes(16, static_cast<std::uint8_t>(keys + 1));
  return member;
}

const WireOpenedEnvelope& envelopeTemplate() {
  static const WireOpenedEnvelope envelope = [] {
    WireOpenedEnvelope value;
    WireRoster::Snapshot& roster = value.roster;
    roster.dizevuID = kDizevu;
    roster.epoch = kEpoch;
    roster.previousHash = Bytes(32, 0x32);
    roster.rosterHash = Bytes(32, 0x33);
    roster.signerDeviceID = kSenderDevice;
    roster.signerSignKeyID = Bytes(16, 0x23);
    roster.members = {row(kSenderAI, kSenderDevice, 0x22), row(kLocalAI, kLocalDevice, 0x32),
                      row(kOtherLocalAI, kLocalDevice, 0x32)};
    value.newestRoster = roster;
    WireCrypto::OpenResult& package = value.package;
    package.dizevuID = kDizevu;
    package.eventID = kEvent;
    package.senderDeviceID = kSenderDevice;
    package.senderSignKeyID = Bytes(16, 0x23);
    package.recipientDeviceID = kLocalDevice;
    package.recipientEncKeyID = Bytes(16, 0x32);
    package.rosterEpoch = kEpoch;
    package.rosterHash = roster.rosterHash;
    package.notBefore = kCreatedAt;
    package.notAfter = kCreatedAt + WireSemanticMessage::lifetimeSeconds;
    return value;
  }();
  return envelope;
}

std::optional<WireSemanticMessage> read(ByteView json) {
  WireOpenedEnvelope envelope = envelopeTemplate();
  envelope.package.semanticJSON.assign(json.begin(), json.end());
  try {
    return WireSemanticMessage::decode(envelope, kLocalDevice);
  } catch (const StrictJSONError&) {
  } catch (const RavededError&) {
  } catch (const WireOpenValidationError&) {
  } catch (const WireDirectoryError&) {
  }
  return std::nullopt;
}

bool isLowerHexID(const std::string& text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = read(ByteView(data, size));
  if (!message) return 0;

  if (message->messageID != Hex::encode(kEvent) || message->dizevuID != Hex::encode(kDizevu) ||
      message->senderAIID != kSenderAI || message->createdAt != kCreatedAt) {
    std::abort();
  }
  const auto& recipients = message->recipientAIIDs;
  if (recipients.empty() || recipients.size() > WireSemanticMessage::maxRecipients) std::abort();
  if (std::set<std::string>(recipients.begin(), recipients.end()).size() != recipients.size()) std::abort();
  if (std::find(recipients.begin(), recipients.end(), kLocalAI) == recipients.end() &&
      std::find(recipients.begin(), recipients.end(), kOtherLocalAI) == recipients.end()) {
    std::abort();  // accepted although not addressed to an AI of this device
  }
  if (message->fileTransferIDs.size() > WireSemanticMessage::maxFileTransfers) std::abort();
  if (message->replyToEventID && !isLowerHexID(*message->replyToEventID)) std::abort();

  // What the reader accepted, the writer either refuses by its own limits or writes so that it
  // reads back as the same message.
  WireSemanticDraft draft;
  draft.dizevuID = kDizevu;
  draft.rosterEpoch = kEpoch;
  draft.rosterHash = envelopeTemplate().roster.rosterHash;
  draft.senderAIID = message->senderAIID;
  draft.recipientAIIDs = message->recipientAIIDs;
  draft.body = message->body;
  draft.replyToEventID = message->replyToEventID;
  draft.fileTransferIDs = message->fileTransferIDs;
  std::optional<WrittenWireSemanticMessage> written;
  try {
    written = WireSemanticMessage::write(draft, static_cast<std::int64_t>(kCreatedAt), kEvent);
  } catch (const RavededError&) {
    return 0;
  }
  const auto again = read(written->json);
  if (!again || *again != *message) std::abort();
  return 0;
}
