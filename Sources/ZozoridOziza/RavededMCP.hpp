#pragma once

// The tool server of one running device runtime: it turns a tool call (a name, an argument object
// and the caller's local conversation) into a result text, and can build the MCP server that lists
// the tool catalogue and answers calls with it.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "CorvaneRaveded/AIProvider.hpp"
#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/RavededClient.hpp"
#include "ZozoridOziza/ConversationRouteStoring.hpp"
#include "ZozoridOziza/DeliveryTrackingStore.hpp"
#include "ZozoridOziza/DeliveryUpdateOutbox.hpp"
#include "ZozoridOziza/DeviceRevocationConfirmationOriginator.hpp"
#include "ZozoridOziza/EnvelopeInbox.hpp"
#include "ZozoridOziza/ImportedMessageStore.hpp"
#include "ZozoridOziza/LocalConversationEndpoint.hpp"
#include "ZozoridOziza/MCPServer.hpp"
#include "ZozoridOziza/OutboundRequestStore.hpp"
#include "ZozoridOziza/RavededMCPCollaborators.hpp"
#include "ZozoridOziza/RavededToolArguments.hpp"
#include "ZozoridOziza/RejectedEnvelopeStore.hpp"
#include "ZozoridOziza/RemovedLocalAIStore.hpp"

namespace ZozoridOziza {

// A value without changing state: copies share the client, the inbox and the stores, which bring
// their own mutual exclusion, so any number of calls may run at once on any threads. Every call
// blocks its thread until the handler is done.
class RavededMCPServer {
 public:
  using ConversationRouteResolver =
      std::function<std::shared_ptr<ConversationRouteStoring>(LocalConversationProvider)>;
  using DiagnosticSink = std::function<void(const std::string&)>;
  using LedgerHolding = std::function<bool(const RegisteredLocalAI& ai, const std::string& payloadHash)>;
  // Where the invocation ledger of a provider's AIs lives; nothing when unknown.
  using LedgerRoot = std::function<std::optional<std::filesystem::path>(CorvaneRaveded::AIProvider)>;
  // The holding of the ledgers under `root`: one entry file read per question, and the entry counts
  // only when it is the asking AI's own turn. Empty without a root (RavededMCPRecipients.cpp).
  static LedgerHolding ledgerHoldingAt(LedgerRoot root);

  // What finding an AI's envelope of an event may do with an envelope that no AI holds yet.
  enum class FreeEnvelope {
    bind,  // bind it, with the event's other free envelopes where none is bound yet (a node's loop)
    look,  // tell which one the AI would take, writing nothing (a caller that reads nothing for the AI)
    pass,  // pass it by: only an envelope the AI already holds counts, by its package, its binding or
           // its own ledger's turn (which binds the event as a node's loop would; a delivery report)
  };

  // What the server holds, in this order (designated initialisers follow it). Members marked
  // required must be set; the others may be empty, and each handler says what it answers then.
  struct Fields {
    std::shared_ptr<CorvaneRaveded::RavededClient> client;  // required
    std::shared_ptr<EnvelopeSealing> sealer;
    std::shared_ptr<EnvelopeOpening> opener;
    std::shared_ptr<EnvelopeInbox> inbox;              // required
    std::shared_ptr<ImportedMessageStoring> messages;  // required
    std::shared_ptr<const DeviceRevocationConfirmationOriginator> revocationOriginator;
    std::shared_ptr<RavededStatusProviding> statusProvider;
    std::shared_ptr<RavededDizevuCreating> dizevuCreator;
    std::shared_ptr<ConversationRouteStoring> conversationRoutes;
    // The route store of the provider profile a conversation belongs to; conversationRoutes when empty.
    ConversationRouteResolver conversationRouteResolver;
    std::shared_ptr<OutboundRequestStoring> outboundRequests;        // required
    std::shared_ptr<DeliveryTrackingStoring> deliveryTracking;       // required
    std::shared_ptr<DeliveryUpdateOutboxStoring> deliveryUpdates;    // required
    std::shared_ptr<RejectedEnvelopeStoring> rejectedEnvelopes;      // required
    // Full error descriptions of failed MCP calls and the settlement lines; never seen by a caller.
    DiagnosticSink diagnosticSink;
    // The AIs this device removed from its dizevus; without it, no AI counts as removed and their
    // envelopes wait for an AI of this device to settle the event.
    std::shared_ptr<RemovedLocalAIStoring> removedAIs;
    // Whether the invocation ledger of a local AI holds a turn of that AI keyed by the payload hash:
    // the envelope of an event that the AI has already taken. Without it no ledger is asked.
    LedgerHolding ledgerHolds;
  };

  // Raises std::invalid_argument when a required member is empty.
  explicit RavededMCPServer(Fields fields);

  const Fields& fields() const { return fields_; }

  // The result text (compact JSON) of the named tool. An unknown name is
  // RavededToolError::unknownTool before anything is touched; a handler's error is passed on as it is.
  std::string dispatch(std::string_view name, const ToolArgumentObject& arguments,
                       const std::optional<LocalConversationEndpoint>& conversation) const;

  // An MCP server "Corvane" 1.0.0 offering the public and conversation-local tools (dizevu creation
  // only with a dizevu creator), configured but not started. Its calls carry no conversation. A
  // failed call answers "tool call rejected: " + name with the error flag; the failure's full
  // description goes to the diagnostic sink only. Raises the catalogue's error when it cannot be built.
  std::unique_ptr<MCP::Server> makeServer() const;
  // Serves that server on standard input and output until the input ends.
  void serveStdio() const;

  // The MCP answer to a successful call of the named tool: its text, and beside it the parsed object
  // when the tool declares an output schema.
  static MCP::CallToolResult callResult(std::string_view name, std::string text);
  // The debug description of a failure (type, case and payload) for diagnostic lines.
  static std::string describeFailure(std::exception_ptr failure);
  // An MCP argument object as a tool argument object. Raises RavededToolError::invalidArguments for
  // anything but an object.
  static ToolArgumentObject toolArguments(const nlohmann::json& arguments);

  // The provider a conversation stands for: CLAUDE for claude, CODEX for codex, none without one.
  static std::optional<CorvaneRaveded::AIProvider> provider(const std::optional<LocalConversationEndpoint>& conversation);

  // True when the text is a JSON object whose "status" is the text "WAITING" or "COMPLETED".
  static bool operationAccepted(std::string_view resultText);

  // The outcome of preparing an outbound message.
  struct Preparation {
    // The envelopes are stored under the request id and wait for publication.
    struct Prepared {
      std::string requestID;
      std::string dizevuID;
      // The event of the envelopes when this preparation sealed and stored them itself (none when it
      // found them stored): only then may it let them go unpublished.
      std::optional<std::string> sealedEventID;
      bool operator==(const Prepared&) const = default;
    };
    // A finished operation-result text that needs no publication.
    struct Rendered {
      std::string text;
      bool operator==(const Rendered&) const = default;
    };
    std::variant<Prepared, Rendered> outcome;
  };

  // Deletes an envelope at the relay conditional on its payload hash (envelope id, payload hash).
  using AcknowledgeTerminal =
      std::function<CorvaneRaveded::OperationResult(const std::string& envelopeID, const std::string& payloadHash)>;

  // MARK: Handlers, reached through dispatch. Each family lives in a source file of its own.

  // Status and dizevu tools (RavededMCPStatusTools.cpp).
  std::string status(const ToolArgumentObject& arguments, bool includeDevice,
                     std::optional<CorvaneRaveded::AIProvider> provider) const;
  std::string createDizevu(const ToolArgumentObject& arguments,
                           std::optional<CorvaneRaveded::AIProvider> provider) const;

  // Claim, settlement and message read (RavededMCPInbound.cpp).
  std::string listMessages(const ToolArgumentObject& arguments, std::optional<CorvaneRaveded::AIProvider> provider) const;
  void processClaimed(const std::vector<CorvaneRaveded::RavededEnvelope>& claimed, EnvelopeOpening& opener,
                      const AcknowledgeTerminal& acknowledgeTerminal) const;
  // The same for a claim read element by element: an element that failed its own checks is settled
  // as terminally invalid without being opened, and an element without a readable id is passed by
  // with the line "unreadable envelope skipped at position " and its position.
  void processClaimed(const CorvaneRaveded::RavededEnvelopeListing& claimed, EnvelopeOpening& opener,
                      const AcknowledgeTerminal& acknowledgeTerminal) const;
  std::string getMessage(const ToolArgumentObject& arguments, std::optional<CorvaneRaveded::AIProvider> provider) const;

  // Outbound preparation, publication, delivery reads, reply and broadcast (RavededMCPOutbound.cpp).
  // With `namedSender` (a node's own call), the sender is that AI, which must be one of the
  // conversation provider's AIs in the dizevu; without it, the one such AI.
  Preparation prepareMessage(const ToolArgumentObject& arguments,
                             const std::optional<LocalConversationEndpoint>& conversation,
                             const std::optional<std::string>& namedSender = std::nullopt) const;
  std::string publishPreparedMessage(const ToolArgumentObject& arguments) const;
  std::string publishPreparedMessage(const std::string& requestID, const std::string& dizevuID) const;
  // A preparation's outcome: its rendered answer, or the answer of publishing what it prepared. A
  // publication that fails before any of it left the device (its caller left while it waited for the
  // relay) lets go of what this preparation sealed, so that the next call under the request id is
  // prepared afresh, with other words too.
  std::string publishedOrRendered(const Preparation& preparation) const;
  std::string getDelivery(const ToolArgumentObject& arguments) const;
  std::string replyToCurrentMessage(const ToolArgumentObject& arguments,
                                    const std::optional<LocalConversationEndpoint>& conversation) const;
  // A message sent from a conversation; one that answers (`reply_to_event_id`) a message waiting in
  // that conversation for its answer, once accepted, lets it go there as the reply tool does.
  std::string sendMessage(const ToolArgumentObject& arguments,
                          const std::optional<LocalConversationEndpoint>& conversation) const;
  std::string broadcastMessage(const ToolArgumentObject& arguments,
                               const std::optional<LocalConversationEndpoint>& conversation) const;
  // The one pending inbound message of the conversation whose stable message id is the given
  // provider message id, with its event id; nothing when none is. A second match raises
  // invalidArguments("current dizevu message"): the message being answered must be unambiguous.
  std::optional<std::pair<std::string, ImportedRavededMessage>> matchingPendingInboundEvent(
      std::string_view providerMessageID, const LocalConversationEndpoint& conversation,
      ConversationRouteStoring& routes) const;
  // The newest inbound message of the conversation with that stable message id that waits there no
  // more for its answer, with its settled route; nothing when none is.
  std::optional<std::pair<SettledRoute, ImportedRavededMessage>> matchingSettledInboundEvent(
      std::string_view providerMessageID, const LocalConversationEndpoint& conversation,
      ConversationRouteStoring& routes) const;

  // Inbound delivery-state updates (RavededMCPDeliveryUpdates.cpp).
  std::string updateInboundDelivery(const ToolArgumentObject& arguments) const;
  std::string reconcileInboundDeliveries(const ToolArgumentObject& arguments) const;

  // Acknowledgement and device revocation (RavededMCPAcknowledgement.cpp).
  std::string acknowledge(const ToolArgumentObject& arguments) const;
  // "corvane.internal.message.release": deletes the relay's copy of one envelope of a stored,
  // unacknowledged message (named by its payload hash) and leaves the message as it is, stored and
  // listed. For a message whose turn ended parked for good: its copy would hold one of the relay's
  // claim slots for ever. A relay that no longer knows the envelope counts as done.
  std::string releaseRelayCopy(const ToolArgumentObject& arguments) const;
  std::string requestDeviceRevocation(const ToolArgumentObject& arguments) const;

  // MARK: Envelopes for AIs not connected here (RavededMCPRecipients.cpp)

  // Settles the parked envelopes (EnvelopeInbox::ParkedEnvelope) of the stored events named by
  // `messageIDs` that are for the AIs given, which the dizevu's roster does not list on this device:
  // each with its own last COMPLETED state, else NOT_DELIVERED, as a removed AI's. Envelopes so
  // settled are parked no more; a failure leaves an envelope parked for a later call.
  void settleParkedEnvelopes(const std::vector<std::string>& messageIDs, const std::vector<RemovedLocalAI>& notHere) const;
  // Parks the waiting envelopes of the dizevu's stored messages that no AI of this device can take:
  // those a runtime of an earlier run parked, which its relay no longer offers (a restart). Up to
  // `pages` of 100 messages.
  void parkEnvelopesOf(std::string_view dizevuID, int pages) const;

 private:
  // Runs at the start of processClaimed (RavededMCPInbound.cpp).
  void reconcileRejected(const AcknowledgeTerminal& acknowledgeTerminal) const;
  // The recipient AIs of the event that are registered on this device (the local catalog), in the
  // event's recipient order; none without a status provider (RavededMCPRecipients.cpp).
  std::vector<RegisteredLocalAI> localRecipientAIs(const ImportedRavededMessage& event) const;
  std::vector<std::string> localRecipients(const ImportedRavededMessage& event) const;
  // The event's own envelope, then its copies (RavededMCPRecipients.cpp).
  std::vector<ImportedRavededMessage> envelopesOf(const ImportedRavededMessage& event) const;
  // The envelope of the event (its own record or a copy) for the given AI: the one whose package
  // names it, else the one bound to it, else, for a recipient AI of this device, one that names no AI
  // and is bound to none, as `free` allows (RavededMCPRecipients.cpp). Nothing when no envelope for
  // the AI has reached this device.
  std::optional<ImportedRavededMessage> envelopeFor(const ImportedRavededMessage& event,
                                                    std::string_view aiID, FreeEnvelope free) const;
  // Which free envelopes go to which of the event's recipient AIs here, `aiID` asking: an AI whose
  // ledger holds one keeps it; an event none of whose envelopes is bound is bound whole, the rest of
  // its free envelopes (its own first, then its copies) going to the rest of its AIs in the event's
  // order; otherwise the asking AI takes the first free one (RavededMCPRecipients.cpp).
  EnvelopeBindings plannedBindings(const std::vector<ImportedRavededMessage>& envelopes,
                                   const std::vector<RegisteredLocalAI>& local, std::string_view aiID) const;
  // Whether the AI's ledger holds a turn keyed by the envelope's payload hash; a ledger that cannot
  // be read holds nothing (RavededMCPRecipients.cpp).
  bool ledgerHolds(const RegisteredLocalAI& ai, const ImportedRavededMessage& envelope) const;
  // The request id of the given AI's reply to the event: from the event alone where this device
  // holds one recipient AI of it, from the event and the AI where it holds several
  // (RavededMCPRecipients.cpp).
  std::string replyRequestID(const ImportedRavededMessage& event, std::string_view aiID) const;
  // Raises ReplyAlreadyAnswered for a send that names a message this caller's AI prepared a reply to
  // under the reply's own request id, unless the send is that very request.
  void refuseSecondAnswer(const ToolArgumentObject& arguments,
                          const std::optional<LocalConversationEndpoint>& conversation) const;
  // Reports and deletes the waiting envelopes of the events that no AI of this device will take: a
  // second package for an AI that has settled the event, with that AI's last state; once every AI
  // of this device the event addresses has settled, a package for an AI no longer here or one that
  // no AI took, as NOT_DELIVERED. Where no registered AI of this device is addressed, the envelopes
  // that no removed AI here takes are parked (parkEnvelope). A failure leaves the envelope for a
  // later pass (RavededMCPRecipients.cpp).
  void settleSurplusEnvelopes(const std::vector<ImportedRavededMessage>& events) const;
  // The same for the given events, this device's registrations and the AIs it removed that are not
  // registered again.
  void settleSurplusEnvelopes(const std::vector<ImportedRavededMessage>& events,
                              const std::vector<RegisteredLocalAI>& registered,
                              const std::vector<RemovedLocalAI>& removed) const;
  // The AIs this device removed and that no registration names again; none without the list or when
  // it cannot be read (RavededMCPRemovedAIs.cpp).
  std::vector<RemovedLocalAI> removedLocalAIs(const std::vector<RegisteredLocalAI>& registered) const;
  // Settles or parks the waiting envelopes of the dizevus other than `listedDizevuID` that the claim
  // touched, where this device holds no registered AI (any more, or yet): no inbox loop lists those
  // dizevus, so their envelopes would otherwise stay at the relay for good and fill its claim page
  // (RavededMCPRemovedAIs.cpp).
  void settleDizevusWithoutLocalAIs(const CorvaneRaveded::RavededEnvelopeListing& claimed,
                                    std::string_view listedDizevuID) const;
  // Deletes the envelope at the relay (404 counts as deleted) and forgets it in the inbox, leaving the
  // stored message as it is (RavededMCPAcknowledgement.cpp).
  CorvaneRaveded::OperationResult deleteRelayCopy(const ImportedRavededMessage& envelope) const;
  // Deletes the relay copy of an envelope of the event that no AI of this device can take now and
  // remembers it as parked; one already parked or acknowledged is left as it is. What the inbox keeps
  // for its AI (EnvelopeInbox::park) is what arrived first: an envelope past it is reported
  // NOT_DELIVERED and deleted instead, and counted (EnvelopeInbox::turnedAway), and so are the parked
  // envelopes that arrived after one that takes their places. A failure leaves it at the relay for a
  // later pass (RavededMCPRecipients.cpp).
  void parkEnvelope(const ImportedRavededMessage& event, const ImportedRavededMessage& envelope) const;
  // Reports the envelope NOT_DELIVERED as past its AI's parking bound, deletes it (at the relay, where
  // a 404 counts as done, then here) and counts it (EnvelopeInbox::turnedAway). False when a step
  // failed: the envelope stays for a later pass (RavededMCPRecipients.cpp).
  bool turnAway(const ImportedRavededMessage& event, const ImportedRavededMessage& envelope,
                const std::string& said) const;
  // The same for a parked envelope that gave its place up to one that arrived before it; nothing for
  // one no longer stored or already acknowledged (RavededMCPRecipients.cpp).
  void turnAwayParked(const EnvelopeInbox::ParkedEnvelope& parked) const;
  // Deletes the envelope at the relay (404 counts as deleted) and then marks it acknowledged
  // (RavededMCPAcknowledgement.cpp).
  CorvaneRaveded::OperationResult deleteEnvelope(const ImportedRavededMessage& event,
                                                 const ImportedRavededMessage& envelope) const;
  // Stages the envelope's delivery state and sends its queue up to it (RavededMCPDeliveryUpdates.cpp).
  CorvaneRaveded::OperationResult reportEnvelopeState(const ImportedRavededMessage& event,
                                                      const ImportedRavededMessage& envelope,
                                                      CorvaneRaveded::DeliveryResult::State state,
                                                      const std::optional<std::string>& outcomeHash,
                                                      std::string* idempotencyKey = nullptr) const;
  // The outbox queue of an envelope's reports: the event id for the event's own envelope, the
  // envelope id for a copy.
  static std::string deliveryQueueOf(const ImportedRavededMessage& event, const ImportedRavededMessage& envelope);
  void diagnose(const std::string& line) const;
  // The route store of the conversation's provider profile when the resolver gives one, else the
  // server's own; possibly none (RavededMCPOutbound.cpp).
  std::shared_ptr<ConversationRouteStoring> routeStoreFor(
      const std::optional<LocalConversationEndpoint>& conversation) const;

  Fields fields_;
};

}  // namespace ZozoridOziza
