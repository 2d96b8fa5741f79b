#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "DevavuzIdevadid/ModelEngine.hpp"
#include "RadedazAvu/NodeDiagnostics.hpp"
#include "ZozoridOziza/RavededToolArguments.hpp"

namespace RadedazAvu {

// Tells the relay how far an inbound message got, through the node's internal delivery-update tool.
// A report never fails towards its caller: one that cannot be made is written to standard error and
// dropped (the inbox loop's reconcile and re-emission timers send the states again). A value without
// shared state; any thread may use a copy.
class RavededDeliveryStateReporter final : public DevavuzIdevadid::DeliveryStateReporting {
 public:
  static constexpr std::string_view tool = "corvane.internal.delivery.update";

  // A tool name and its arguments to the tool's result text; throws what the tool throws.
  using Dispatch = std::function<std::string(const std::string& tool, const ZozoridOziza::ToolArgumentObject& arguments)>;

  // With `recipientAIID` every report names the delivery of the envelope sealed for that AI (an inbox
  // loop's own AI), which matters where this device holds several recipient AIs of one message.
  explicit RavededDeliveryStateReporter(Dispatch dispatch, NodeDiagnosticSink diagnostics = {},
                                        std::optional<std::string> recipientAIID = std::nullopt)
      : dispatch_(std::move(dispatch)), diagnostics_(std::move(diagnostics)), recipientAIID_(std::move(recipientAIID)) {}

  void reportDelivered(std::string_view eventID) override { report(eventID, "DELIVERED"); }
  void reportCompleted(std::string_view eventID) override { report(eventID, "COMPLETED"); }
  void reportNeedsApproval(std::string_view eventID) override { report(eventID, "NEEDS_APPROVAL"); }
  void reportNotDelivered(std::string_view eventID) override { (void)reportNotDeliveredEnsuringStaged(eventID); }

  // One delivery-update call with the state text; its result is not read. The event id goes out as
  // given.
  void report(std::string_view eventID, std::string_view state) const;

  // A "NOT_DELIVERED" report that answers whether the relay's operation result took it ("status"
  // "COMPLETED" or "WAITING"). A failed call or an unreadable result writes the dropped line and
  // answers false; any other status answers false silently.
  bool reportNotDeliveredEnsuringStaged(std::string_view eventID) const;

  // {"contract_version": 1, "message_id": eventID, "state": state}
  static ZozoridOziza::ToolArgumentObject arguments(std::string_view eventID, std::string_view state);

 private:
  void dropped(std::string_view state, const std::exception_ptr& error) const;
  // `arguments`, and "recipient_ai_id" when the reporter has one.
  ZozoridOziza::ToolArgumentObject reportArguments(std::string_view eventID, std::string_view state) const;

  Dispatch dispatch_;
  NodeDiagnosticSink diagnostics_;
  std::optional<std::string> recipientAIID_;
};

}  // namespace RadedazAvu
