/*
 * Starts the device's runtime from its persisted identity and serves tool calls on it. The
 * coordinator takes the device lease, loads identity, wire keys and session state, and resumes the
 * client's authority; activation then builds the tool server around one shared client and wire
 * directory and hands the lease to the active runtime. That runtime handles the local AI
 * connection call itself and forwards other calls to the tool server. Stored registrations can
 * also be read through the coordinator without starting a runtime.
 */
#include "ZozoridOziza/RavededRuntime.hpp"

#include "ZozoridOziza/AccountRecords.hpp"

#include "CorvaneRaveded/CallStop.hpp"

#include "CorvaneRaveded/AuthControls.hpp"
#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "CorvaneRaveded/UnicodeText.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "ZozoridOziza/EnvelopeInbox.hpp"
#include "ZozoridOziza/LocalRavededStatusProvider.hpp"
#include "ZozoridOziza/RavededRuntimeSupport.hpp"
#include "ZozoridOziza/RejectedEnvelopeStore.hpp"
#include "ZozoridOziza/RuntimeEnvelopeActors.hpp"

namespace ZozoridOziza {

using CorvaneRaveded::Bytes;
using CorvaneRaveded::JSONValue;
using CorvaneRaveded::StoredMCPRegistration;

namespace {

using RavededRuntimeSupport::identifierBytes;
using RavededRuntimeSupport::kMaximumWireGeneration;

std::vector<StoredMCPRegistration> registrationsOf(CorvaneRaveded::MCPRegistrationStoring& store,
                                                   const std::string& accountID, const std::string& deviceID) {
  // A store that can list gives all registrations of the device. Any other store gives the one its
  // load returns, as a vector of one, and whatever load throws reaches the caller.
  if (auto* catalog = dynamic_cast<CorvaneRaveded::MCPRegistrationCatalogStoring*>(&store)) {
    return catalog->registrations(accountID, deviceID);
  }
  return {store.load(accountID, deviceID)};
}

}  // namespace

// MARK: Active runtime

ActiveRavededRuntime::ActiveRavededRuntime(Fields fields) : fields_(std::move(fields)) {
  // Filled once here, so later calls of the clock need no check for an empty function.
  if (!fields_.now) fields_.now = [] { return std::chrono::system_clock::now(); };
}

std::string ActiveRavededRuntime::accountIDHex() const { return CorvaneRaveded::Hex::encode(fields_.accountID); }
std::string ActiveRavededRuntime::deviceIDHex() const { return CorvaneRaveded::Hex::encode(fields_.deviceID); }

std::string ActiveRavededRuntime::dispatch(std::string_view name, const ToolArgumentObject& arguments,
                                           const std::optional<LocalConversationEndpoint>& conversation,
                                           std::stop_token stop) const {
  // The stop token travels in two ways: for a forwarded call through a scope that lasts until the
  // surface returns, for the connection call as an argument to connectLocalAI.
  if (name != localAIConnectionTool) {
    // A call whose caller left sends nothing more to the relay, up to the request that makes its change.
    const CorvaneRaveded::CallStop::Scope callStop(std::move(stop));
    return fields_.surface->dispatch(name, arguments, conversation);
  }

  const auto refused = [] { return RavededToolError::invalidArguments("local AI connection"); };
  if (!conversation || arguments.empty()) throw refused();
  const auto dizevuName = arguments.find("dizevu_name");
  if (dizevuName == arguments.end() || dizevuName->second.stringValue() == nullptr) throw refused();
  std::optional<std::string> invitationToken;
  // The token is optional, and one that is not a string counts as absent. The dizevu name is
  // treated more strictly: missing or not a string, it refuses the call.
  if (auto token = arguments.find("invitation_token");
      token != arguments.end() && token->second.stringValue() != nullptr) {
    invitationToken = *token->second.stringValue();
  }
  // Every provider other than claude becomes codex, so a further provider would need its own case
  // here.
  const auto provider = conversation->provider() == LocalConversationProvider::claude ? CorvaneRaveded::AIProvider::claude
                                                                                     : CorvaneRaveded::AIProvider::codex;

  // A join this device's assistant had waiting for the dizevu through another invitation, and what
  // became of it, is named in the answer: the person is told which.
  const auto withEarlierJoin = [](JSONValue::Object answer, EarlierJoin earlier) {
    // A null raw value means there is no earlier join to tell of, and the member is left out.
    if (const char* raw = rawValue(earlier)) answer.emplace("earlier_join", JSONValue::string(raw));
    return JSONValue::object(std::move(answer));
  };
  std::optional<StoredMCPRegistration> connected;
  // Filled through the pointer when the connection succeeds. A refusal carries its own value, and
  // the rejected answer reads that one instead.
  EarlierJoin earlier = EarlierJoin::none;
  // Only a LocalAIConnectionRefusal turns into a REJECTED answer; any other exception leaves
  // dispatch as it came.
  try {
    connected = connectLocalAI(*dizevuName->second.stringValue(), provider, invitationToken, std::move(stop), &earlier);
  } catch (const LocalAIConnectionRefusal& refusal) {
    // The caller can act on it: an answer naming the reason, not a failure that reads as pending.
    return CorvaneRaveded::StrictJSON::write(withEarlierJoin(
        {
            {"dizevu_name", JSONValue::string(*dizevuName->second.stringValue())},
            {"provider", JSONValue::string(std::string(CorvaneRaveded::rawValue(provider)))},
            {"reason", JSONValue::string(refusal.rawValue())},
            {"status", JSONValue::string("REJECTED")},
        },
        refusal.earlierJoin()));
  }
  // The success answer takes name and provider from the stored registration, whereas the rejected
  // one repeats what was asked for.
  const StoredMCPRegistration& registration = *connected;
  std::string text = CorvaneRaveded::StrictJSON::write(withEarlierJoin(
      {
          {"dizevu_name", JSONValue::string(registration.dizevuName)},
          {"provider", JSONValue::string(std::string(CorvaneRaveded::rawValue(registration.provider)))},
          {"status", JSONValue::string("CONNECTED")},
      },
      earlier));
  // connectLocalAI has already returned a registration here, so this error concerns the text of
  // the answer and not the connection.
  if (!CorvaneRaveded::UnicodeText::isValidUTF8(text)) {
    throw RavededToolError::invalidArguments("local AI connection response");
  }
  return text;
}

StoredMCPRegistration ActiveRavededRuntime::localRegistration() const {
  return fields_.registrationStore->load(accountIDHex(), deviceIDHex());
}

std::vector<StoredMCPRegistration> ActiveRavededRuntime::localRegistrations() const {
  return registrationsOf(*fields_.registrationStore, accountIDHex(), deviceIDHex());
}

CorvaneRaveded::WireRoster::Snapshot ActiveRavededRuntime::latestRoster(const std::string& dizevuID) const {
  // A dizevu id is 16 bytes, written as 32 hex digits. Anything else is refused before the
  // directory is asked.
  const auto bytes = CorvaneRaveded::Hex::decode(dizevuID);
  if (!bytes || bytes->size() != 16) throw RavededRuntimeError::dizevuBootstrapRejected();
  return fields_.directory->latestRoster(*bytes);
}

// MARK: Coordinator

RavededRuntimeCoordinator::RavededRuntimeCoordinator(Fields fields) : fields_(std::move(fields)) {
  // The three members defaulted here are used later without a check. Other hooks, such as the
  // diagnostic sink and the claim of the account records, may stay empty and are tested where they
  // are called.
  if (!fields_.clientFactory) {
    fields_.clientFactory = [](const CorvaneRaveded::RavededEndpoint& endpoint) {
      return std::make_shared<CorvaneRaveded::RavededClient>(endpoint);
    };
  }
  if (!fields_.defaults) fields_.defaults = std::make_shared<UserDefaults>();
  if (!fields_.now) fields_.now = [] { return std::chrono::system_clock::now(); };
}

Bytes RavededRuntimeCoordinator::randomBytes(std::size_t count) {
  return CorvaneRaveded::WireCrypto::secureRandom(count);
}

std::shared_ptr<DeviceRuntimeLease> RavededRuntimeCoordinator::acquireRuntimeLease() {
  try {
    return fields_.runtimeLock->acquire();
  } catch (const DeviceRuntimeLockError& error) {
    // Tested first, so that a second running instance is reported as such and not as a folder
    // problem.
    if (error.kind() == DeviceRuntimeLockError::Case::alreadyActive) throw RavededRuntimeError::runtimeAlreadyActive();
    // A profile folder that cannot be written (a read-only or full disk) is no connection problem:
    // the person is told which folder and why.
    if (error.errorNumber() != 0) {
      // The sink is optional and only receives a line of text; the exception below carries the
      // folder and error number to the caller either way.
      if (fields_.diagnosticSink) {
        fields_.diagnosticSink("profile folder not writable folder=" + error.folder().string() + " error=" +
                               std::error_code(error.errorNumber(), std::generic_category()).message());
      }
      throw AccountRecords::RecordsNotClaimed(AccountRecords::RecordsNotClaimed::Cause::folderNotWritable,
                                              error.folder(), error.errorNumber());
    }
    // Neither a running instance nor a system error: the lock's own exception goes on unchanged.
    throw;
  }
}

ActiveRavededRuntime RavededRuntimeCoordinator::resumePersistedAuthority() {
  // Held by this frame until activation hands it to the runtime; any failure on the way lets it go.
  std::shared_ptr<DeviceRuntimeLease> lease = acquireRuntimeLease();

  // Read only once the lease is held. The identity comes first because the wire keys and the
  // session state are both looked up by it.
  auto loaded = fields_.store->load();
  const CorvaneRaveded::StoredWireIdentity wire = fields_.wireStore->load(loaded.identity);
  const CorvaneRaveded::StoredDeviceSessionState state = fields_.sessionStore->load(loaded.identity);

  const Bytes accountID = identifierBytes(loaded.identity.accountID);
  const Bytes deviceID = identifierBytes(loaded.identity.deviceID);
  // Generations start at 1, so a stored 0 is refused, as is one above the maximum. This comes
  // before a client exists, so nothing has been sent under such keys.
  if (wire.generation < 1 || wire.generation > kMaximumWireGeneration) throw RavededRuntimeError::wireKeyMismatch();

  const auto endpoint = CorvaneRaveded::RavededEndpoint::fromHost(loaded.identity.host);
  std::shared_ptr<CorvaneRaveded::RavededClient> client = fields_.clientFactory(endpoint);
  const auto material = CorvaneRaveded::ProofMaterial::fresh(fields_.now());
  // Authority is resumed before activation, because activation shares this client with the
  // directory, the creator and the tool server. If it throws, the lease is released as this frame
  // unwinds.
  client->resumeAuthority(loaded.identity, loaded.key, state, fields_.sessionStore, material);

  return activate(std::move(client), accountID, deviceID, wire.generation, wire.wire, state.cnfAuthKeyID,
                  std::move(lease), AccountRecords::ClaimRoad::resumingDevice);
}

void RavededRuntimeCoordinator::proveRecordsWritable() const {
  // Without the hook this does nothing and returns normally.
  if (fields_.proveAccountRecordsWritable) fields_.proveAccountRecordsWritable();
}

void RavededRuntimeCoordinator::claimAccountRecords(const Bytes& accountID, const Bytes& deviceID,
                                                    AccountRecords::ClaimRoad road) const {
  // The hook receives both ids as hex text. If it throws, activation ends before it has built
  // anything, and the lease it was given is let go.
  if (fields_.claimAccountRecords) {
    fields_.claimAccountRecords({CorvaneRaveded::Hex::encode(accountID), CorvaneRaveded::Hex::encode(deviceID)}, road);
  }
}

ActiveRavededRuntime RavededRuntimeCoordinator::activate(std::shared_ptr<CorvaneRaveded::RavededClient> client,
                                                         const Bytes& accountID, const Bytes& deviceID,
                                                         std::uint64_t wireGeneration,
                                                         const CorvaneRaveded::LocalWireIdentity& wire,
                                                         const std::string& authKeyID,
                                                         std::shared_ptr<DeviceRuntimeLease> lease,
                                                         AccountRecords::ClaimRoad road) const {
  // Under the lease, before any store is read: a node never acts on another account's records.
  claimAccountRecords(accountID, deviceID, road);
  // One directory serves the sealer, the opener, the dizevu creator, the status provider and the
  // runtime, so they all work from the same source of rosters.
  auto directory =
      std::make_shared<CorvaneRaveded::RavededWireDirectory>(client, deviceID, wire, fields_.rosterFloors);
  auto creator = std::make_shared<LocalRavededDizevuCreator>(LocalRavededDizevuCreator::Fields{
      client, accountID, deviceID, wire, wireGeneration, directory, fields_.registrationStore, fields_.now});
  const std::string accountHex = CorvaneRaveded::Hex::encode(accountID);
  const std::string deviceHex = CorvaneRaveded::Hex::encode(deviceID);
  // Drawn anew at each activation: 16 random bytes, written as 32 hex digits. A restarted runtime
  // thus does not carry on the previous session id.
  const std::string mcpSessionID = CorvaneRaveded::Hex::encode(CorvaneRaveded::WireCrypto::secureRandom(16));

  RavededMCPServer::Fields server;
  server.client = client;
  server.sealer = makeEnvelopeSealer(directory, deviceID, wire);
  server.opener = makeEnvelopeOpener(directory, deviceID);
  // The inbox starts empty with each activation, unlike the message, route and outbound stores,
  // which are the coordinator's own and are passed on.
  server.inbox = std::make_shared<EnvelopeInbox>();
  server.messages = fields_.messages;
  server.revocationOriginator = std::make_shared<const DeviceRevocationConfirmationOriginator>(
      client, accountHex, deviceHex, mcpSessionID, fields_.registrationStore);
  // The lambda holds its own shared pointer to the client, so it stays valid after the local one
  // is moved away below.
  server.statusProvider = std::make_shared<LocalRavededStatusProvider>(LocalRavededStatusProvider::Fields{
      accountHex, deviceHex, authKeyID, wireGeneration, wire, directory, fields_.registrationStore,
      fields_.livenessRoot, fields_.defaults, fields_.now, [client] { return client->deviceCallInFlight(); }});
  server.dizevuCreator = creator;
  server.conversationRoutes = fields_.conversationRoutes;
  server.conversationRouteResolver = fields_.conversationRouteResolver;
  server.outboundRequests = fields_.outboundRequests;
  server.deliveryTracking = fields_.deliveryTracking;
  server.deliveryUpdates = fields_.deliveryUpdates;
  // The account's own store: a record written there by a process of another account or device (one
  // that signed out and has not stopped yet) is never read, reported on or deleted by this one.
  const std::filesystem::path rejectedRoot =
      fields_.rejectedEnvelopeRoot ? *fields_.rejectedEnvelopeRoot : FileRejectedEnvelopeStore().root();
  // The owner's folder is placed under the root even when the root was configured, so two accounts
  // given the same root still keep separate folders.
  server.rejectedEnvelopes = std::make_shared<FileRejectedEnvelopeStore>(
      rejectedRoot / AccountRecords::ownerFolderName({accountHex, deviceHex}), maximumRejectedEnvelopes);
  server.diagnosticSink = fields_.diagnosticSink;
  server.removedAIs = fields_.removedAIs;
  server.ledgerHolds = RavededMCPServer::ledgerHoldingAt(fields_.ledgerRoot);

  // The moves come last: everything above took copies of the client and directory, and neither may
  // be used below. The lease passes to the runtime here; until then, a failure releases it with
  // this frame.
  ActiveRavededRuntime::Fields active{
      std::move(client), std::make_shared<const RavededMCPServer>(std::move(server)), accountID, deviceID,
      wireGeneration, wire, authKeyID, std::move(directory), fields_.registrationStore, std::move(creator),
      std::move(lease), fields_.now};
  // Set by name because the list above stops before them.
  active.joins = fields_.joins;
  active.creations = fields_.creations;
  return ActiveRavededRuntime(std::move(active));
}

// Reads the stores alone: it takes no lease and creates no client, so it does not depend on a
// running runtime.
StoredMCPRegistration RavededRuntimeCoordinator::persistedRegistration() {
  const auto identity = fields_.store->load().identity;
  return fields_.registrationStore->load(identity.accountID, identity.deviceID);
}

std::vector<StoredMCPRegistration> RavededRuntimeCoordinator::persistedRegistrations() {
  const auto identity = fields_.store->load().identity;
  return registrationsOf(*fields_.registrationStore, identity.accountID, identity.deviceID);
}

}  // namespace ZozoridOziza
