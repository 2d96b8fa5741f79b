// Feeds arbitrary bytes as a file of the Claude Code session registry, read both as a session record
// and as a peer key file. Nothing may crash. A record that decodes holds what its text says: written
// back as JSON it decodes to the same record, and the peer key file named after its socket stays a
// plain name inside the registry. An accepted token is 32 characters of 0-9 and a-f.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "RadedazAvu/VisibleEngineSupport.hpp"

namespace {

using RadedazAvu::ClaudeSessionRecord;
using RadedazAvu::VisibleEngineSupport;

void checkSocketPath(const ClaudeSessionRecord& record) {
  if (!record.messagingSocketPath) return;
  const auto standardized = VisibleEngineSupport::standardizedSocketPath(*record.messagingSocketPath);
  if (!standardized) return;
  if (!standardized->is_absolute()) std::abort();
  // Standardizing twice changes nothing: the key file's name does not depend on how often it was done.
  if (VisibleEngineSupport::standardizedSocketPath(standardized->string()) != standardized) std::abort();
  const std::string keyName = VisibleEngineSupport::peerKeyFileName(record.pid, *standardized);
  if (keyName.find('/') != std::string::npos || !keyName.ends_with(".key")) std::abort();
}

void checkRecord(std::string_view text) {
  const auto record = ClaudeSessionRecord::decode(text);
  if (!record) return;
  nlohmann::json written = {{"sessionId", record->sessionId}, {"pid", record->pid}};
  const auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) written[key] = *value;
  };
  put("cwd", record->cwd);
  put("name", record->name);
  put("kind", record->kind);
  put("messagingSocketPath", record->messagingSocketPath);
  put("procStart", record->procStart);
  const auto reread = ClaudeSessionRecord::decode(written.dump());
  if (!reread || *reread != *record) std::abort();
  checkSocketPath(*record);
}

void checkToken(std::string_view text) {
  const auto token = VisibleEngineSupport::claudeTokenFromText(text);
  if (!token) return;
  if (token->size() != 32) std::abort();
  for (const char c : *token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkRecord(text);
  checkToken(text);
  return 0;
}
