// Feeds arbitrary bytes as everything Codex's app-server daemon sends on its control socket after the
// node's upgrade request: the HTTP answer to the upgrade, then WebSocket frames (text, continuation,
// ping, pong, close, any length encoding, masked or not), read as the node reads a thread's status.
// Nothing may crash or read past the bytes; reading ends at the answers to both requests, so bytes
// after them change nothing, and an origin read is the text of a "codex_tui" entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "RadedazAvu/CodexControlSocketClient.hpp"

namespace {

// The seeds in Fuzz/Corpus/CodexControlSocketAnswers answer exactly this key (RFC 6455's example).
const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  const auto status = RadedazAvu::CodexControlSocketClient::statusFromReceived(received, kKey);
  if (!status) return 0;
  // A text frame that would answer request 2 again, differently.
  std::string followed(received);
  followed.append("\x81\x31{\"id\":2,\"result\":{\"data\":[{\"name\":\"codex_tui\"}]}}", 51);
  if (RadedazAvu::CodexControlSocketClient::statusFromReceived(followed, kKey) != status) std::abort();
  if (status->terminalOrigin && status->terminalOrigin->size() > received.size()) std::abort();
  return 0;
}
