#pragma once

#include <optional>
#include <string>

namespace ZozoridOziza {

// The change of a dizevu's members that the relay holds pending, as read against the latest
// verified roster.
struct PendingRosterChange {
  enum class Kind {
    admission,  // accepted invitations wait for their admission
    removal,    // a removal waits for its roster to be published
    other,      // a change of another kind, or one built on a roster that is not the latest
  };
  Kind kind = Kind::other;
  // For a removal that leaves out exactly one AI of the latest roster: that AI.
  std::optional<std::string> removedAIID;
  bool operator==(const PendingRosterChange&) const = default;
};

}  // namespace ZozoridOziza
