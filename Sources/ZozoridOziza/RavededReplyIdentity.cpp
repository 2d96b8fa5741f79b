/*
 * Derives a reply's request id from a label and the ids alone, so repeating the derivation gives
 * the same id without stored state.
 */
#include "ZozoridOziza/RavededReplyIdentity.hpp"

#include <initializer_list>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "ZozoridOziza/RavededToolArguments.hpp"

namespace ZozoridOziza::RavededReplyIdentity {

namespace {

std::string replyRequestDigest(std::string_view label, std::initializer_list<std::string_view> ids) {
  CorvaneRaveded::Bytes input(label.begin(), label.end());
  // Neither label contains a zero byte, so this one marks where the label ends.
  input.push_back(0);
  for (const std::string_view id : ids) {
    const auto bytes = CorvaneRaveded::Hex::decode(id);
    // The fixed length lets the ids be joined without separators and still be told apart.
    if (!bytes || bytes->size() != 16) throw RavededToolError::invalidArguments("reply_to_event_id");
    input.insert(input.end(), bytes->begin(), bytes->end());
  }
  CorvaneRaveded::Bytes digest = CorvaneRaveded::WireCrypto::sha256(input);
  digest.resize(16);
  return CorvaneRaveded::Hex::encode(digest);
}

}  // namespace

std::string requestID(std::string_view replyToEventID) {
  return replyRequestDigest("CORVANE-REPLY-REQUEST-V1", {replyToEventID});
}

std::string requestID(std::string_view replyToEventID, std::string_view replyingAIID) {
  return replyRequestDigest("CORVANE-AI-REPLY-REQUEST-V1", {replyToEventID, replyingAIID});
}

}  // namespace ZozoridOziza::RavededReplyIdentity
