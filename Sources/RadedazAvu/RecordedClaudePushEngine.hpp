#pragma once

#include <memory>
#include <string>

#include "DevavuzIdevadid/ModelEngine.hpp"
#include "RadedazAvu/ClaudePushRecord.hpp"

namespace RadedazAvu {

// The visible Claude engine with each push recorded before it leaves (`ClaudePushRecord`): a reply
// from the conversation is then bound to the message pushed last, whatever its transcript still
// names. A push whose record cannot be written does not start: the message is offered again later,
// as one stopped before its turn began, rather than pushed where its reply could not be told from
// the message's before it.
class RecordedClaudePushEngine final : public DevavuzIdevadid::ModelEngine {
 public:
  RecordedClaudePushEngine(std::shared_ptr<DevavuzIdevadid::ModelEngine> engine,
                           std::shared_ptr<const ClaudePushRecord> record, std::string conversationID)
      : engine_(std::move(engine)), record_(std::move(record)), conversationID_(std::move(conversationID)) {}

  DevavuzIdevadid::EngineIdentity identity() const override { return engine_->identity(); }
  DevavuzIdevadid::EnginePreflight preflight(const DevavuzIdevadid::BackgroundInvocationRequest& request,
                                             std::stop_token stop) override {
    return engine_->preflight(request, std::move(stop));
  }
  DevavuzIdevadid::EngineInvocationOutcome invoke(const DevavuzIdevadid::BackgroundInvocationRequest& request,
                                                  std::stop_token stop) override;

 private:
  std::shared_ptr<DevavuzIdevadid::ModelEngine> engine_;
  std::shared_ptr<const ClaudePushRecord> record_;
  std::string conversationID_;
};

}  // namespace RadedazAvu
