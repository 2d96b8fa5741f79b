#include "ZozoridOziza/LocalMCPRPCServer.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

#include "CorvaneProcessRunner/UniqueFd.hpp"
#include "CorvaneRaveded/CallStop.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"
#include "DevavuzIdevadid/Cancellation.hpp"
#include "DevavuzIdevadid/Digest.hpp"
#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/RavededHTTPTransport.hpp"
#include "CorvaneRaveded/RavededWireDirectory.hpp"
#include "ZozoridOziza/LocalMCPRPCSocket.hpp"
#include "DevavuzIdevadid/OwnedThread.hpp"
#include "ZozoridOziza/RavededMCP.hpp"

namespace ZozoridOziza {

namespace {

using CorvaneProcessRunner::UniqueFd;
namespace Socket = LocalMCPRPCSocket;

// Removes the "node.sock" a dead node left behind. Only a socket of this user goes, and only while
// the ready record names no live node: a second server must never take a running node's socket.
void removeStaleSocket(const std::filesystem::path& root, const std::filesystem::path& socket) {
  struct stat status {};
  if (::lstat(socket.c_str(), &status) != 0) {
    if (errno == ENOENT) return;
    throw LocalMCPRPCError::unavailable();
  }
  if (status.st_uid != ::geteuid() || !S_ISSOCK(status.st_mode)) throw LocalMCPRPCError::unavailable();
  if (LocalMCPNodeReadiness::isLive(root)) throw LocalMCPRPCError::unavailable();
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT) throw LocalMCPRPCError::unavailable();
}

// The accepted connections and the threads that serve them. The accept loop counts a connection
// from its hand-over until its thread has finished with it.
class ConnectionPool {
 public:
  using Handler = std::function<void(int, std::int32_t)>;

  // Threads start as connections need them, up to `threads`: most nodes serve one or two calls at a
  // time, and every thread costs its stack.
  ConnectionPool(std::size_t threads, Handler handler)
      : shared_(std::make_shared<Shared>()), maximumThreads_(threads) {
    shared_->handler = std::move(handler);
    workers_.reserve(threads);
  }
  ~ConnectionPool() { drain(); }

  // Waits until fewer than `limit` connections are in flight; false when the stop came first.
  // `waiting` is told (without the lock) when there is no free slot.
  bool awaitSlot(std::size_t limit, std::stop_token stop, const std::function<void()>& waiting) {
    Shared& shared = *shared_;
    std::unique_lock lock(shared.mutex);
    if (shared.inFlight >= limit && waiting) {
      lock.unlock();
      waiting();
      lock.lock();
    }
    return shared.slotFreed.wait(lock, stop, [&] { return shared.inFlight < limit; });
  }

  void add(UniqueFd connection, std::int32_t peerPID) {
    Shared& shared = *shared_;
    {
      std::lock_guard lock(shared.mutex);
      shared.queue.push_back({std::move(connection), peerPID});
      ++shared.inFlight;
      // Every queued connection has a thread that is not busy with another one.
      if (workers_.size() - shared.busy < shared.queue.size() && workers_.size() < maximumThreads_) {
        workers_.emplace_back(shared_, &ConnectionPool::work);
      }
    }
    // One connection needs one thread: waking them all would only make them fight for the lock.
    shared.queued.notify_one();
  }

  // Lets every handed-over connection finish, then ends the threads.
  void drain() {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closing = true;
    }
    shared_->queued.notify_all();
    for (auto& worker : workers_) worker.release();
  }

 private:
  struct Pending {
    UniqueFd connection;
    std::int32_t peerPID = 0;
  };
  // What the threads share with the accept loop.
  struct Shared {
    Handler handler;
    std::size_t busy = 0;
    std::mutex mutex;
    std::condition_variable queued;
    std::condition_variable_any slotFreed;
    std::deque<Pending> queue;
    std::size_t inFlight = 0;
    bool closing = false;
  };

  static void work(Shared& shared, std::stop_token) {
    while (true) {
      Pending next;
      {
        std::unique_lock lock(shared.mutex);
        shared.queued.wait(lock, [&] { return !shared.queue.empty() || shared.closing; });
        if (shared.queue.empty()) return;
        next = std::move(shared.queue.front());
        shared.queue.pop_front();
        ++shared.busy;
      }
      shared.handler(next.connection.get(), next.peerPID);
      next.connection.reset();
      {
        std::lock_guard lock(shared.mutex);
        --shared.inFlight;
        --shared.busy;
      }
      shared.slotFreed.notify_all();
    }
  }

  std::shared_ptr<Shared> shared_;
  std::size_t maximumThreads_;
  std::vector<DevavuzIdevadid::OwnedThread> workers_;
};

// Wakes a poll when the stop is requested.
class StopSignal {
 public:
  explicit StopSignal(std::stop_token stop)
      : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), callback_(stop, [this] { signal(); }) {}
  int fd() const { return event_.get(); }

 private:
  void signal() {
    if (!event_.valid()) return;
    const std::uint64_t one = 1;
    (void)!::write(event_.get(), &one, sizeof one);
  }
  UniqueFd event_;
  std::stop_callback<std::function<void()>> callback_;
};

}  // namespace

struct LocalMCPRPCServer::Telling {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::set<std::string> conversations;
};

LocalMCPRPCServer::LocalMCPRPCServer(std::filesystem::path root, Dispatch dispatch,
                                     std::shared_ptr<LocalMCPRequestAuthorizing> authorizer,
                                     CompletionObserver completionObserver, Options options)
    : root_(std::move(root)),
      dispatch_(std::move(dispatch)),
      authorizer_(std::move(authorizer)),
      completionObserver_(std::move(completionObserver)),
      options_(std::move(options)),
      unanswered_(std::make_shared<UnansweredCallStore>(
          options_.unansweredCallsRoot.empty() ? root_ / "unanswered-calls" : options_.unansweredCallsRoot)),
      telling_(std::make_shared<Telling>()) {}

bool LocalMCPRPCServer::changesSomething(std::string_view tool) {
  return tool == "corvane.message.send" || tool == "corvane.message.reply" || tool == "corvane.message.broadcast" ||
         tool == "corvane.dizevu.create";
}

std::string LocalMCPRPCServer::tookEffectNotice(const std::vector<std::string>& effects) {
  std::string text;
  for (const auto& effect : effects) text += effect + " ";
  // Followed to the letter, the way out never makes one of those twice: a repeat of one is the same
  // request only under its own request id.
  text += "Esta llamada no se ha hecho, para que no repitas lo que ya se hizo o pudo hacerse: si es otra, vuelve a "
          "llamarla; si repite una de esas, hazlo solo con su mismo request_id.";
  return text;
}

LocalMCPRPCServer::LocalMCPRPCServer(std::filesystem::path root, UnstoppableDispatch dispatch,
                                     std::shared_ptr<LocalMCPRequestAuthorizing> authorizer,
                                     CompletionObserver completionObserver, Options options)
    : LocalMCPRPCServer(
          std::move(root),
          [dispatch = std::move(dispatch)](std::string_view name, const ToolArgumentObject& arguments,
                                           const std::optional<LocalConversationEndpoint>& conversation,
                                           std::stop_token) { return dispatch(name, arguments, conversation); },
          std::move(authorizer), std::move(completionObserver), std::move(options)) {}

void LocalMCPRPCServer::diagnose(std::string_view line) const {
  if (options_.diagnostics) {
    options_.diagnostics(line);
    return;
  }
  std::string whole(line);
  whole.push_back('\n');
  // One write, so that lines of concurrent connections never interleave.
  (void)!::write(STDERR_FILENO, whole.data(), whole.size());
}

void LocalMCPRPCServer::run(std::stop_token stop) const {
  const std::filesystem::path socketPath = Socket::socketURL(root_);
  const std::filesystem::path readyPath = root_ / Socket::readyFileName;
  removeStaleSocket(root_, socketPath);

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) throw LocalMCPRPCError::unavailable();
  bool bound = false;
  bool announced = false;
  // Only what this run made is removed: a failed bind must not take another node's socket.
  auto cleanUp = [&] {
    listener.reset();
    if (bound) ::unlink(socketPath.c_str());
    if (announced) ::unlink(readyPath.c_str());
  };

  const sockaddr_un address = Socket::unixAddress(socketPath.native());
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    cleanUp();
    throw LocalMCPRPCError::unavailable();
  }
  bound = true;
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (::chmod(socketPath.c_str(), 0600) != 0 || ::listen(listener.get(), options_.listenBacklog) != 0 || flags < 0 ||
      ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    cleanUp();
    throw LocalMCPRPCError::unavailable();
  }
  try {
    announced = true;
    Socket::writeReady(root_);
  } catch (...) {
    cleanUp();
    throw;
  }
  if (options_.serving) options_.serving();

  bool acceptFailed = false;
  {
    const std::size_t limit = std::max<std::size_t>(options_.maximumConnections, 1);
    ConnectionPool pool(limit,
                        [this, stop](int connection, std::int32_t peerPID) { handle(connection, peerPID, stop); });
    StopSignal wake(stop);
    while (!stop.stop_requested()) {
      if (!pool.awaitSlot(limit, stop, options_.saturated)) break;
      // Accepted sockets start without the listener's non-blocking flag, so their reads and writes wait
      // up to their time-outs.
      const int accepted = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted >= 0) {
        UniqueFd connection(accepted);
        const auto peer = Socket::peerPID(connection.get());
        if (!peer) continue;
        bool admitted = false;
        try {
          admitted = authorizer_->acceptConnection(*peer);
        } catch (...) {
          admitted = false;
        }
        if (admitted) pool.add(std::move(connection), *peer);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Idle: wait for a connection or the stop, with no wake-up in between.
        std::array<pollfd, 2> watched = {pollfd{listener.get(), POLLIN, 0}, pollfd{wake.fd(), POLLIN, 0}};
        const bool wakes = wake.fd() >= 0;
        (void)::poll(watched.data(), wakes ? 2 : 1, wakes ? -1 : static_cast<int>(options_.idleWait.count()));
        continue;
      }
      acceptFailed = true;
      break;
    }
    pool.drain();
  }
  cleanUp();
  if (stop.stop_requested() && !acceptFailed) throw DevavuzIdevadid::CancellationError();
  throw LocalMCPRPCError::unavailable();
}

namespace {

// A call that failed after the request that makes its change began to leave the device, in a way that
// does not show the request never reached the relay.
struct CommittedCallFailed {};

// Whether a failure shows that the request that makes a change never reached the relay, or that the
// relay itself answered it: no host, no connection, the TLS handshake refused, a request that could
// not be sent; or the relay's own status. A gateway's status (the relay behind it may have taken the
// request), a cut connection, a time-out or an answer that cannot be read show none of that.
bool provablyNotTaken(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CorvaneRaveded::RavededTransportError& failure) {
    using Case = CorvaneRaveded::RavededTransportError::Case;
    namespace Code = CorvaneRaveded::URLErrorCode;
    const int code = failure.urlErrorCode();
    return failure.errorCase() == Case::tlsFailed || failure.errorCase() == Case::invalidRequest ||
           code == Code::cannotFindHost || code == Code::cannotConnectToHost || code == Code::notConnectedToInternet ||
           code == Code::badURL || code == Code::unsupportedURL;
  } catch (const CorvaneRaveded::RavededError& failure) {
    using Case = CorvaneRaveded::RavededError::Case;
    if (failure.kind() == Case::api || failure.kind() == Case::unexpectedStatus) {
      const int status = failure.status();
      return status != 502 && status != 503 && status != 504;
    }
    return false;
  } catch (...) {
    return false;
  }
}

// What the caller is told of a failure, where it can act on it: a message to an AI that the dizevu no
// longer lists; a reply to a message that has its answer already, with that answer; a Codex that must
// be started again; the relay's own answer with an HTTP status, read whole, which no stop of the node
// brought about (the application serves its nodes again after a registration came or went while a
// creation was under way); a call cut short by the node's stop (every exchange of a quitting
// application ends at once, whatever it then throws); a relay out of reach. Nothing of the error's own
// text goes back.
std::optional<std::string> dispatchFailureReason(const std::exception_ptr& error, bool stopping) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const CommittedCallFailed&) {
    return std::string(LocalMCPRPCResponse::outcomeUnknown);
  } catch (const CorvaneRaveded::CallStopped&) {
    return std::string(LocalMCPRPCResponse::notCarriedOut);
  } catch (const CorvaneRaveded::WireDirectoryError& failure) {
    if (failure.errorCase() == CorvaneRaveded::WireDirectoryError::Case::recipientNotInRoster) {
      return std::string(LocalMCPRPCResponse::recipientNotInDizevu);
    }
  } catch (const LocalMCPRPCError& failure) {
    if (failure.reason() == LocalMCPRPCError::Reason::codexReplaced) return std::string(LocalMCPRPCResponse::codexReplaced);
    if (failure.reason() == LocalMCPRPCError::Reason::replyUnbound) {
      return LocalMCPRPCResponse::replyUnboundReason(failure.waitingEventIDs());
    }
    if (failure.reason() == LocalMCPRPCError::Reason::replyAnswered) {
      return LocalMCPRPCResponse::replyAnsweredReason(failure.earlierReply());
    }
  } catch (const ReplyAlreadyAnswered& refusal) {
    return LocalMCPRPCResponse::replyAnsweredReason(refusal.earlier());
  } catch (const CorvaneRaveded::RavededError& failure) {
    using Case = CorvaneRaveded::RavededError::Case;
    if ((failure.kind() == Case::api || failure.kind() == Case::unexpectedStatus) && failure.status() >= 100 &&
        failure.status() <= 999) {
      return std::string(LocalMCPRPCResponse::relayStatusPrefix) + std::to_string(failure.status());
    }
  } catch (...) {
  }
  if (stopping) return std::string(LocalMCPRPCResponse::nodeStopping);
  try {
    if (error) std::rethrow_exception(error);
  } catch (const DevavuzIdevadid::CancellationError&) {
    return std::string(LocalMCPRPCResponse::nodeStopping);
  } catch (const CorvaneRaveded::RavededTransportError& failure) {
    // A transfer the application's quit aborted, which may come before the node's own stop is asked:
    // the relay was not out of reach.
    if (failure.urlErrorCode() == CorvaneRaveded::URLErrorCode::cancelled) {
      return std::string(LocalMCPRPCResponse::nodeStopping);
    }
    return std::string(LocalMCPRPCResponse::relayUnreachable);
  } catch (const CorvaneRaveded::RavededError& failure) {
    if (failure.kind() == CorvaneRaveded::RavededError::Case::dpopNonceUnavailable) {
      return std::string(LocalMCPRPCResponse::relayUnreachable);
    }
  } catch (...) {
  }
  return std::nullopt;
}

// The conversation a caller's calls belong to, as the node's record of unanswered effects keys it.
std::string conversationKey(const LocalConversationEndpoint& conversation) {
  return std::string(rawValue(conversation.provider())) + ":" + conversation.conversationID();
}

// The line that tells a conversation that a call it left took effect, with the call's request id; none
// for a result that says the call changed nothing (refused).
std::optional<UnansweredCall> tookEffectLine(std::string_view tool, const std::string& result) {
  std::string status;
  std::string requestID;
  std::string resourceID;
  try {
    const CorvaneRaveded::JSONValue document = CorvaneRaveded::StrictJSON::parse(result);
    if (const auto* object = document.objectValue()) {
      const auto text = [object](std::string_view key) {
        const auto member = object->find(key);
        const std::string* value = member == object->end() ? nullptr : member->second.stringValue();
        return value ? *value : std::string();
      };
      status = text("status");
      requestID = text("request_id");
      resourceID = text("resource_id");
    }
  } catch (...) {
  }
  if (status == "REJECTED") return std::nullopt;
  std::string what;
  std::string done = "sí salió";
  if (tool == "corvane.message.send") {
    what = "El envío interrumpido";
  } else if (tool == "corvane.message.reply") {
    what = "La respuesta interrumpida";
  } else if (tool == "corvane.message.broadcast") {
    what = "El mensaje a todas tus IAs interrumpido";
  } else {
    what = "La creación interrumpida del dizevu";
    done = "sí se hizo";
  }
  std::string line = what;
  if (!requestID.empty()) line += " (request_id " + requestID + ")";
  line += " " + done;
  if (!resourceID.empty()) line += " (resource_id " + resourceID + ")";
  return UnansweredCall{line + ".", requestID.empty() ? std::nullopt : std::optional(requestID)};
}

// The line that tells a conversation that a call of it may have taken effect, and how to learn it
// without making it twice: the same request again.
UnansweredCall unknownOutcomeLine(std::string_view tool, const std::optional<std::string>& requestID) {
  const std::string named = requestID ? " (request_id " + *requestID + ")" : std::string();
  const std::string same = requestID ? ", repítelo con el mismo request_id " + *requestID : std::string(", repítelo");
  std::string line;
  if (tool == "corvane.message.send") {
    line = "No se sabe si el envío" + named + " salió: para saberlo sin que salga dos veces" + same + ".";
  } else if (tool == "corvane.message.reply") {
    line = "No se sabe si la respuesta salió: para saberlo sin que salga dos veces, responde de nuevo al mismo "
           "mensaje.";
  } else if (tool == "corvane.message.broadcast") {
    line = "No se sabe si el mensaje a todas tus IAs" + named + " salió: para saberlo sin que salga dos veces" +
           same + ".";
  } else {
    line = "No se sabe si la creación del dizevu" + named + " se hizo: para saberlo sin que se haga dos veces" +
           same + ", o míralo con corvane.dizevus.list.";
  }
  return UnansweredCall{line, requestID};
}

// The request id a call's arguments carry, which a repeat of the same request carries too.
std::optional<std::string> argumentRequestID(const ToolArgumentObject& arguments) {
  const auto found = arguments.find("request_id");
  if (found == arguments.end() || found->second.stringValue() == nullptr) return std::nullopt;
  return *found->second.stringValue();
}

// Watches a connection whose call the node carries out, and stops the call when its caller leaves:
// the caller's end closes (the client cancelled the call, or its process ended). A caller sends
// nothing after its request, so the only thing the connection can still say is that end.
class CallerDeparture {
 public:
  CallerDeparture(int connection, std::stop_token nodeStop)
      : shared_(std::make_shared<Shared>()), nodeStop_(std::move(nodeStop), Forward{shared_}) {
    shared_->connection = UniqueFd(::fcntl(connection, F_DUPFD_CLOEXEC, 0));
    shared_->finished = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Without a descriptor to watch, the call is stopped only with the node.
    if (shared_->connection.valid() && shared_->finished.valid()) watcher_ = DevavuzIdevadid::OwnedThread(shared_, &watch);
  }
  ~CallerDeparture() {
    if (shared_->finished.valid()) {
      const std::uint64_t one = 1;
      (void)!::write(shared_->finished.get(), &one, sizeof one);
    }
    watcher_.release();
  }
  CallerDeparture(const CallerDeparture&) = delete;
  CallerDeparture& operator=(const CallerDeparture&) = delete;

  // Requested once the caller left or the node stops.
  std::stop_token token() const { return shared_->call.get_token(); }
  // Whether the caller left, as far as seen so far.
  bool callerLeft() const { return shared_->left.load(); }

 private:
  struct Shared {
    std::stop_source call;
    std::atomic<bool> left = false;
    UniqueFd connection;
    UniqueFd finished;
  };
  struct Forward {
    std::shared_ptr<Shared> shared;
    void operator()() const { shared->call.request_stop(); }
  };

  static void watch(Shared& shared, std::stop_token) {
    std::array<pollfd, 2> watched = {pollfd{shared.connection.get(), POLLRDHUP, 0},
                                     pollfd{shared.finished.get(), POLLIN, 0}};
    while (true) {
      const int ready = ::poll(watched.data(), watched.size(), -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || watched[1].revents != 0) return;
      if ((watched[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
        shared.left = true;
        shared.call.request_stop();
        return;
      }
    }
  }

  std::shared_ptr<Shared> shared_;
  std::stop_callback<Forward> nodeStop_;
  DevavuzIdevadid::OwnedThread watcher_;
};

}  // namespace

void LocalMCPRPCServer::handle(int connection, std::int32_t peerPID, std::stop_token stop) const {
  Socket::setTimeout(connection, options_.connectionTimeout);
  std::string requestID(LocalMCPRPCResponse::unreadableRequestID);
  auto fail = [&](const std::exception_ptr& error, const char* stage) {
    diagnose("local RPC dispatch rejected error_type=" + localMCPErrorTypeName(error));
    try {
      const LocalMCPRPCResponse response{LocalMCPRPCResponse::currentVersion, requestID, std::nullopt, true, stage,
                                         dispatchFailureReason(error, stop.stop_requested())};
      Socket::sendFrame(response.encode(), connection);
    } catch (...) {
      // The client learns nothing more when even the refusal cannot reach it.
    }
  };

  LocalMCPPeerRequest peerRequest;
  try {
    const auto request = LocalMCPRPCRequest::decode(Socket::receiveFrame(connection));
    requestID = request.requestID;
    if (request.version != LocalMCPRPCRequest::currentVersion || !DevavuzIdevadid::UUID::parse(request.requestID)) {
      throw LocalMCPRPCError::malformed();
    }
    peerRequest = LocalMCPPeerRequest{peerPID, request.role, request.capability, request.tool,
                                      RavededMCPServer::toolArguments(request.arguments), request.callerThread,
                                      request.toolUseID};
  } catch (...) {
    fail(std::current_exception(), "request");
    return;
  }

  std::optional<LocalMCPRequestAuthorization> authorization;
  std::exception_ptr refusal;
  try {
    authorization = authorizer_->authorize(peerRequest);
  } catch (...) {
    authorization.reset();
    refusal = std::current_exception();
  }
  if (!authorization) {
    fail(refusal ? refusal : std::make_exception_ptr(LocalMCPRPCError::rejected()), "authorization");
    return;
  }

  // The call is the caller's: one it no longer waits for is not carried out, and one under way is told
  // that its caller left, so that nothing of it leaves the device afterwards.
  const CallerDeparture departure(connection, stop);
  const bool changes = changesSomething(peerRequest.tool) && authorization->conversation.has_value();
  const std::string conversation = changes ? conversationKey(*authorization->conversation) : std::string();
  std::string result;
  try {
    if (departure.token().stop_requested() || Socket::closedByPeer(connection)) {
      diagnose("local RPC call not carried out: its caller left");
      throw CorvaneRaveded::CallStopped();
    }
    // A call this conversation left took effect, or may have: the model learns it before this call
    // changes anything, and this call is not carried out. The same request again (its request id) is
    // the repeat that tells the earlier call's outcome itself, and goes ahead.
    if (changes) {
      // One call of a conversation at a time reads its record; a notice being told is read or kept
      // before the next call looks.
      {
        std::unique_lock lock(telling_->mutex);
        if (!telling_->changed.wait(lock, departure.token(),
                                    [&] { return !telling_->conversations.contains(conversation); })) {
          throw CorvaneRaveded::CallStopped();
        }
        telling_->conversations.insert(conversation);
      }
      struct Told {
        Telling& telling;
        const std::string& conversation;
        ~Told() {
          {
            std::lock_guard lock(telling.mutex);
            telling.conversations.erase(conversation);
          }
          telling.changed.notify_all();
        }
      };
      std::optional<Told> told(std::in_place, *telling_, conversation);
      std::vector<UnansweredCall> effects;
      try {
        effects = unanswered_->pending(conversation);
      } catch (...) {
        diagnose("local RPC record of unanswered calls unreadable error_type=" +
                 localMCPErrorTypeName(std::current_exception()));
      }
      const std::optional<std::string> repeating = argumentRequestID(peerRequest.arguments);
      std::vector<UnansweredCall> repeated;
      std::erase_if(effects, [&](const UnansweredCall& effect) {
        const bool same = repeating && effect.requestID == repeating;
        if (same) repeated.push_back(effect);
        return same;
      });
      if (!repeated.empty()) {
        try {
          unanswered_->drop(conversation, repeated);
        } catch (...) {
        }
      }
      if (!effects.empty()) {
        diagnose("local RPC call not carried out: an earlier call of its conversation took effect unanswered");
        std::vector<std::string> lines;
        for (const auto& effect : effects) lines.push_back(effect.line);
        // A caller that left before the notice could go will not read it.
        bool read = !departure.callerLeft() && !Socket::closedByPeer(connection);
        try {
          const LocalMCPRPCResponse response{LocalMCPRPCResponse::currentVersion, requestID, std::nullopt, true,
                                             "dispatch",
                                             std::string(LocalMCPRPCResponse::tookEffectPrefix) +
                                                 tookEffectNotice(lines)};
          Socket::sendFrame(response.encode(), connection);
        } catch (...) {
          read = false;
        }
        // Read, it is done with; unread, it waits for the next call.
        if (read) {
          try {
            unanswered_->drop(conversation, effects);
          } catch (...) {
          }
        }
        try {
          authorizer_->complete(*authorization, false);
        } catch (...) {
        }
        return;
      }
      told.reset();
    }
    const CorvaneRaveded::CallStop::Witness leaving;
    try {
      result = dispatch_(peerRequest.tool, peerRequest.arguments, authorization->conversation, departure.token());
    } catch (...) {
      // Past the point of no return: the change may have been made whether or not its caller waits,
      // and the conversation's next call that changes something is told first.
      if (!changes || !leaving.committed() || provablyNotTaken(std::current_exception())) throw;
      diagnose("local RPC call of unknown outcome error_type=" + localMCPErrorTypeName(std::current_exception()));
      try {
        unanswered_->add(conversation, unknownOutcomeLine(peerRequest.tool, argumentRequestID(peerRequest.arguments)));
      } catch (...) {
        diagnose("local RPC unanswered call not recorded error_type=" +
                 localMCPErrorTypeName(std::current_exception()));
      }
      throw CommittedCallFailed{};
    }
  } catch (...) {
    fail(std::current_exception(), "dispatch");
    try {
      authorizer_->complete(*authorization, false);
    } catch (...) {
    }
    return;
  }
  try {
    if (completionObserver_) completionObserver_(peerRequest.tool);
  } catch (...) {
    // An observer's failure is not the call's: the result still goes back.
  }
  // Whether the caller left before it could read the answer: a call that changed something is told to
  // its conversation's next one.
  bool unread = departure.callerLeft() || Socket::closedByPeer(connection);
  try {
    const LocalMCPRPCResponse response{LocalMCPRPCResponse::currentVersion, requestID, result, false, std::nullopt};
    Socket::sendFrame(response.encode(), connection);
  } catch (...) {
    unread = true;
    fail(std::current_exception(), "dispatch");
  }
  // Kept on disk before the connection goes, so that neither this node's end nor a new node's start
  // loses it.
  if (changes && unread) {
    if (auto effect = tookEffectLine(peerRequest.tool, result)) {
      try {
        unanswered_->add(conversation, *effect);
      } catch (...) {
        diagnose("local RPC unanswered call not recorded error_type=" +
                 localMCPErrorTypeName(std::current_exception()));
      }
    }
  }
  try {
    authorizer_->complete(*authorization, true);
  } catch (...) {
  }
}

}  // namespace ZozoridOziza
