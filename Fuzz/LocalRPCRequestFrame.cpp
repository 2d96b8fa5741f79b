// Feeds arbitrary bytes to the node's end of the local RPC as a client would send them: first as the
// byte stream of a connection, read as one length-prefixed frame, then as a frame's body, read as the
// request record and checked and converted the way the server does before it asks the authorizer.
// Nothing may crash and each step refuses only with its own errors. A frame is exactly the bytes its
// length announces; a request that decodes is written back to the same request; and the server's
// argument object holds every member of the request's.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "DevavuzIdevadid/Digest.hpp"
#include "ZozoridOziza/LocalMCPRPCRecords.hpp"
#include "ZozoridOziza/LocalMCPRPCSocket.hpp"
#include "ZozoridOziza/RavededMCP.hpp"

namespace {

using namespace ZozoridOziza;
namespace Socket = LocalMCPRPCSocket;

// Larger inputs would fill the socket buffer before the reader starts; they still reach the record.
constexpr std::size_t kLargestStream = 65536;

void checkFrame(std::string_view stream) {
  if (stream.size() > kLargestStream) return;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  Socket::setTimeout(ends[1], 5);
  Socket::writeSocket(stream, ends[0]);
  ::shutdown(ends[0], SHUT_WR);
  try {
    const std::string body = Socket::receiveFrame(ends[1]);
    const auto* bytes = reinterpret_cast<const unsigned char*>(stream.data());
    const std::size_t length = (std::size_t{bytes[0]} << 24) | (std::size_t{bytes[1]} << 16) |
                               (std::size_t{bytes[2]} << 8) | std::size_t{bytes[3]};
    if (body.empty() || body.size() != length || body != stream.substr(4, length)) std::abort();
  } catch (const LocalMCPRPCError& error) {
    // The whole stream is there: a refused frame is a bad length or one the stream falls short of.
    if (error.kind() != LocalMCPRPCError::Case::malformed && error.kind() != LocalMCPRPCError::Case::unavailable) {
      std::abort();
    }
  }
  ::close(ends[0]);
  ::close(ends[1]);
}

void checkRequest(std::string_view body) {
  LocalMCPRPCRequest request;
  try {
    request = LocalMCPRPCRequest::decode(body);
  } catch (const LocalMCPRPCJSONError& error) {
    if (error.kind() != LocalMCPRPCJSONError::Case::decoding) std::abort();
    return;
  }
  const LocalMCPRPCRequest reread = LocalMCPRPCRequest::decode(request.encode());
  if (reread.version != request.version || reread.requestID != request.requestID || reread.role != request.role ||
      reread.capability != request.capability || reread.tool != request.tool || reread.arguments != request.arguments) {
    std::abort();
  }
  // The server refuses any other version or request id before it looks at the arguments.
  if (request.version != LocalMCPRPCRequest::currentVersion || !DevavuzIdevadid::UUID::parse(request.requestID)) {
    return;
  }
  try {
    const ToolArgumentObject arguments = RavededMCPServer::toolArguments(request.arguments);
    if (arguments.size() != request.arguments.size()) std::abort();
  } catch (const RavededToolError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkFrame(bytes);
  checkRequest(bytes);
  if (bytes.size() >= 4) checkRequest(bytes.substr(4));
  return 0;
}
