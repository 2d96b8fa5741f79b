/*
 * Checks the local RPC socket layer step by step, from frames on the wire to the question whether
 * a recorded node is live. The frame tests join two ends in one process, so closing or silencing
 * one end plays the peer. The directory tests work on real files in a scratch directory and look
 * at modes and links afterwards, to see that a refusal changed nothing. The last tests write ready
 * records, some through the socket layer and some by hand, and read them back through the code a
 * client would use. Most cases compare the kind of failure, since callers tell a time-out, a
 * closed peer and a malformed frame apart.
 */
#include "ZozoridOziza/LocalMCPRPCSocket.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "CorvaneProcessRunner/RunningProcessStartIdentity.hpp"
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "CorvaneProcessRunner/UniqueFd.hpp"
#include "DevavuzIdevadid/AtomicFile.hpp"
#include "StoreTestSupport.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace ZozoridOziza {
namespace {

namespace fs = std::filesystem;
namespace Socket = LocalMCPRPCSocket;
using CorvaneProcessRunner::UniqueFd;
using CorvaneTesting::TemporaryDirectory;
using RPCCase = LocalMCPRPCError::Case;

// Two connected stream ends owned by one process. Resetting `a` or `b` closes that end at once,
// which is how the tests play a peer that leaves; whatever was written before stays readable at
// the other end.
struct SocketPair {
  UniqueFd a;
  UniqueFd b;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

// Runs the body and gives the kind of its LocalMCPRPCError, or nullopt when it returns normally.
// Any other exception passes through and fails the test, so a wrong error type is not mistaken for
// a refusal.
template <typename Body>
std::optional<RPCCase> socketFailureOf(Body body) {
  try {
    body();
    return std::nullopt;
  } catch (const LocalMCPRPCError& error) {
    return error.kind();
  }
}

using StoreTesting::modeOf;
using StoreTesting::writeFile;

// Bytes waiting on a socket, without waiting.
std::size_t pendingBytes(int socket) {
  // MSG_PEEK leaves the bytes in place, so looking does not disturb a later read. The count stops
  // at 64, the size of the buffer, and 0 stands for an empty socket, a closed peer and an error
  // alike; use it just for small leftovers.
  char buffer[64];
  const ssize_t count = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT | MSG_PEEK);
  return count < 0 ? 0 : static_cast<std::size_t>(count);
}

// The four length bytes in front of a body, highest byte first: 10 becomes 00 00 00 0A, and
// 1,048,577 becomes 00 10 00 01. Written by hand so that a test can announce a length which
// sendFrame would refuse or which the body does not have.
std::string header(std::uint32_t length) {
  return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                     static_cast<char>(length)};
}

// A socket file bound (and left listening) at the path.
UniqueFd listeningSocket(const fs::path& path) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto address = Socket::unixAddress(path.native());
  // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, so they do not compile in
  // a function that returns one.
  EXPECT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(socket.get(), 1), 0);
  ::chmod(path.c_str(), 0600);
  // The caller must keep the descriptor for as long as it wants a listener. Closing it leaves the
  // socket file behind with nobody listening.
  return socket;
}

// Builds the record's text by hand, with signed version and pid, so that tests can state values
// writeReady would not produce for a running process, such as pid 0 or 1,000,000 microseconds.
std::string readyText(std::int64_t version, std::int64_t pid, std::uint64_t seconds, std::uint64_t micro) {
  return "{\"version\":" + std::to_string(version) + ",\"pid\":" + std::to_string(pid) +
         ",\"process_start_seconds\":" + std::to_string(seconds) +
         ",\"process_start_microseconds\":" + std::to_string(micro) + "}";
}

// A body may have 1 to 1,048,576 bytes. The rows sit on both sides of each limit, and each row
// tries the writer and the reader on separate pairs, so that bytes left by one cannot affect the
// other.
TEST(LocalMCPRPCSocketTest, FrameLengthsByTable) {
  struct Row {
    std::size_t length;
    bool accepted;
  };
  for (const Row row : {Row{0, false}, Row{1, true}, Row{1'048'576, true}, Row{1'048'577, false}}) {
    // The writer refuses an oversized body before anything is sent.
    SocketPair pair;
    const std::string body(row.length, 'x');
    std::optional<RPCCase> written;
    std::string received;
    // The largest body may not fit in the socket's buffer, so the write can block until the other
    // end reads; reading on the same thread afterwards could hang. For a refused length no frame
    // comes and no time-out is set, so the thread must return without reading.
    std::thread reader([&] {
      if (row.length == 0 || !row.accepted) return;
      received = Socket::receiveFrame(pair.b.get());
    });
    // Length 0 is left out of the writer's half; for it the test checks just the reader's refusal
    // below.
    if (row.length > 0) written = socketFailureOf([&] { Socket::sendFrame(body, pair.a.get()); });
    reader.join();
    if (row.length > 0) {
      EXPECT_EQ(written, row.accepted ? std::nullopt : std::optional(RPCCase::malformed)) << row.length;
      if (row.accepted) {
        // `received` needs no lock, because the join above orders the reader's write before this
        // read.
        EXPECT_EQ(received, body) << row.length;
      } else {
        EXPECT_EQ(pendingBytes(pair.b.get()), 0u) << row.length;
      }
    }

    // The reader refuses a bad length after the 4 length bytes, before reading the body.
    SocketPair raw;
    Socket::writeSocket(header(static_cast<std::uint32_t>(row.length)) + "tail", raw.a.get());
    if (row.accepted) continue;
    EXPECT_EQ(socketFailureOf([&] { Socket::receiveFrame(raw.b.get()); }), RPCCase::malformed) << row.length;
    // Four bytes of length and four of "tail" were written. Four still waiting means the reader
    // took the length and nothing more.
    EXPECT_EQ(pendingBytes(raw.b.get()), 4u) << "the body is left unread";
  }
}

TEST(LocalMCPRPCSocketTest, TimeOutIsToldApartFromAClosedPeer) {
  {
    SocketPair silent;
    // Nothing is ever written to this pair, so the short time-out is what ends the read.
    Socket::setTimeout(silent.b.get(), 0.05);
    EXPECT_EQ(socketFailureOf([&] { Socket::receiveFrame(silent.b.get()); }), RPCCase::timedOut);
  }
  {
    SocketPair closing;
    Socket::setTimeout(closing.b.get(), 5);
    // Half of the length, then a close. The explicit size is needed because a string built from
    // the bare literal would end at its first zero byte. The 5 seconds are a ceiling: the close
    // should end the read long before.
    Socket::writeSocket(std::string("\0\0", 2), closing.a.get());
    closing.a.reset();
    EXPECT_EQ(socketFailureOf([&] { Socket::receiveFrame(closing.b.get()); }), RPCCase::unavailable);
  }
  {
    // A body cut short by the peer is unavailable, not a time-out.
    SocketPair cut;
    // Three of the ten announced bytes arrive. No time-out is set here, so it is the close that
    // ends the read.
    Socket::writeSocket(header(10) + "abc", cut.a.get());
    cut.a.reset();
    EXPECT_EQ(socketFailureOf([&] { Socket::receiveFrame(cut.b.get()); }), RPCCase::unavailable);
  }
  {
    // Writing to a closed peer fails without a broken-pipe signal ending the test.
    SocketPair gone;
    gone.b.reset();
    EXPECT_EQ(socketFailureOf([&] { Socket::sendFrame("{}", gone.a.get()); }), RPCCase::unavailable);
  }
}

// The first byte of a reply is waited for and left to be read; a peer that closes before it, whether
// it read this side's bytes or left them unread (the kernel then resets the connection), is told as a
// close, and a silent one as a time-out.
TEST(LocalMCPRPCSocketTest, APeerClosingBeforeAnyReplyIsToldFromOneThatReplies) {
  {
    SocketPair replying;
    Socket::setTimeout(replying.b.get(), 5);
    Socket::sendFrame("{}", replying.a.get());
    // The sender is already gone when the reply is looked for. Its frame is still buffered, so
    // awaitReply must report a reply, and closedByPeer must not report a close until the bytes
    // have been read.
    replying.a.reset();
    EXPECT_TRUE(Socket::awaitReply(replying.b.get()));
    EXPECT_FALSE(Socket::closedByPeer(replying.b.get())) << "the reply is still there to read";
    EXPECT_EQ(Socket::receiveFrame(replying.b.get()), "{}");
  }
  for (const bool requestLeftUnread : {false, true}) {
    SCOPED_TRACE(requestLeftUnread ? "the request left unread" : "nothing sent");
    SocketPair closing;
    Socket::setTimeout(closing.b.get(), 5);
    // Sent from the end that will wait for the reply, and `a` never reads it. Closing `a` with
    // these bytes unread gives the waiting end a reset instead of a plain end of stream; both must
    // come out as a close.
    if (requestLeftUnread) Socket::sendFrame("{}", closing.b.get());
    // An open peer that has said nothing is not a closed one. This is asked before the reset
    // below, so that the same call is seen to change its answer.
    EXPECT_FALSE(Socket::closedByPeer(closing.b.get()));
    closing.a.reset();
    EXPECT_TRUE(Socket::closedByPeer(closing.b.get()));
    EXPECT_FALSE(Socket::awaitReply(closing.b.get()));
  }
  {
    SocketPair silent;
    Socket::setTimeout(silent.b.get(), 0.05);
    EXPECT_EQ(socketFailureOf([&] { (void)Socket::awaitReply(silent.b.get()); }), RPCCase::timedOut);
  }
}

// Both ends of the pair were made by this process, so the kernel names it as the peer. A bad
// descriptor and pid 0 give no value and do not throw.
TEST(LocalMCPRPCSocketTest, PeerProcessIdIsThisProcess) {
  SocketPair pair;
  EXPECT_EQ(Socket::peerPID(pair.a.get()), static_cast<std::int32_t>(::getpid()));
  EXPECT_EQ(Socket::peerPID(-1), std::nullopt);
  EXPECT_EQ(Socket::processPath(static_cast<std::int32_t>(::getpid())), fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(Socket::processPath(0), std::nullopt);
}

TEST(LocalMCPRPCSocketTest, RootIsCreatedOrTightenedAndRefusedWhenUnsafe) {
  TemporaryDirectory scratch("rpc-root");
  const fs::path created = scratch / "a/b/rpc";
  Socket::prepareRoot(created);
  EXPECT_EQ(modeOf(created), 0700u);
  // The missing parent is created as private as the root itself.
  EXPECT_EQ(modeOf(scratch / "a/b"), 0700u);

  const fs::path loose = scratch / "loose";
  fs::create_directory(loose);
  ::chmod(loose.c_str(), 0750);
  Socket::prepareRoot(loose);
  EXPECT_EQ(modeOf(loose), 0700u);

  // A link in the directory's place is refused, and neither it nor its target changes.
  const fs::path target = scratch / "target";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0755);
  fs::create_directory_symlink(target, scratch / "link");
  EXPECT_EQ(socketFailureOf([&] { Socket::prepareRoot(scratch / "link"); }), RPCCase::unavailable);
  EXPECT_EQ(modeOf(target), 0755u);
  EXPECT_TRUE(fs::is_symlink(scratch / "link"));

  // A regular file in its place.
  writeFile(scratch / "file", "x", 0644);
  EXPECT_EQ(socketFailureOf([&] { Socket::prepareRoot(scratch / "file"); }), RPCCase::unavailable);
  EXPECT_EQ(modeOf(scratch / "file"), 0644u);

  // A directory of another user stays as it is.
  const fs::path foreign = scratch / "foreign";
  fs::create_directory(foreign);
  ::chmod(foreign.c_str(), 0750);
  // Giving a directory away needs privileges that an ordinary user lacks. The skip leaves the test
  // at once, so this case has to stay last for the others to run everywhere. The group argument of
  // -1 leaves the group as it is.
  if (::chown(foreign.c_str(), ::geteuid() + 1000, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "cannot give a directory to another user here";
  }
  EXPECT_EQ(socketFailureOf([&] { Socket::prepareRoot(foreign); }), RPCCase::unavailable);
  EXPECT_EQ(modeOf(foreign), 0750u);
}

// A client only looks at the node's directory: it accepts the node's own private directory and
// refuses anything else exactly as it finds it, creating and changing nothing.
TEST(LocalMCPRPCSocketTest, AClientsCheckOfTheRootChangesNothing) {
  TemporaryDirectory scratch("rpc-root");
  const fs::path node = scratch / "rpc";
  Socket::prepareRoot(node);
  Socket::checkRoot(node);
  EXPECT_EQ(Socket::checkedSocketURL(node), node / "node.sock");

  EXPECT_EQ(socketFailureOf([&] { Socket::checkRoot(scratch / "a/b/rpc"); }), RPCCase::unavailable);
  // Not even the first missing parent was made, where prepareRoot would have created the whole
  // path.
  EXPECT_FALSE(fs::exists(scratch / "a"));

  fs::create_directory(scratch / "target");
  fs::create_directory_symlink(scratch / "target", scratch / "link");
  writeFile(scratch / "file", "x", 0600);
  fs::create_directory(scratch / "loose");
  // The "target" row has the right mode and is reached through the link, so the link alone can be
  // the reason for its refusal. The "loose" rows show that any access beyond the owner's is
  // enough: 0750 for the group, 0701 and 0702 with a single bit for others.
  for (const auto& [name, mode] : std::vector<std::pair<std::string, unsigned>>{
           {"target", 0700}, {"loose", 0750}, {"loose", 0701}, {"loose", 0702}}) {
    ::chmod((scratch / name).c_str(), mode);
    const fs::path checked = name == "target" ? scratch / "link" : scratch / name;
    EXPECT_EQ(socketFailureOf([&] { Socket::checkedSocketURL(checked); }), RPCCase::unavailable) << checked;
    EXPECT_EQ(modeOf(scratch / name), mode) << name;
  }
  EXPECT_EQ(socketFailureOf([&] { Socket::checkRoot(scratch / "file"); }), RPCCase::unavailable);

  const fs::path foreign = scratch / "foreign";
  fs::create_directory(foreign);
  ::chmod(foreign.c_str(), 0700);
  if (::chown(foreign.c_str(), ::geteuid() + 1000, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "cannot give a directory to another user here";
  }
  // The mode is 0700, so the owner is the one thing wrong with this directory.
  EXPECT_EQ(socketFailureOf([&] { Socket::checkRoot(foreign); }), RPCCase::unavailable);
}

TEST(LocalMCPRPCSocketTest, CreationFailureIsTheCreationError) {
  TemporaryDirectory scratch("rpc-root");
  // A parent that is a dangling link: the directory is missing, and creating it fails.
  fs::create_symlink(scratch / "nowhere", scratch / "dangling");
  try {
    Socket::prepareRoot(scratch / "dangling/rpc");
    FAIL() << "created below a dangling link";
  } catch (const DevavuzIdevadid::POSIXError& error) {
    // The caller gets the system's own error with its code here, not a LocalMCPRPCError, which
    // would escape this catch and fail the test.
    EXPECT_EQ(error.code(), ENOENT);
  }
  // A status failure other than absence is unavailable.
  writeFile(scratch / "blocker", "x");
  // Looking up a name below a regular file fails with ENOTDIR, which does not mean that the
  // directory is merely missing, so nothing may be created.
  EXPECT_EQ(socketFailureOf([&] { Socket::prepareRoot(scratch / "blocker/rpc"); }), RPCCase::unavailable);
}

TEST(LocalMCPRPCSocketTest, SocketPathLimitCountsBytes) {
  TemporaryDirectory scratch("rpc");
  const std::size_t base = (scratch.path() / "").native().size();
  // Fills the path up to the limit. With a base of 30 bytes, slash included, room is 103 - 30 - 10
  // = 63, and 30 + 63 + 10 gives 103 again. The sizes are unsigned, so the scratch path must stay
  // shorter than 93 bytes.
  const std::size_t room = Socket::maximumSocketPathBytes - base - std::string("/node.sock").size();
  const fs::path exact = scratch / std::string(room, 'r');
  EXPECT_EQ(Socket::socketURL(exact).native().size(), 103u);
  EXPECT_EQ(socketFailureOf([&] { Socket::socketURL(scratch / std::string(room + 1, 'r')); }), RPCCase::unavailable);
  // Two bytes per "é": the same number of characters is one byte too many.
  const fs::path accented = scratch / (std::string(room - 1, 'r') + "\xc3\xa9");
  EXPECT_EQ(socketFailureOf([&] { Socket::socketURL(accented); }), RPCCase::unavailable);
  // The path that is too long is named; one that fits is not.
  EXPECT_EQ(Socket::overlongSocketPath(exact), std::nullopt);
  // What is returned is the full path of the socket, not the root that was passed in.
  EXPECT_EQ(Socket::overlongSocketPath(accented), accented / "node.sock");

  // An exactly 103-byte path works for a real socket.
  const auto path = Socket::socketURL(exact);
  // Binding needs the directory to exist, and the test does not create it itself: it relies on the
  // socketURL call above for that.
  UniqueFd listener = listeningSocket(path);
  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto address = Socket::unixAddress(path.native());
  // No accept is needed: the connection completes in the listener's queue.
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
}

TEST(LocalMCPRPCSocketTest, ReadyRecordIsWrittenPrivatelyAndNamesThisProcess) {
  TemporaryDirectory scratch("rpc");
  Socket::prepareRoot(scratch.path());
  Socket::writeReady(scratch.path());
  Socket::writeReady(scratch.path());  // replaced whole
  const auto identity = Socket::expectedIdentity(scratch.path());
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity, LocalMCPProcessIdentity::current(static_cast<std::int32_t>(::getpid())));
  EXPECT_EQ(modeOf(scratch / "node-ready.json"), 0600u);
  std::vector<std::string> names;
  // Listing the directory shows that neither write left a temporary file beside the record.
  for (const auto& entry : fs::directory_iterator(scratch.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"node-ready.json"});
}

// A node of the earlier version wrote its start as the boot time plus its start ticks; still running
// through an upgrade, it is recognised by its record (so the new copy's commands tell that the
// application must be started again, not a bare refusal). A start that is not this process's is not.
TEST(LocalMCPRPCSocketTest, AReadyRecordInTheEarlierFormNamesTheNodeThatStillRuns) {
  TemporaryDirectory scratch("rpc");
  Socket::prepareRoot(scratch.path());
  const auto self = static_cast<std::int32_t>(::getpid());
  const auto current = LocalMCPProcessIdentity::current(self);
  ASSERT_TRUE(current.has_value());
  const auto timeOfDay = CorvaneProcessRunner::RunningProcessStartIdentity::startUTCSeconds(self);
  ASSERT_TRUE(timeOfDay.has_value());
  // The record holds whole seconds, so the fraction is cut off.
  const auto earlier = static_cast<std::uint64_t>(*timeOfDay);
  struct Row {
    const char* name;
    std::uint64_t seconds;
    std::uint64_t microseconds;
    bool namesThisProcess;
  };
  // The seconds may be off by one from the earlier form but not by ten, while the microseconds
  // must match exactly. The remainder turns 999,999 + 1 into 0, so that row is refused for a
  // mismatch and not for a value out of range.
  const std::vector<Row> rows = {
      {"the earlier form", earlier, current->startMicroseconds, true},
      {"the boot time moved a second", earlier + 1, current->startMicroseconds, true},
      {"the current form", current->startSeconds, current->startMicroseconds, true},
      {"another second", earlier + 10, current->startMicroseconds, false},
      {"other microseconds", earlier, (current->startMicroseconds + 1) % 1'000'000, false},
  };
  for (const auto& row : rows) {
    writeFile(scratch / "node-ready.json", readyText(3, self, row.seconds, row.microseconds));
    // The comparison is with the current identity, so a record in the earlier form must come back
    // with its start in the current form. A refused record gives nullopt, which is unequal too.
    EXPECT_EQ(Socket::expectedIdentity(scratch.path()) == current, row.namesThisProcess) << row.name;
  }
}

TEST(LocalMCPRPCSocketTest, ReadyRecordReadersRefuseEveryBadCase) {
  TemporaryDirectory scratch("rpc");
  const fs::path record = scratch / "node-ready.json";
  // The test starts no process 4242: the rows ask whether a record is accepted, not whether its
  // node runs. 999,999 is the highest microsecond value allowed.
  const std::string good = readyText(3, 4242, 1700000000, 999999);
  struct Row {
    const char* name;
    std::function<void()> arrange;
    bool identity;
  };
  // Each bad row differs from a good record in one respect. The padding is spaces, which JSON
  // allows after the object, so 65,536 against 65,537 bytes tests the size alone. The fifo has no
  // writer, so a reader that opened it in blocking mode would hang here.
  const std::vector<Row> rows = {
      {"good", [&] { writeFile(record, good); }, true},
      {"extra members ignored",
       [&] { writeFile(record, good.substr(0, good.size() - 1) + ",\"host\":\"x\"}"); }, true},
      {"missing", [&] { fs::remove(record); }, false},
      {"mode 0644", [&] { writeFile(record, good, 0644); }, false},
      {"65,537 bytes", [&] { writeFile(record, good + std::string(65537 - good.size(), ' ')); }, false},
      {"65,536 bytes", [&] { writeFile(record, good + std::string(65536 - good.size(), ' ')); }, true},
      {"symbolic link", [&] {
         // The link leads to a record that is good in itself, so the refusal can come from the
         // link alone.
         writeFile(scratch / "elsewhere", good);
         fs::remove(record);
         fs::create_symlink(scratch / "elsewhere", record);
       }, false},
      {"directory", [&] { fs::remove(record); fs::create_directory(record); }, false},
      {"fifo", [&] { fs::remove(record); ::mkfifo(record.c_str(), 0600); }, false},
      {"version 2", [&] { writeFile(record, readyText(2, 4242, 1, 0)); }, false},
      {"pid 1", [&] { writeFile(record, readyText(3, 1, 1, 0)); }, false},
      {"pid 0", [&] { writeFile(record, readyText(3, 0, 1, 0)); }, false},
      {"microseconds 1,000,000", [&] { writeFile(record, readyText(3, 4242, 1, 1000000)); }, false},
      {"not JSON", [&] { writeFile(record, "{"); }, false},
  };
  for (const auto& row : rows) {
    std::error_code ignored;
    // Clears whatever the row before left, be it a file, a link, a fifo or an empty directory.
    // Removing a link does not touch the file it leads to.
    fs::remove(record, ignored);
    row.arrange();
    EXPECT_EQ(Socket::expectedIdentity(scratch.path()).has_value(), row.identity) << row.name;
  }
  writeFile(record, good);
  // Where ownership cannot be given away this last check is passed over, and the rows above still
  // count.
  if (::chown(record.c_str(), ::geteuid() + 1000, static_cast<gid_t>(-1)) == 0) {
    EXPECT_FALSE(Socket::expectedIdentity(scratch.path()).has_value()) << "another user's record";
  }
}

TEST(LocalMCPRPCSocketTest, IsLiveOnlyForARunningRecordedProcessAndAPrivateSocket) {
  TemporaryDirectory scratch("rpc");
  Socket::prepareRoot(scratch.path());
  const fs::path socketPath = scratch / "node.sock";
  // The listener must outlive the first isLive check; a later row closes it on purpose.
  UniqueFd listener = listeningSocket(socketPath);
  Socket::writeReady(scratch.path());
  EXPECT_TRUE(LocalMCPNodeReadiness::isLive(scratch.path()));

  const auto own = *LocalMCPProcessIdentity::current(static_cast<std::int32_t>(::getpid()));
  struct Row {
    const char* name;
    std::function<void()> arrange;
  };
  const fs::path record = scratch / "node-ready.json";
  // The order matters. writeReady renews the record before each row, but nothing restores the
  // socket, so the rows that spoil the socket come last. A new row about the record belongs above
  // them, or it would pass because of the broken socket.
  const std::vector<Row> rows = {
      {"reused pid, another start second",
       [&] { writeFile(record, readyText(3, own.pid, own.startSeconds - 1, own.startMicroseconds)); }},
      {"reused pid, another start microsecond",
       [&] { writeFile(record, readyText(3, own.pid, own.startSeconds, (own.startMicroseconds + 1) % 1000000)); }},
      {"pid 1", [&] { writeFile(record, readyText(3, 1, own.startSeconds, own.startMicroseconds)); }},
      {"no record", [&] { fs::remove(record); }},
      {"socket mode 0660", [&] { ::chmod(socketPath.c_str(), 0660); }},
      {"regular file for the socket", [&] {
         listener.reset();
         fs::remove(socketPath);
         writeFile(socketPath, "");
       }},
  };
  for (const auto& row : rows) {
    Socket::writeReady(scratch.path());
    row.arrange();
    EXPECT_FALSE(LocalMCPNodeReadiness::isLive(scratch.path())) << row.name;
  }
}

}  // namespace
}  // namespace ZozoridOziza
