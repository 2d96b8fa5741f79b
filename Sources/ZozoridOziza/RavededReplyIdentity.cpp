#include "ZozoridOziza/RavededReplyIdentity.hpp"

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "ZozoridOziza/RavededToolArguments.hpp"

namespace ZozoridOziza::RavededReplyIdentity {

std::string requestID(std::string_view replyToEventID) {
  const auto eventID = CorvaneRaveded::Hex::decode(replyToEventID);
  if (!eventID || eventID->size() != 16) throw RavededToolError::invalidArguments("reply_to_event_id");
  static constexpr std::string_view label = "CORVANE-REPLY-REQUEST-V1";
  CorvaneRaveded::Bytes input(label.begin(), label.end());
  input.push_back(0);
  input.insert(input.end(), eventID->begin(), eventID->end());
  CorvaneRaveded::Bytes digest = CorvaneRaveded::WireCrypto::sha256(input);
  digest.resize(16);
  return CorvaneRaveded::Hex::encode(digest);
}

}  // namespace ZozoridOziza::RavededReplyIdentity
