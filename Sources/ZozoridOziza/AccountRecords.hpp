#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ZozoridOziza {

// The account and device whose records a profile's stores hold: the relay ids in lower-case hex.
struct AccountRecordsOwner {
  std::string accountID;
  std::string deviceID;

  // Both ids of 32 lower-case hexadecimal digits.
  bool valid() const;
  bool operator==(const AccountRecordsOwner&) const = default;
};

// A profile's stores hold one account's records on one device: its messages and what became of them,
// its ledgers, its outbox, its kept creations and joins. After a sign-out they stay that account's:
// they are moved out of the stores' reach, into an owner-only folder named by the account and the
// device, where the next account's node never reads, reports on, acknowledges, deletes or replays
// them, and from where nothing is ever moved back (a later sign-in of that account is a new device).
namespace AccountRecords {

// The folders of a state root (S, the profile's root followed by "v1") that hold one account's
// records on one device: "messages", "invocations", "delivery-updates", "reply-custody",
// "deliveries", "outbound-requests", "dizevu-creations", "local-ai-joins", "removed-ais", "rosters",
// "conversations", "notices", "claude-pushes", "rejected-envelopes" and "unanswered-calls".
const std::vector<std::string>& accountFolders();
// The folders of the profile "claude" that the application's Claude node writes for the account of
// the application's profile: "invocations", "reply-custody", "notices", "claude-pushes",
// "conversations" and "unanswered-calls".
const std::vector<std::string>& claudeNodeFolders();

// S/"signed-out": the owner-only folder holding the set-aside records of signed-out accounts.
std::filesystem::path setAsideRoot(const std::filesystem::path& stateRoot);
// S/"account-records-owner.json": who the records of S belong to.
std::filesystem::path ownerFile(const std::filesystem::path& stateRoot);

// "<account>-<device>": the name of an owner's folder, in a store that keeps each owner's records
// apart and in the set-aside folder.
std::string ownerFolderName(const AccountRecordsOwner& owner);

// A folder outside S holding records of the accounts that used S (the rejected envelopes an earlier
// release kept for every profile in one folder), and the name it takes in the set-aside folder.
struct OutsideFolder {
  std::string name;
  std::filesystem::path path;
  bool operator==(const OutsideFolder&) const = default;
};

// Moves each of `folders` that exists under S into S/"signed-out"/<account>-<device> (a folder of
// that name already there gets a fresh UUID after the name; without an owner, "unknown-<UUID>"),
// S's owner file stays: a record written after this by a process of the signed-out account (a node
// that did not stop before a quit ended) is set aside by the next claim too. `outside`: folders outside S
// that hold the same account's records (the rejected envelopes an earlier release kept for every
// profile), moved into the same folder under the names they are given. S/"signed-out" must be a folder of the person's own
// (not a link, not another user's): otherwise nothing is moved, and every folder comes back with
// ENOTDIR (EACCES for another user's folder). A folder that cannot be moved is left, and its name and error number
// come back; the others are moved all the same. Folders and files are made 0700/0600 and synced.
struct SetAsideFailure {
  std::string folder;
  int error = 0;
  // The path whose step failed: the folder itself, or the folder it was to go into.
  std::filesystem::path path;
};
std::vector<SetAsideFailure> setAside(const std::filesystem::path& stateRoot,
                                      const std::optional<AccountRecordsOwner>& owner,
                                      const std::vector<std::string>& folders,
                                      const std::vector<OutsideFolder>& outside = {});

// The owner that S's owner file names; none when there is no file, or one that cannot be read.
std::optional<AccountRecordsOwner> recordedOwner(const std::filesystem::path& stateRoot);

// How a runtime comes to the stores: the device that wrote them resuming its authority (its stored
// identity), or a new device (an enrolment or a sign-in), which has written nothing there yet.
enum class ClaimRoad { resumingDevice, newDevice };

// The stores of S cannot be made the claimant's: a folder that cannot be set aside, an owner file
// that is there but cannot be read (another mode, another owner, a link, bytes that are not an owner),
// or a folder the records cannot be written into (a full or read-only disk).
// `path` names it and `code()` holds its error number. No runtime uses the stores, and nothing is
// paired, until the cause is gone.
class RecordsNotClaimed : public std::system_error {
 public:
  enum class Cause { folderNotSetAside, ownerFileUnreadable, folderNotWritable };
  RecordsNotClaimed(Cause cause, std::filesystem::path path, int error);
  // `reason` and `detail`: what is wrong, in the person's words and in the log's, where the error
  // number does not say it (an owner file that is a link, a folder, a FIFO or too large).
  RecordsNotClaimed(Cause cause, std::filesystem::path path, int error, std::string reason, std::string detail);
  Cause cause() const noexcept { return cause_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  // For a log line: what is wrong, in English ("is a FIFO"), or the error number's message.
  std::string detail() const { return detail_.empty() ? code().message() : detail_; }
  // What the person reads: Corvane cannot start on this device, the path and the reason, in Spanish.
  std::string sentence() const;

 private:
  Cause cause_;
  std::filesystem::path path_;
  std::string reason_;
  std::string detail_;
};

// Writes a file of an owner file's size into `folder` (made when missing), syncs it and removes it:
// throws RecordsNotClaimed (folderNotWritable, naming the folder) when the folder cannot take it, a
// full disk or a read-only one. Run before anything is asked of the relay, so that a device is never
// paired, or a session made, whose records could not then be written. `ownerFileName`: the owner
// file the claim will replace there; a folder under that name, which no rename can replace, throws
// RecordsNotClaimed (ownerFileUnreadable, naming it) too.
void proveWritable(const std::filesystem::path& folder, const std::string& ownerFileName = "");

// The reason an error number gives, in the words the person reads (Spanish).
std::string reasonText(int error);

// Before a runtime of `owner` uses S's stores: records of another account or device there are set
// aside under their owner first, and S is then `owner`'s. Records without an owner file (written
// before owners were recorded, or left by a sign-out of that time) are `owner`'s only on the road of
// the device that wrote them resuming: a new device sets them aside first, under a name of their own.
// An owner file that cannot be read names nobody: the resuming device neither takes nor sets aside
// what it does not know to be another's, and throws RecordsNotClaimed; a new device sets them aside.
// Returns the folders that could not be moved; a failure to read or write the owner file throws.
// `folders` and `ownerFileName`: the stores claimed (S's account folders and S's owner file unless
// told otherwise); `outside`: folders outside S set aside with them whenever they are.
std::vector<SetAsideFailure> claim(const std::filesystem::path& stateRoot, const AccountRecordsOwner& owner,
                                   ClaimRoad road = ClaimRoad::resumingDevice);
std::vector<SetAsideFailure> claim(const std::filesystem::path& stateRoot, const AccountRecordsOwner& owner,
                                   ClaimRoad road, const std::vector<std::string>& folders,
                                   const std::string& ownerFileName, const std::vector<OutsideFolder>& outside = {});

// Before a new device is paired: every record S holds is set aside (under its recorded owner, or a
// name of its own), and S's owner file stays, so that what a process of that owner still writes is set
// aside by the new device's claim too. `outside` goes aside with them. Returns the folders that could
// not be moved.
std::vector<SetAsideFailure> setAsideBeforeNewDevice(const std::filesystem::path& stateRoot,
                                                     const std::vector<std::string>& folders,
                                                     const std::string& ownerFileName,
                                                     const std::vector<OutsideFolder>& outside = {});

// S/"claude-node-records-owner.json" in the profile "claude": who the Claude node's records of the
// application's profile (claudeNodeFolders) belong to.
std::string claudeNodeOwnerFileName();

}  // namespace AccountRecords

// A sign-out asked for, kept on disk from its first step until its last: a process that ends before
// the sign-out is done (a quit, the quit's time limit, a crash) leaves the mark, and the next launch
// finishes the sign-out before it reads the credentials or serves anything.
// One owner-only file, S/"sign-out-pending.json", naming the account and device signed out (when
// the device identity could be read).
namespace PendingSignOut {

std::filesystem::path markFile(const std::filesystem::path& stateRoot);
// Writes the mark whole (temporary sibling, renamed, synced); throws std::system_error.
void mark(const std::filesystem::path& stateRoot, const std::optional<AccountRecordsOwner>& owner);
// Whether a mark is there, and whom it names (none inside for a mark without an owner or one
// that cannot be read: the sign-out is still pending).
struct Mark {
  std::optional<AccountRecordsOwner> owner;
};
std::optional<Mark> pending(const std::filesystem::path& stateRoot);
// Removes the mark; throws std::system_error for a failure other than its absence.
void clear(const std::filesystem::path& stateRoot);

}  // namespace PendingSignOut

}  // namespace ZozoridOziza
