/*
 * Keeps one small file per conversation, holding a message id, and reads it back. The same strict
 * id check guards writing and reading, so text in another form neither names a file nor reaches
 * the caller.
 */
#include "RadedazAvu/ClaudePushRecord.hpp"

#include <stdexcept>

#include "CorvaneProcessRunner/OwnerFileChecks.hpp"
#include "DevavuzIdevadid/AtomicFile.hpp"
#include "DevavuzIdevadid/Digest.hpp"
#include "DevavuzIdevadid/UTF8Text.hpp"

namespace RadedazAvu {

namespace {

bool canonicalLowercaseUUID(std::string_view text) {
  const auto uuid = DevavuzIdevadid::UUID::parse(text);
  // The comparison with the re-rendered id leaves one accepted spelling per UUID, and so one file
  // name per conversation.
  return uuid && uuid->lowercaseString() == text;
}

}  // namespace

void ClaudePushRecord::record(std::string_view conversationID, std::string_view messageID) const {
  // The conversation id names the file: nothing but a session id may, so that no id leads elsewhere.
  if (!canonicalLowercaseUUID(conversationID) || !canonicalLowercaseUUID(messageID)) {
    throw std::invalid_argument("claude push record id");
  }
  DevavuzIdevadid::AtomicFile::write(std::string(messageID) + "\n", folder_ / std::string(conversationID));
}

std::optional<std::string> ClaudePushRecord::last(std::string_view conversationID) const {
  if (!canonicalLowercaseUUID(conversationID)) return std::nullopt;
  const auto text =
      CorvaneProcessRunner::OwnerFileChecks::readOwnerRegularFile(folder_ / std::string(conversationID), 64);
  if (!text) return std::nullopt;
  // The newline that record() appends has to go first, because the check below compares the text
  // exactly.
  const std::string messageID(DevavuzIdevadid::trimmingWhitespaceAndNewlines(*text));
  if (!canonicalLowercaseUUID(messageID)) return std::nullopt;
  return messageID;
}

}  // namespace RadedazAvu
