/*
 * Runs a relay on loopback over TLS in the test's own process, so that client code can be driven
 * against it and its traffic inspected. An arriving request is recorded, may be held by a test,
 * and is then dispatched: a matching script answers first, otherwise the first matching route
 * does, after its bearer and proof checks. The answer's status, refusal and nonce go back into the
 * same record. The server's threads and the test's thread share the records, scripts, routes, hold
 * settings and relay state, all under mutex_. The constructor starts the server before it
 * registers the routes, and the destructor frees a held request before it stops the server.
 */
#include "TestSupport/RelayDouble.hpp"

#include <httplib.h>

#include <dirent.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <chrono>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "TestSupport/RelayDoubleProofs.hpp"
#include "TestSupport/RelayDoubleRosters.hpp"
#include "TestSupport/TestCertificateAuthority.hpp"

namespace TestSupport {

namespace {

constexpr std::string_view apiRoot = "/api/v1";

bool sameName(std::string_view a, std::string_view b) { return CorvaneRaveded::headerNameEquals(a, b); }

// The scheme must be spelled exactly "Bearer " (7 characters): "Bearer abc" gives "abc", while
// "bearer abc" gives nothing. "Bearer " alone gives an empty token, not nullopt.
std::optional<std::string> bearerOf(const RelayDoubleRequest& request) {
  auto authorization = request.header("Authorization");
  if (!authorization || authorization->rfind("Bearer ", 0) != 0) return std::nullopt;
  return authorization->substr(7);
}

// Shuts down this process's TCP sockets whose local port is `localPort` and that are connected (to
// `peerPort` only, when given): the accepted connections of the double's server. The descriptors
// stay open for the server's own threads, which then read the end of the connection and close them.
void shutDownConnections(int localPort, std::optional<int> peerPort) {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return;
  while (const dirent* entry = ::readdir(folder)) {
    const int fd = std::atoi(entry->d_name);
    // Skips the standard streams and the descriptor this listing itself reads from. The entries
    // "." and ".." become 0 in atoi, so they drop out here too.
    if (fd <= 2 || fd == ::dirfd(folder)) continue;
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    // getsockname fails for descriptors that are not sockets, which leaves files and pipes alone.
    // A client socket in this same process has the server's port as its peer, not as its local
    // port, so it is passed over as well.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != localPort) {
      continue;
    }
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;  // the listener
    // The client's port tells one accepted connection from another, since they all share the
    // server's local port.
    if (peerPort && ntohs(peer.sin_port) != *peerPort) continue;
    ::shutdown(fd, SHUT_RDWR);
  }
  ::closedir(folder);
}

}  // namespace

// Gives the first field of that name in the order recorded; headerCount tells whether there were
// more.
std::optional<std::string> RelayDoubleRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return std::nullopt;
}

// Counts repeated fields, which header() hides by stopping at the first.
std::size_t RelayDoubleRequest::headerCount(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& field : headers) count += sameName(field.first, name) ? 1 : 0;
  return count;
}

std::optional<std::string> RelayDoubleRequest::queryValue(const std::string& name) const {
  auto found = query.find(name);
  if (found == query.end()) return std::nullopt;
  return found->second;
}

RelayDoubleAnswer RelayDoubleAnswer::json(int status, std::string body, std::string contentType) {
  RelayDoubleAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.contentType = std::move(contentType);
  return answer;
}

// The code and retry texts go into the JSON unescaped, so they must hold no quotes or backslashes.
// Each call makes a new request_id.
RelayDoubleAnswer RelayDoubleAnswer::error(int status, std::string_view code, std::string_view retry) {
  std::string body = "{\"code\":\"" + std::string(code) + "\",\"contract_version\":1,\"request_id\":\"" +
                     relayDoubleRandomHex(16) + "\",\"retry\":\"" + std::string(retry) + "\"}";
  return json(status, std::move(body));
}

// Clears the content type as well as leaving the body empty: the server's handler sets content
// when either is present, so both must be empty for an answer without any.
RelayDoubleAnswer RelayDoubleAnswer::noContent(int status) {
  RelayDoubleAnswer answer;
  answer.status = status;
  answer.contentType.clear();
  return answer;
}

// The authority stands before the server because members are built in the order declared, and the
// server's constructor takes its certificate and key from it.
struct RelayDouble::Server {
  TestCertificateAuthority authority;
  httplib::SSLServer server;
  std::thread thread;
  int port = 0;

  Server()
      : server(static_cast<X509*>(authority.serverCertificate()),
               static_cast<EVP_PKEY*>(authority.serverPrivateKey())) {}
};

RelayDouble::RelayDouble() : server_(std::make_unique<Server>()) {
  if (!server_->server.is_valid()) throw std::runtime_error("relay double: TLS server not valid");

  // Runs on one of the server's pool threads, so several requests can be in here at once. What it
  // touches in the double goes through mutex_, taken separately for recording, holding and
  // dispatching; the lock is free between these steps.
  auto handle = [this](const httplib::Request& in, httplib::Response& out) {
    RelayDoubleRequest request;
    request.method = in.method;
    request.path = in.path;
    // Scripts, routes and holds match on this shorter path: "/api/v1/devices" becomes "/devices".
    // A path outside the API root stays whole.
    request.operationPath =
        in.path.rfind(apiRoot, 0) == 0 ? in.path.substr(apiRoot.size()) : in.path;
    request.target = in.target;
    for (const auto& [name, value] : in.params) request.query.emplace(name, value);
    for (const auto& [name, value] : in.headers) {
      // httplib adds the peer's address as a header of its own; it was not sent.
      if (sameName(name, "REMOTE_ADDR") || sameName(name, "REMOTE_PORT") || sameName(name, "LOCAL_ADDR") ||
          sameName(name, "LOCAL_PORT")) {
        continue;
      }
      request.headers.emplace_back(name, value);
    }
    request.body = in.body;

    std::size_t index = 0;
    {
      // Recorded before any hold, so a test can see a held request in requests() while its status
      // is still 0. The index lets dispatch find the same record again after other requests have
      // been added.
      std::lock_guard lock(mutex_);
      index = recorded_.size();
      recorded_.push_back({request, 0, std::nullopt, std::nullopt, std::nullopt, in.remote_port});
    }
    const bool cut = waitIfHeld(request);
    RelayDoubleAnswer answer = dispatch(request, index);
    // Cut once the request is taken in, never before: a client that sees the cut finds the relay's
    // state already changed by it, as it stays when a relay loses the connection after its change.
    if (cut) shutDownConnections(server_->port, in.remote_port);

    out.status = answer.status;
    for (const auto& [name, value] : answer.headers) out.headers.emplace(name, value);
    if (!answer.body.empty() || !answer.contentType.empty()) {
      out.set_content(answer.body, answer.contentType.empty() ? "application/octet-stream" : answer.contentType);
    }
  };
  server_->server.Get(".*", handle);
  server_->server.Post(".*", handle);
  server_->server.Put(".*", handle);
  server_->server.Delete(".*", handle);
  server_->server.Patch(".*", handle);
  // 64 MiB, which is 67,108,864 bytes; httplib refuses a larger body before the handler sees it.
  server_->server.set_payload_max_length(64u * 1024u * 1024u);
  // An answer goes out in several writes; without this each request waits for the client's
  // delayed acknowledgement (some 40 ms) before the rest of the answer leaves.
  server_->server.set_tcp_nodelay(true);
  // Clients keep their connections open between exchanges, and the server gives each open connection
  // a thread of its own while it stays open: enough of them that the kept connections of several
  // applications and tools never make a new one wait. A kept connection serves up to 100 exchanges,
  // as a common web server's does, and closes after 5 s without one (httplib's own idle limit).
  server_->server.new_task_queue = [] { return new httplib::ThreadPool(24); };
  server_->server.set_keep_alive_max_count(100);

  // The system picks a free port, so several doubles can run side by side. Bound to loopback, it
  // is out of reach of other machines.
  server_->port = server_->server.bind_to_any_port("127.0.0.1");
  if (server_->port <= 0) throw std::runtime_error("relay double: no port");
  // The thread stays in listen_after_bind until stop() is called. The constructor waits until the
  // server is running, so a client can connect as soon as the double exists.
  server_->thread = std::thread([this] { server_->server.listen_after_bind(); });
  while (!server_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // The order counts where patterns overlap, since dispatch takes the first route that matches.
  registerSessionRoutes(*this);
  registerEnvelopeRoutes(*this);
  registerDirectoryRoutes(*this);
  registerDizevuRoutes(*this);
  registerEnrolmentRoutes(*this);
  registerInvitationRoutes(*this);
}

// The hold is lifted first: a handler still waiting in waitIfHeld would keep its pool thread busy,
// and the join below would not return.
RelayDouble::~RelayDouble() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
    holdTarget_.reset();
  }
  heldChanged_.notify_all();
  server_->server.stop();
  if (server_->thread.joinable()) server_->thread.join();
}

int RelayDouble::port() const { return server_->port; }
std::string RelayDouble::host() const { return "127.0.0.1:" + std::to_string(port()); }
// Includes the API root, so an operation path can be appended directly. Proof checks in dispatch
// use the same text.
std::string RelayDouble::origin() const { return "https://" + host() + std::string(apiRoot); }
const std::string& RelayDouble::caCertificatePEM() const { return server_->authority.caCertificatePEM(); }

// Trusts the double's own authority, which signed the server's certificate, and ignores proxy
// settings of the environment, which could otherwise send loopback requests elsewhere.
CorvaneRaveded::CurlTransport::Options RelayDouble::transportOptions() const {
  CorvaneRaveded::CurlTransport::Options options;
  options.caPEM = caCertificatePEM();
  options.useEnvironmentProxy = false;
  return options;
}

std::shared_ptr<CorvaneRaveded::CurlTransport> RelayDouble::makeTransport() const {
  return std::make_shared<CorvaneRaveded::CurlTransport>(transportOptions());
}

// The pattern must match the whole operation path, and its groups become the call's captures. The
// lock is needed because the server is already taking requests when routes are added.
void RelayDouble::addRoute(std::string method, std::string pattern, RelayDoubleAuth auth, RelayDoubleHandler handler) {
  std::lock_guard lock(mutex_);
  routes_.push_back({std::move(method), std::regex(pattern), auth, std::move(handler)});
}

// Scripts are tried in the order queued and each answers one request, so queueing two for the same
// operation answers two successive calls.
void RelayDouble::enqueueScript(RelayDoubleScript script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(script));
}

// Replaces a target set earlier. `passing` matching requests go through first: with 2, the third
// one waits. Clearing heldArrived_ keeps waitUntilHeld from reporting an earlier hold.
void RelayDouble::holdNext(std::string method, std::string operationPath, std::size_t passing) {
  std::lock_guard lock(mutex_);
  holdTarget_ = {std::move(method), std::move(operationPath)};
  holdTargetIsPattern_ = false;
  holdPassing_ = passing;
  holding_ = true;
  heldArrived_ = false;
}

// As holdNext, but the text is a regular expression for the whole operation path, and the first
// match waits.
void RelayDouble::holdNextMatching(std::string method, std::string pattern) {
  std::lock_guard lock(mutex_);
  holdTarget_ = {std::move(method), std::move(pattern)};
  holdTargetIsPattern_ = true;
  holdPassing_ = 0;
  holding_ = true;
  heldArrived_ = false;
}

// Gives false when no request was held in time. It also returns at once if the request arrived
// before this call, as heldArrived_ stays set until the next hold.
bool RelayDouble::waitUntilHeld(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return heldChanged_.wait_for(lock, timeout, [this] { return heldArrived_; });
}

void RelayDouble::releaseHeld() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
    holdTarget_.reset();
  }
  heldChanged_.notify_all();
}

// The cut is marked before the hold is lifted, so the waiting request finds it set when it wakes.
void RelayDouble::releaseHeldWithoutAnswer() {
  {
    std::lock_guard lock(mutex_);
    cutHeld_ = true;
  }
  releaseHeld();
}

// Ends the accepted connections only; the listener stays open, so clients can connect again.
void RelayDouble::closeConnections() { shutDownConnections(server_->port, std::nullopt); }

// Blocks the request's thread when it is the one to hold, and returns whether its connection is to
// be cut.
bool RelayDouble::waitIfHeld(const RelayDoubleRequest& request) {
  std::unique_lock lock(mutex_);
  if (!holdTarget_ || holdTarget_->first != request.method) return false;
  const bool matches = holdTargetIsPattern_
                           ? std::regex_match(request.operationPath, std::regex(holdTarget_->second))
                           : holdTarget_->second == request.operationPath;
  if (!matches) return false;
  if (holdPassing_ > 0) {
    --holdPassing_;
    return false;
  }
  holdTarget_.reset();  // only the next matching request waits
  heldArrived_ = true;
  heldChanged_.notify_all();
  // Waiting gives up the lock, so other requests are served and the test can call the release
  // methods meanwhile.
  heldChanged_.wait(lock, [this] { return !holding_; });
  // Resets the flag as it reads it, so one cut is spent on one held request.
  return std::exchange(cutHeld_, false);
}

// Holds the lock to the end, handler included, so requests change the relay's state one at a time.
RelayDoubleAnswer RelayDouble::dispatch(const RelayDoubleRequest& request, std::size_t recordIndex) {
  std::lock_guard lock(mutex_);
  auto& record = recorded_[recordIndex];
  const auto bearer = bearerOf(request);
  const bool carriesProof = request.header("DPoP").has_value();

  // Each way out passes through here, so the record gets its status whatever the outcome. A null
  // device leaves the record without a device and the answer without an added nonce.
  auto finish = [&](RelayDoubleAnswer answer, RelayDoubleDevice* device) {
    if (device != nullptr) record.deviceID = device->deviceID;
    // Every answer to a proof of a known session carries the session's next nonce.
    if (device != nullptr && carriesProof) {
      std::optional<std::string> sent;
      for (const auto& [name, value] : answer.headers) {
        if (sameName(name, "DPoP-Nonce")) sent = value;
      }
      // A nonce already set by a script or handler is sent as it is, and the device's current one
      // is left alone. Otherwise a new one replaces it, and the next proof is checked against
      // that.
      if (!sent) {
        device->currentNonce = relayDoubleRandomBytes(32);
        sent = relayDoubleNonceText(device->currentNonce);
        answer.headers.emplace_back("DPoP-Nonce", *sent);
      }
      record.answeredNonce = sent;
    }
    record.status = answer.status;
    return answer;
  };

  // Tries both tokens, so a session is recognised even when the wrong one of the two was sent.
  auto sessionOf = [&]() -> RelayDoubleDevice* {
    if (!bearer) return nullptr;
    if (auto* device = state_.deviceByAccessToken(*bearer)) return device;
    return state_.deviceByRefreshToken(*bearer);
  };

  // When the clock is not followed, `now` stays as set, which lets a test choose the time. Expired
  // invitations end before scripts and handlers look at the state.
  if (state_.followsSystemClock) state_.now = static_cast<std::int64_t>(std::time(nullptr));
  relayDoubleEndExpiredInvitations(state_);
  for (auto script = scripts_.begin(); script != scripts_.end(); ++script) {
    if (script->method != request.method) continue;
    const bool matches = script->operationPathIsPattern
                             ? std::regex_match(request.operationPath, std::regex(script->operationPath))
                             : script->operationPath == request.operationPath;
    if (!matches) continue;
    // A script for one device is passed over, not used up, when another caller makes the request.
    if (script->deviceID) {
      const RelayDoubleDevice* caller = sessionOf();
      if (caller == nullptr || caller->deviceID != *script->deviceID) continue;
    }
    // Copied out before the erase, which invalidates the iterator.
    RelayDoubleAnswer answer = script->answer;
    const bool rotate = script->rotateNonce;
    scripts_.erase(script);
    return finish(std::move(answer), rotate ? sessionOf() : nullptr);
  }

  const Route* route = nullptr;
  std::smatch match;
  for (const auto& candidate : routes_) {
    if (candidate.method == request.method && std::regex_match(request.operationPath, match, candidate.pattern)) {
      route = &candidate;
      break;
    }
  }
  if (route == nullptr) return finish(RelayDoubleAnswer::error(404, "NOT_FOUND"), sessionOf());

  RelayDoubleCall call{request, {}, nullptr, nullptr, state_};
  // Group 0 is the whole path and is left out: pattern "/a/([^/]+)" on "/a/b" gives captures
  // {"b"}.
  for (std::size_t i = 1; i < match.size(); ++i) call.captures.push_back(match[i].str());

  switch (route->auth) {
    case RelayDoubleAuth::none: break;
    case RelayDoubleAuth::account: {
      call.account = bearer ? state_.accountByAccessToken(*bearer) : nullptr;
      if (call.account == nullptr) {
        record.refusal = "unknown account bearer";
        return finish(RelayDoubleAnswer::error(401, "AUTH_REQUIRED"), nullptr);
      }
      break;
    }
    case RelayDoubleAuth::device:
    case RelayDoubleAuth::refresh: {
      const bool refresh = route->auth == RelayDoubleAuth::refresh;
      RelayDoubleDevice* device = nullptr;
      if (bearer) device = refresh ? state_.deviceByRefreshToken(*bearer) : state_.deviceByAccessToken(*bearer);
      if (device == nullptr) {
        record.refusal = "unknown bearer";
        // A refresh token sent to a device route ends here, yet sessionOf still finds its session,
        // so a request with a proof gets a nonce back.
        return finish(RelayDoubleAnswer::error(401, "AUTH_REQUIRED"), sessionOf());
      }
      const auto verdict = relayDoubleCheckProof(request, *device, *bearer, refresh ? "REFRESH" : "ACCESS",
                                                 origin(), state_.usedJTIs);
      if (verdict.refusal) {
        record.refusal = verdict.refusal;
        // Both refusals are 401; the code tells a client whose nonce was stale, and who can retry
        // with the new one, from one whose proof was refused otherwise.
        return finish(RelayDoubleAnswer::error(401, verdict.staleNonce ? "AUTH_REQUIRED" : "NOT_AUTHORISED"),
                      device);
      }
      call.device = device;
      break;
    }
  }
  RelayDoubleAnswer answer;
  try {
    answer = route->handler(call);
  } catch (const std::exception& error) {
    // A handler fault is the double's own: it answers 500 and says why in the record.
    record.refusal = std::string("handler failed: ") + error.what();
    answer = RelayDoubleAnswer::error(500, "TEMPORARY_UNAVAILABLE");
  }
  // Routes without a device check still give a nonce when the request carried a proof and its
  // bearer belongs to a session.
  return finish(std::move(answer), call.device != nullptr ? call.device : (carriesProof ? sessionOf() : nullptr));
}

// Sets up a session directly, without an enrolment exchange, and replaces any device with the same
// id. The result is a copy: after nonces or tokens change, device() gives the current values.
RelayDoubleDevice RelayDouble::provisionDevice(const std::string& accountID, const std::string& deviceID,
                                               const CorvaneRaveded::Bytes& deviceAuthPublicKey,
                                               const std::string& cnfAuthKeyID) {
  std::lock_guard lock(mutex_);
  RelayDoubleDevice device;
  device.accountID = accountID;
  device.deviceID = deviceID;
  device.cnfAuthKeyID = cnfAuthKeyID;
  device.deviceAuthPublicKey = deviceAuthPublicKey;
  device.accessToken = relayDoubleRandomToken();
  device.refreshToken = relayDoubleRandomToken();
  device.currentNonce = relayDoubleRandomBytes(32);
  device.expiresAt = state_.now + 3600;
  state_.devices[deviceID] = device;
  return device;
}

// Stored under the new session id, so provisioning one account twice gives two sessions, each with
// its own token.
RelayDoubleAccount RelayDouble::provisionAccount(const std::string& accountID) {
  std::lock_guard lock(mutex_);
  RelayDoubleAccount account{accountID, relayDoubleRandomHex(16), relayDoubleRandomToken()};
  state_.accounts[account.accountSessionID] = account;
  return account;
}

std::optional<RelayDoubleDevice> RelayDouble::device(const std::string& deviceID) const {
  std::lock_guard lock(mutex_);
  auto found = state_.devices.find(deviceID);
  if (found == state_.devices.end()) return std::nullopt;
  return found->second;
}

// A copy taken under the lock, so it can be read while further requests arrive.
std::vector<RecordedRelayRequest> RelayDouble::requests() const {
  std::lock_guard lock(mutex_);
  return recorded_;
}

// Both must match exactly; the path is without the API root.
std::vector<RecordedRelayRequest> RelayDouble::requestsTo(std::string_view method, std::string_view operationPath) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRelayRequest> matching;
  for (const auto& record : recorded_) {
    if (record.request.method == method && record.request.operationPath == operationPath) matching.push_back(record);
  }
  return matching;
}

// Forgets the records only; scripts, routes and relay state stay.
void RelayDouble::clearRequests() {
  std::lock_guard lock(mutex_);
  recorded_.clear();
}

// Values go in unescaped, so ids must be plain text. The nonce is written in the same form as in
// the DPoP-Nonce header.
std::string RelayDouble::deviceSessionJSON(const RelayDoubleDevice& device) {
  return "{\"access_token\":\"" + device.accessToken + "\",\"account_id\":\"" + device.accountID +
         "\",\"cnf_auth_key_id\":\"" + device.cnfAuthKeyID + "\",\"contract_version\":1,\"device_id\":\"" +
         device.deviceID + "\",\"dpop_nonce\":\"" + relayDoubleNonceText(device.currentNonce) +
         "\",\"expires_at\":" + std::to_string(device.expiresAt) +
         ",\"key_generation\":1,\"refresh_token\":\"" + device.refreshToken +
         "\",\"wire_enc_key_id\":\"" + std::string(32, '0') + "\",\"wire_sign_key_id\":\"" + std::string(32, '0') +
         "\",\"wire_suites\":[1]}";
}

}  // namespace TestSupport
