/*
 * Plays back prepared answers in place of a network. Plain responses are wrapped as responders, so
 * one queue serves both kinds, and `send` takes one entry a request before turning to the
 * fallback. The queue, the fallback and the recorded requests share one mutex, while the static
 * builders only put together bodies and headers.
 */
#include "TestSupport/ScriptedTransport.hpp"

#include "CorvaneRaveded/DeviceCredential.hpp"

namespace TestSupport {

using CorvaneRaveded::RavededHTTPRequest;
using CorvaneRaveded::RavededHTTPResponse;

void ScriptedTransport::enqueue(RavededHTTPResponse response) {
  enqueue([response](const RavededHTTPRequest&) { return response; });
}

void ScriptedTransport::enqueue(Responder responder) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(responder));
}

void ScriptedTransport::setFallback(Responder responder) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(responder);
}

// Records the request before choosing an answer, so even one that ends in 599 shows up in
// `requests()`. The responder is taken out under the lock but called after its release, so it may
// itself call `enqueue` or `requestCount` without deadlock.
RavededHTTPResponse ScriptedTransport::send(const RavededHTTPRequest& request) {
  Responder responder;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (!script_.empty()) {
      responder = std::move(script_.front());
      script_.pop_front();
    } else {
      // Copied rather than moved, because the fallback has to serve later requests too.
      responder = fallback_;
    }
  }
  if (!responder) return RavededHTTPResponse{599, {}, {}};
  return responder(request);
}

// Returns a copy, so the caller can read it while other threads go on sending.
std::vector<RavededHTTPRequest> ScriptedTransport::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t ScriptedTransport::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

RavededHTTPResponse ScriptedTransport::answer(int status, std::string body, std::optional<CorvaneRaveded::Bytes> nonce) {
  RavededHTTPResponse response;
  response.status = status;
  response.body = CorvaneRaveded::bytesOf(body);
  if (nonce) response.headers.push_back({"DPoP-Nonce", CorvaneRaveded::CanonicalBase64::encode(*nonce)});
  return response;
}

RavededHTTPResponse ScriptedTransport::errorAnswer(int status, std::string code,
                                                   std::optional<CorvaneRaveded::Bytes> nonce) {
  return answer(status, errorEnvelopeJSON(code), std::move(nonce));
}

// The code and request id go into the JSON unescaped, so they must hold no quotes or backslashes.
std::string ScriptedTransport::errorEnvelopeJSON(const std::string& code, const std::string& requestID) {
  return "{\"code\":\"" + code + "\",\"contract_version\":1,\"request_id\":\"" + requestID +
         "\",\"retry\":\"NEVER\"}";
}

std::string ScriptedTransport::operationResultJSON(const std::string& status,
                                                   const std::optional<std::string>& resourceID) {
  std::string body = "{\"contract_version\":1,\"reason\":\"NONE\",\"request_id\":\"" + std::string(32, '1') + "\"";
  if (resourceID) body += ",\"resource_id\":\"" + *resourceID + "\"";
  return body + ",\"status\":\"" + status + "\"}";
}

}  // namespace TestSupport
