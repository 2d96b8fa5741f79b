/*
 * Compares a watcher's identity with a ledger record, reduces the identity to a digest and words
 * the differences as an error. Each difference carries the leg it belongs to, the ledger's field
 * name and copies of both values, so it outlives the record. The digest is built from the same
 * eight fields, in the same order as the comparison. The error takes a finished list of
 * differences and composes its texts from them.
 */
#include "DevavuzIdevadid/WatcherIdentity.hpp"

#include <array>

namespace DevavuzIdevadid {

namespace {

// Serves both directions of the conversion, so a new leg needs its row here as well as in the
// enum.
constexpr std::array<std::pair<WatcherIdentity::Leg, std::string_view>, 3> legTexts{{
    {WatcherIdentity::Leg::dizevuSession, "dizevu session"},
    {WatcherIdentity::Leg::providerEngine, "provider engine"},
    {WatcherIdentity::Leg::importedEvent, "imported event"},
}};

}  // namespace

std::string_view text(WatcherIdentity::Leg leg) {
  for (const auto& [value, name] : legTexts) {
    if (value == leg) return name;
  }
  // Taken only for a value with no row in the table. The reverse lookup has no such default and
  // returns nothing for an unknown name.
  return "dizevu session";
}

std::optional<WatcherIdentity::Leg> legFromText(std::string_view name) {
  for (const auto& [value, candidate] : legTexts) {
    // Exact match: "Provider Engine" is not found.
    if (candidate == name) return value;
  }
  return std::nullopt;
}

std::string WatcherIdentity::Mismatch::description() const {
  return std::string(text(leg)) + " " + field + ": watcher has " + expected + ", ledger has " + found;
}

WatcherIdentity::WatcherIdentity(DizevuSessionIdentity session, EngineIdentity engine, std::string importedEventID,
                                 std::string dizevuID, std::string invocationKey)
    : session(std::move(session)),
      engine(std::move(engine)),
      importedEventID(std::move(importedEventID)),
      dizevuID(std::move(dizevuID)),
      invocationKey(std::move(invocationKey)) {}

// The event's payload hash becomes the invocation key, so events with the same payload share that
// key.
WatcherIdentity::WatcherIdentity(DizevuSessionIdentity session, EngineIdentity engine,
                                 const ImportedEventRecord& event)
    : WatcherIdentity(std::move(session), std::move(engine), event.eventID, event.dizevuID, event.payloadSHA256) {}

std::vector<WatcherIdentity::Mismatch> WatcherIdentity::mismatches(const CorrelationRecord& record) const {
  // Holds references into this identity and the record, so it must not leave the function; the
  // mismatches copy the strings.
  struct Comparison {
    Leg leg;
    const char* field;
    const std::string& expected;
    const std::string& found;
  };
  const Comparison comparisons[] = {
      {Leg::dizevuSession, "dizevu_session_id", session.dizevuSessionID, record.dizevuSessionID},
      {Leg::dizevuSession, "ai_id", session.aiID, record.aiID},
      {Leg::dizevuSession, "device_id", session.deviceID, record.deviceID},
      {Leg::providerEngine, "engine_name", engine.name, record.engineName},
      {Leg::providerEngine, "engine_version", engine.version, record.engineVersion},
      {Leg::importedEvent, "imported_event_id", importedEventID, record.importedEventID},
      {Leg::importedEvent, "dizevu_id", dizevuID, record.dizevuID},
      {Leg::importedEvent, "invocation_key", invocationKey, record.invocationKey},
  };
  std::vector<Mismatch> found;
  for (const Comparison& c : comparisons) {
    // Does not stop at the first difference, so the error can name them all.
    if (c.expected != c.found) found.push_back({c.leg, c.field, c.expected, c.found});
  }
  return found;
}

// Names and order feed the digest: renaming, moving or adding a field changes it for every
// identity.
std::vector<std::pair<std::string, std::string>> WatcherIdentity::canonicalFields() const {
  return {
      {"dizevu_session_id", session.dizevuSessionID},
      {"ai_id", session.aiID},
      {"device_id", session.deviceID},
      {"engine_name", engine.name},
      {"engine_version", engine.version},
      {"imported_event_id", importedEventID},
      {"dizevu_id", dizevuID},
      {"invocation_key", invocationKey},
  };
}

std::string WatcherIdentity::bindingDigest() const {
  std::string material = "dev.corvane.watcher-binding.v1";
  for (const auto& [name, value] : canonicalFields()) {
    // The byte length marks where a value ends, so separators inside it cannot pass for another
    // field: an ai_id of "a|b" is written "|ai_id=3:a|b".
    material += "|" + name + "=" + std::to_string(value.size()) + ":" + value;
  }
  return sha256Hex(std::string_view(material));
}

// The body reads the members because the parameters have been moved from. With key "k1" and one
// difference, what() gives "unbound: watcher is not bound to k1: provider engine engine_version:
// watcher has 2, ledger has 1".
WatcherBindingError::WatcherBindingError(std::string key, std::vector<WatcherIdentity::Mismatch> mismatches)
    : key_(std::move(key)), mismatches_(std::move(mismatches)) {
  reason_ = "watcher is not bound to " + key_ + ": ";
  for (std::size_t i = 0; i < mismatches_.size(); ++i) {
    if (i > 0) reason_ += "; ";
    reason_ += mismatches_[i].description();
  }
  text_ = "unbound: " + reason_;
}

}  // namespace DevavuzIdevadid
