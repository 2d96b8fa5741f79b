/*
 * Applies changes to a routes document kept on disk, one whole read, change and write at a time. A
 * public operation checks its ids or endpoint, enters `withExclusiveLock`, and there loads the
 * document, lets the `ConversationRoutesDocument` functions decide the outcome, and saves if
 * something is to be written. No document is cached between calls, so each operation starts from
 * what the last writer left, whichever process that was. `load` and `save` rely on the caller
 * holding the lock and do not take it themselves.
 */
#include "ZozoridOziza/FileConversationRouteStore.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "DevavuzIdevadid/AtomicFile.hpp"
#include "DevavuzIdevadid/Cancellation.hpp"
#include "ZozoridOziza/StoreFileIO.hpp"

namespace ZozoridOziza {

namespace {

namespace IO = StoreFileIO;
namespace Document = ConversationRoutesDocument;
using RouteError = ConversationRouteError;

// How long a waiter sleeps between two tries of a held lock; short, so that a stop is seen quickly
// and a released lock is taken soon after.
constexpr auto lockRetryInterval = std::chrono::milliseconds(5);

}  // namespace

// `stateURL_` is built from the member `root_`, because the parameter has been moved from by then;
// `root_` must therefore stay declared before `stateURL_`.
FileConversationRouteStore::FileConversationRouteStore(std::filesystem::path root,
                                                       std::int64_t maximumRetainedUnpinnedRoutes,
                                                       std::int64_t maximumStoredRoutes, Clock nowMilliseconds,
                                                       std::function<void()> beforeCommit)
    : root_(std::move(root)),
      stateURL_(root_ / std::string(stateFileName)),
      limits_{maximumRetainedUnpinnedRoutes, maximumStoredRoutes},
      clock_(std::move(nowMilliseconds)),
      beforeCommit_(std::move(beforeCommit)) {}

bool FileConversationRouteStore::validEventID(std::string_view eventID) { return Document::validEventID(eventID); }

bool FileConversationRouteStore::validEndpoint(const LocalConversationEndpoint& endpoint) {
  return endpoint.satisfiesRules();
}

// Callers read the time inside the locked body, so a recorded time is that of the change itself
// and not of the moment the wait for the lock began.
std::uint64_t FileConversationRouteStore::now() const {
  return clock_ ? clock_() : Document::currentMilliseconds();
}

// Leaves the root as an existing directory that passes the ownership check and has no group or
// other permissions, or throws. It runs again in `load` and `save`, so a directory replaced
// between two steps is checked anew.
void FileConversationRouteStore::prepareRoot() const {
  struct stat info {};
  if (const int error = IO::lstatPath(root_, info); error == 0) {
    if (!IO::isOwnedDirectory(info)) throw RouteError::insecureStorage();
  } else if (error == ENOENT) {
    if (const int created = IO::createPrivateDirectories(root_)) throw DevavuzIdevadid::POSIXError(created);
  } else {
    throw RouteError::storage(error);
  }
  // Checked again after a possible creation, since the path may have come to name something else
  // in the meantime, and `chmod` follows symbolic links.
  if (IO::lstatPath(root_, info) != 0 || !IO::isOwnedDirectory(info)) throw RouteError::insecureStorage();
  if (::chmod(root_.c_str(), 0700) != 0) {
    // A read-only folder (a sandbox's view of the home) is one that cannot be written, not an unsafe one.
    if (errno == EROFS) throw RouteError::storage(EROFS);
    throw RouteError::insecureStorage();
  }
  // Reads the mode back instead of relying on the result of `chmod`. A directory still at 0750
  // gives 0750 & 0077 = 0050 and is refused.
  if (IO::lstatPath(root_, info) != 0 || (info.st_mode & 0077) != 0) throw RouteError::insecureStorage();
}

// Runs `body` with the lock held and returns its result. The body must not call another public
// operation of a store over the same root: that would open the lock file a second time, and the
// new descriptor would wait for the one held here. A stop request counts only until the lock is
// taken; after that the body runs to its end, so a stop does not cut a load and save in two.
template <class Body>
auto FileConversationRouteStore::withExclusiveLock(const std::stop_token& stop, Body body) {
  if (stop.stop_requested()) throw DevavuzIdevadid::CancellationError();
  prepareRoot();
  const std::filesystem::path lockPath = root_ / std::string(lockFileName);
  // The lock file is created once and left in place. Deleting or replacing it while in use would
  // let two processes lock different files under one name. O_NOFOLLOW makes a symbolic link at
  // this path an error, and O_CLOEXEC keeps the descriptor out of programs started by this
  // process.
  const int opened = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (opened < 0) throw RouteError::storage(errno);
  IO::UniqueFd lock(opened);
  struct stat info {};
  // Checks the descriptor that was opened, not the path, so the file examined is the file that
  // gets locked.
  if (::fstat(lock.get(), &info) != 0 || !IO::isPrivateRegular(info)) throw RouteError::insecureStorage();
  // A holder that hangs must not make this thread unstoppable: the lock is tried without blocking,
  // and between tries the caller's stop request is honoured.
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    // A signal that interrupts the call is no answer about the lock, so the try is repeated at
    // once, without sleeping.
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) throw RouteError::storage(errno);
    if (stop.stop_requested()) throw DevavuzIdevadid::CancellationError();
    std::this_thread::sleep_for(lockRetryInterval);
  }
  // Declared after `lock`, so it is destroyed first and unlocks while the descriptor is still
  // open, also when `body` throws. The explicit unlock matters if a forked child shares the
  // descriptor: closing it here alone would leave the lock held.
  struct Release {
    int fd;
    ~Release() { ::flock(fd, LOCK_UN); }
  } release{lock.get()};
  return body();
}

PersistedConversationRoutes FileConversationRouteStore::load() const {
  prepareRoot();
  // A symbolic link whose target is missing counts as no file, like a missing file.
  struct stat followed {};
  // `stat` follows links where `lstat` would not. Errors other than ENOENT go on to the read
  // below, which sorts them out.
  if (::stat(stateURL_.c_str(), &followed) != 0 && errno == ENOENT) return PersistedConversationRoutes{};
  const auto file = IO::readPrivateFile(stateURL_, maximumStateBytes);
  switch (file.kind) {
    case IO::PrivateFileRead::Kind::absent: return PersistedConversationRoutes{};
    case IO::PrivateFileRead::Kind::refused: throw RouteError::insecureStorage();
    case IO::PrivateFileRead::Kind::failed:
      // A file whose status cannot be read cannot be shown to be private: refused like an unsafe
      // one. Only a failure of the read itself is passed on.
      if (!file.whileReading) throw RouteError::insecureStorage();
      throw DevavuzIdevadid::POSIXError(file.error);
    case IO::PrivateFileRead::Kind::content: break;
  }
  // Decoding and validation come before any use, so the operations work on a document already
  // checked against this store's own limits.
  auto document = Document::decode(file.bytes);
  Document::validate(document, limits_);
  return document;
}

// Replaces the routes file as a whole: the new text goes to a temporary file in the same
// directory, which is then renamed over the old one. A failure before the rename leaves the old
// routes as they were.
void FileConversationRouteStore::save(const PersistedConversationRoutes& document) const {
  prepareRoot();
  const std::string encoded = Document::encode(document);
  // The bound is the one `load` passes to its read, checked here before anything is written.
  if (static_cast<std::int64_t>(encoded.size()) > maximumStateBytes) throw RouteError::malformed();
  IO::TemporaryFile temporary(root_ / (std::string(temporaryPrefix) + IO::uuidText() + ".tmp"));
  if (const int error = temporary.write(encoded)) throw RouteError::storage(error);
  if (beforeCommit_) beforeCommit_();
  if (::rename(temporary.path().c_str(), stateURL_.c_str()) != 0) throw RouteError::storage(errno);
  // Syncing the directory makes the rename itself durable. If it fails, the error is thrown
  // although the new file is already in place, so an exception from `save` does not prove that the
  // old routes still stand.
  if (const int error = IO::syncDirectory(root_)) throw RouteError::storage(error);
}

void FileConversationRouteStore::recordOutbound(std::string_view eventID, const LocalConversationEndpoint& endpoint,
                                                std::stop_token stop) {
  if (!validEventID(eventID) || !validEndpoint(endpoint)) throw RouteError::malformed();
  // The provider message id is removed before the endpoint is stored, so it does not enter the
  // document by this way.
  const auto stripped = endpoint.withoutProviderMessageID();
  withExclusiveLock(stop, [&] {
    auto document = load();
    Document::recordOutbound(document, std::string(eventID), stripped, now(), limits_);
    save(document);
  });
}

void FileConversationRouteStore::bindLatest(const LocalConversationEndpoint& endpoint, std::stop_token stop) {
  if (!validEndpoint(endpoint)) throw RouteError::malformed();
  const auto stripped = endpoint.withoutProviderMessageID();
  withExclusiveLock(stop, [&] {
    auto document = load();
    Document::bindLatest(document, stripped);
    save(document);
  });
}

std::optional<LocalConversationEndpoint> FileConversationRouteStore::assignInbound(
    std::string_view eventID, std::optional<std::string_view> replyToEventID, std::stop_token stop) {
  if (!validEventID(eventID)) throw RouteError::malformed();
  return withExclusiveLock(stop, [&] {
    auto document = load();
    bool changed = false;
    // `changed` reports whether the document was altered; when it was not, the file is left
    // untouched and the conversation is still returned.
    auto conversation = Document::assignInbound(document, std::string(eventID), replyToEventID, now(), limits_, changed);
    if (changed) save(document);
    return conversation;
  });
}

void FileConversationRouteStore::releaseInbound(std::string_view eventID, std::stop_token stop) {
  if (!validEventID(eventID)) throw RouteError::malformed();
  withExclusiveLock(stop, [&] {
    auto document = load();
    // The document function returns whether it altered anything, which spares a rewrite and sync
    // when there is nothing to release.
    if (Document::releaseInbound(document, eventID, limits_)) save(document);
  });
}

void FileConversationRouteStore::answerInbound(std::string_view eventID, std::string_view replyEventID,
                                               std::stop_token stop) {
  if (!validEventID(eventID) || !validEventID(replyEventID)) throw RouteError::malformed();
  withExclusiveLock(stop, [&] {
    auto document = load();
    if (Document::answerInbound(document, eventID, std::string(replyEventID), limits_)) save(document);
  });
}

std::optional<LocalConversationEndpoint> FileConversationRouteStore::resolve(
    std::optional<std::string_view> replyToEventID, std::stop_token stop) {
  return withExclusiveLock(stop, [&] { return Document::resolve(load(), replyToEventID); });
}

std::vector<std::string> FileConversationRouteStore::pendingInboundEvents(const LocalConversationEndpoint& endpoint,
                                                                          std::stop_token stop) {
  if (!validEndpoint(endpoint)) throw RouteError::malformed();
  return withExclusiveLock(stop, [&] { return Document::pendingInboundEvents(load(), endpoint); });
}

std::vector<SettledRoute> FileConversationRouteStore::settledRoutes(const LocalConversationEndpoint& endpoint,
                                                                    std::stop_token stop) {
  if (!validEndpoint(endpoint)) throw RouteError::malformed();
  return withExclusiveLock(stop, [&] { return Document::settledRoutes(load(), endpoint); });
}

ConversationRouteSnapshot FileConversationRouteStore::snapshot(std::stop_token stop) {
  return withExclusiveLock(stop, [&] {
    const auto document = load();
    // Both values come from one load under one lock, so the count and the latest endpoint describe
    // the same state.
    return ConversationRouteSnapshot{document.latest, static_cast<std::int64_t>(document.returnRoutes.size())};
  });
}

}  // namespace ZozoridOziza
