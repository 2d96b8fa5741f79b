#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CorvaneRaveded/CurlTransport.hpp"
#include "TestSupport/RelayDoubleState.hpp"

namespace TestSupport {

// One request as the double received it.
struct RelayDoubleRequest {
  std::string method;
  std::string path;           // the decoded path, "/api/v1" root included
  std::string operationPath;  // the same path below the "/api/v1" root
  std::string target;         // the request target as sent, query included
  std::multimap<std::string, std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  std::size_t headerCount(std::string_view name) const;
  std::optional<std::string> queryValue(const std::string& name) const;
};

// One answer of the double.
struct RelayDoubleAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string contentType = "application/vnd.corvane.v1+json";

  static RelayDoubleAnswer json(int status, std::string body,
                                std::string contentType = "application/vnd.corvane.v1+json");
  // The relay's error envelope with a fresh request id.
  static RelayDoubleAnswer error(int status, std::string_view code, std::string_view retry = "NEVER");
  static RelayDoubleAnswer noContent(int status = 204);
};

// How a route authenticates its caller before its handler runs.
enum class RelayDoubleAuth {
  none,     // no check
  account,  // "Authorization: Bearer" with an account session's access token
  device,   // device access token plus a DPoP proof of class "ACCESS" over the session's nonce
  refresh,  // device refresh token plus a DPoP proof of class "REFRESH"
};

// What a handler gets: the request, the path's regex captures, the authenticated caller and the
// double's state. Handlers run with the state lock held; they must not call back into RelayDouble.
struct RelayDoubleCall {
  const RelayDoubleRequest& request;
  std::vector<std::string> captures;
  RelayDoubleDevice* device = nullptr;     // device and refresh routes
  RelayDoubleAccount* account = nullptr;   // account routes
  RelayDoubleState& state;
};

using RelayDoubleHandler = std::function<RelayDoubleAnswer(RelayDoubleCall&)>;

// A request as recorded, with the answer's status and, when the double refused the caller's
// credentials or proof, the reason (for assertions).
struct RecordedRelayRequest {
  RelayDoubleRequest request;
  int status = 0;
  std::optional<std::string> refusal;
  std::optional<std::string> answeredNonce;  // the "DPoP-Nonce" sent back, when one was
  std::optional<std::string> deviceID;       // the device session the request spoke for, when known
  int peerPort = -1;                         // the client's port: requests on one connection share it
};

// A scripted answer that replaces the route table for the next request matching method and
// operation path. With `rotateNonce` the caller's device session (found by its bearer token) gets a
// fresh nonce that goes out in "DPoP-Nonce", as a real refusal would carry it.
struct RelayDoubleScript {
  std::string method;
  std::string operationPath;
  RelayDoubleAnswer answer;
  bool rotateNonce = false;
  bool verifyProofFirst = false;  // check credentials and proof as the route would, then answer
  // `operationPath` is an ECMAScript pattern over the whole operation path rather than the path
  // itself: lets a test that does not know an id yet aim at "/envelopes/[0-9a-f]{32}".
  bool operationPathIsPattern = false;
  // When set, only a request that speaks for this device's session (by its bearer token) matches.
  std::optional<std::string> deviceID;
};

// A loopback HTTPS relay for tests: a test CA made at start, a server on an ephemeral port of
// 127.0.0.1, one route table, per-area handlers (RelayDoubleSessions.cpp, RelayDoubleEnvelopes.cpp,
// ...), shared state behind one mutex. Every answer to a request that carries a "DPoP" header of a
// known session carries a fresh 32-byte "DPoP-Nonce".
//
// To extend it: add fields to RelayDoubleState, write RelayDouble<Area>.cpp with a function
// `void register<Area>Routes(RelayDouble&)` that calls addRoute, declare it below and call it from
// the constructor in RelayDouble.cpp.
class RelayDouble {
 public:
  RelayDouble();
  ~RelayDouble();
  RelayDouble(const RelayDouble&) = delete;
  RelayDouble& operator=(const RelayDouble&) = delete;

  int port() const;
  // "127.0.0.1:" + port, the stored-host form of the endpoint (RavededEndpoint(host:)).
  std::string host() const;
  // "https://127.0.0.1:" + port + "/api/v1", the prefix of every proof's htu.
  std::string origin() const;
  const std::string& caCertificatePEM() const;
  CorvaneRaveded::CurlTransport::Options transportOptions() const;
  std::shared_ptr<CorvaneRaveded::CurlTransport> makeTransport() const;

  // Route table. `pattern` is an ECMAScript regex matched against the whole operation path.
  void addRoute(std::string method, std::string pattern, RelayDoubleAuth auth, RelayDoubleHandler handler);

  void enqueueScript(RelayDoubleScript script);

  // Holds the next request to method + operation path until releaseHeld(): lets a test line up
  // concurrent callers behind a call in flight.
  // `passing` matching requests go through first.
  void holdNext(std::string method, std::string operationPath, std::size_t passing = 0);
  // The same for the next request whose operation path matches the ECMAScript `pattern`.
  void holdNextMatching(std::string method, std::string pattern);
  // Waits until a held request has arrived (false after the timeout).
  bool waitUntilHeld(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void releaseHeld();
  // Lets the held request go on to its handler, as a relay that took it in does, then cuts its
  // connection before the answer is written: the client never reads an answer, and by the time it
  // sees the cut the handler has changed the double's state.
  void releaseHeldWithoutAnswer();
  // Cuts every connection that a client holds open to the double, idle kept-alive ones included,
  // as a relay does that closes its idle connections or restarts.
  void closeConnections();

  // Runs `body` with the state locked.
  template <class Body>
  auto withState(Body&& body) {
    std::lock_guard lock(mutex_);
    return body(state_);
  }

  // Registers a device session for `deviceAuthPublicKey` (raw Ed25519, 32 bytes) bound to
  // `cnfAuthKeyID`, with fresh tokens and a fresh initial nonce; returns a copy.
  RelayDoubleDevice provisionDevice(const std::string& accountID, const std::string& deviceID,
                                    const CorvaneRaveded::Bytes& deviceAuthPublicKey,
                                    const std::string& cnfAuthKeyID);
  RelayDoubleAccount provisionAccount(const std::string& accountID);
  std::optional<RelayDoubleDevice> device(const std::string& deviceID) const;

  std::vector<RecordedRelayRequest> requests() const;
  std::vector<RecordedRelayRequest> requestsTo(std::string_view method, std::string_view operationPath) const;
  void clearRequests();

  // The body of a device session answer as the relay sends it (createDeviceSession, refresh).
  static std::string deviceSessionJSON(const RelayDoubleDevice& device);

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    RelayDoubleAuth auth;
    RelayDoubleHandler handler;
  };
  struct Server;

  RelayDoubleAnswer dispatch(const RelayDoubleRequest& request, std::size_t recordIndex);
  // Whether the released request's connection is to be cut.
  bool waitIfHeld(const RelayDoubleRequest& request);

  mutable std::mutex mutex_;
  std::condition_variable heldChanged_;
  RelayDoubleState state_;
  std::vector<Route> routes_;
  std::vector<RelayDoubleScript> scripts_;
  std::vector<RecordedRelayRequest> recorded_;
  std::optional<std::pair<std::string, std::string>> holdTarget_;
  bool holdTargetIsPattern_ = false;
  std::size_t holdPassing_ = 0;
  bool holding_ = false;
  bool heldArrived_ = false;
  bool cutHeld_ = false;
  std::unique_ptr<Server> server_;
};

// Route registration of each area.
void registerSessionRoutes(RelayDouble& relay);
void registerEnvelopeRoutes(RelayDouble& relay);
void registerDirectoryRoutes(RelayDouble& relay);
void registerDizevuRoutes(RelayDouble& relay);
void registerEnrolmentRoutes(RelayDouble& relay);
void registerInvitationRoutes(RelayDouble& relay);

}  // namespace TestSupport
