#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneRaveded/RavededHTTPTransport.hpp"

namespace TestSupport {

// A transport that answers from a script and records every request, for tests of exact wire forms
// and of the client's handling of each kind of answer without a network.
class ScriptedTransport final : public CorvaneRaveded::RavededHTTPTransport {
 public:
  using Responder = std::function<CorvaneRaveded::RavededHTTPResponse(const CorvaneRaveded::RavededHTTPRequest&)>;

  // Answers, in order, the next requests; once they run out the fallback responder answers (a 599
  // without body when none is set).
  void enqueue(CorvaneRaveded::RavededHTTPResponse response);
  void enqueue(Responder responder);
  void setFallback(Responder responder);

  CorvaneRaveded::RavededHTTPResponse send(const CorvaneRaveded::RavededHTTPRequest& request) override;

  std::vector<CorvaneRaveded::RavededHTTPRequest> requests() const;
  std::size_t requestCount() const;

  // Answer builders.
  static CorvaneRaveded::RavededHTTPResponse answer(int status, std::string body,
                                                    std::optional<CorvaneRaveded::Bytes> nonce = std::nullopt);
  static CorvaneRaveded::RavededHTTPResponse errorAnswer(int status, std::string code,
                                                         std::optional<CorvaneRaveded::Bytes> nonce = std::nullopt);
  static std::string errorEnvelopeJSON(const std::string& code, const std::string& requestID = std::string(32, '0'));
  static std::string operationResultJSON(const std::string& status = "COMPLETED",
                                         const std::optional<std::string>& resourceID = std::nullopt);

 private:
  mutable std::mutex mutex_;
  std::deque<Responder> script_;
  Responder fallback_;
  std::vector<CorvaneRaveded::RavededHTTPRequest> requests_;
};

}  // namespace TestSupport
