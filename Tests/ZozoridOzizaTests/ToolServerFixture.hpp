#pragma once

// A tool server over in-memory stores and a relay client that is never reached, for tests of the
// frame and of handlers that bring their own fakes of the collaborators.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CorvaneRaveded/RavededClient.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "ZozoridOziza/DeliveryTrackingStore.hpp"
#include "ZozoridOziza/DeliveryUpdateOutbox.hpp"
#include "ZozoridOziza/ImportedMessageStore.hpp"
#include "ZozoridOziza/OutboundRequestStore.hpp"
#include "ZozoridOziza/RavededMCP.hpp"
#include "ZozoridOziza/RejectedEnvelopeStore.hpp"

namespace ZozoridOziza::ToolServerTesting {

// Collects diagnostic lines from any thread.
class DiagnosticLines {
 public:
  RavededMCPServer::DiagnosticSink sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct ToolServerFixture {
  CorvaneTesting::TemporaryDirectory directory{"corvane-tool-server"};
  DiagnosticLines diagnostics;

  // The required members filled; the optional ones left for each test to set.
  RavededMCPServer::Fields fields() {
    RavededMCPServer::Fields fields;
    fields.client = std::make_shared<CorvaneRaveded::RavededClient>(
        CorvaneRaveded::RavededEndpoint::fromHost("relay.invalid"));
    fields.inbox = std::make_shared<EnvelopeInbox>();
    fields.messages = std::make_shared<FileImportedMessageStore>(directory / "imported-messages");
    fields.outboundRequests = std::make_shared<MemoryOutboundRequestStore>();
    fields.deliveryTracking = std::make_shared<MemoryDeliveryTrackingStore>();
    fields.deliveryUpdates = std::make_shared<MemoryDeliveryUpdateOutbox>();
    fields.rejectedEnvelopes = std::make_shared<FileRejectedEnvelopeStore>(directory / "rejected-envelopes");
    fields.diagnosticSink = diagnostics.sink();
    return fields;
  }
};

}  // namespace ZozoridOziza::ToolServerTesting
