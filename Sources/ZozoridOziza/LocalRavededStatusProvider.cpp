/*
 * Joins the stored registrations with rosters, liveness evidence and the mute list into status
 * rows. A call for all rows reads the catalog once, then lets up to four threads, the caller among
 * them, claim rows by index and build each one independently. The threads share the roster cache,
 * which its own mutex guards, and the first error, which is rethrown after they have been joined.
 * The single status is the first of the sorted rows, while the list of registered AIs needs the
 * store alone.
 */
#include "ZozoridOziza/LocalRavededStatusProvider.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <functional>
#include <memory>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/DeviceSessionStateStore.hpp"
#include "CorvaneRaveded/SealedPackage.hpp"
#include "DevavuzIdevadid/OwnedThread.hpp"
#include "ZozoridOziza/RavededRuntimeError.hpp"
#include "ZozoridOziza/WorkerLivenessEvidence.hpp"

namespace ZozoridOziza {

using CorvaneRaveded::StoredMCPRegistration;

namespace {

// Roster reads meet in the relay client's one-call-at-a-time turn anyway; a few rows in flight let
// their other work overlap without a thread per registration of a large catalog.
constexpr std::size_t kMaximumRowsInFlight = 4;

}  // namespace

// Both key ids are derived once, as the wire identity stays the same for the provider's life. The
// leading 1 and 2 match the encryption and signing key ids that the dizevu creator puts in its
// roster row.
LocalRavededStatusProvider::LocalRavededStatusProvider(Fields fields) : fields_(std::move(fields)) {
  if (!fields_.defaults) fields_.defaults = std::make_shared<UserDefaults>();
  if (!fields_.now) fields_.now = [] { return std::chrono::system_clock::now(); };
  encKeyID_ = CorvaneRaveded::Hex::encode(CorvaneRaveded::WireCrypto::keyID(1, fields_.wire.encryptPublicKey()));
  signKeyID_ = CorvaneRaveded::Hex::encode(CorvaneRaveded::WireCrypto::keyID(2, fields_.wire.signPublicKey()));
}

// A clock set before 1970 gives a negative count, which would become a huge number when made
// unsigned; it is taken as 0 instead.
std::uint64_t LocalRavededStatusProvider::nowSeconds() const {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(fields_.now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// A store that can list its registrations returns them all; any other store is asked for its
// single one, which makes a list of exactly one.
std::vector<StoredMCPRegistration> LocalRavededStatusProvider::registrations() const {
  if (auto* catalog = dynamic_cast<CorvaneRaveded::MCPRegistrationCatalogStoring*>(fields_.registrationStore.get())) {
    return catalog->registrations(fields_.accountID, fields_.deviceID);
  }
  return {fields_.registrationStore->load(fields_.accountID, fields_.deviceID)};
}

// An unset root function, a provider without a root and missing fresh evidence all end the same
// way, so "READY" comes with a version in every case.
LocalRavededStatusProvider::Liveness LocalRavededStatusProvider::liveness(
    const StoredMCPRegistration& registration) const {
  const Liveness unavailable{"UNAVAILABLE", std::nullopt};
  const auto root = fields_.livenessRoot ? fields_.livenessRoot(registration.provider) : std::nullopt;
  if (!root) return unavailable;
  auto version = WorkerLivenessEvidence::freshWorkerVersion(*root, registration.aiID, registration.provider,
                                                            nowSeconds(), livenessWindowSeconds);
  if (!version) return unavailable;
  return {"READY", std::move(version)};
}

// One matching row is enough, whichever AI it names: a registration whose own AI left the roster
// still reads "ACTIVE" while another AI of this device is listed. The ids are compared as text, so
// an upper-case device id would never match.
std::string LocalRavededStatusProvider::security(const std::vector<CorvaneRaveded::WireRoster::Member>& members,
                                                 const std::string& deviceID) {
  const bool listed = std::any_of(members.begin(), members.end(), [&](const auto& member) {
    return CorvaneRaveded::Hex::encode(member.deviceID) == deviceID;
  });
  return listed ? "ACTIVE" : "ROSTER_REVOKED";
}

// Asks the directory directly, so it neither takes a remembered roster while the relay is busy nor
// updates the remembered ones.
std::vector<std::string> LocalRavededStatusProvider::listedLocalAIs(const std::string& dizevuID) {
  const auto id = CorvaneRaveded::Hex::decode(dizevuID);
  if (!id || id->size() != 16) throw RavededRuntimeError::malformedAuthorityIdentifier();
  std::vector<std::string> listed;
  for (const auto& member : fields_.directory->latestRoster(*id).members) {
    if (CorvaneRaveded::Hex::encode(member.deviceID) == fields_.deviceID) listed.push_back(member.agentID);
  }
  return listed;
}

// The mutex covers only the map and is not held during the directory read, so a slow read does not
// block threads that need another roster. A busy relay does not spare the read for a dizevu not
// seen before. The snapshot is returned by value, so a later replacement in the map cannot change
// it under the caller.
CorvaneRaveded::WireRoster::Snapshot LocalRavededStatusProvider::roster(const CorvaneRaveded::Bytes& dizevuID) const {
  if (fields_.relayBusy && fields_.relayBusy()) {
    std::lock_guard lock(rostersMutex_);
    if (const auto known = knownRosters_.find(dizevuID); known != knownRosters_.end()) return known->second;
  }
  auto read = fields_.directory->latestRoster(dizevuID);
  std::lock_guard lock(rostersMutex_);
  knownRosters_.insert_or_assign(dizevuID, read);
  return read;
}

// The id is checked before anything is read. Muting is matched on the stored id's exact text, not
// on its decoded bytes.
RavededLocalStatus LocalRavededStatusProvider::row(const StoredMCPRegistration& registration) const {
  const auto dizevuID = CorvaneRaveded::Hex::decode(registration.dizevuID);
  if (!dizevuID || dizevuID->size() != 16) throw RavededRuntimeError::malformedAuthorityIdentifier();
  const auto roster = this->roster(*dizevuID);
  const auto alive = liveness(registration);
  const auto muted = fields_.defaults->stringArray(UserDefaults::mutedDizevuIDsKey);

  RavededLocalStatus status;
  status.accountID = fields_.accountID;
  status.deviceID = fields_.deviceID;
  status.authKeyID = fields_.authKeyID;
  status.encKeyID = encKeyID_;
  status.signKeyID = signKeyID_;
  status.keyGeneration = fields_.wireGeneration;
  status.aiID = registration.aiID;
  status.provider = registration.provider;
  status.dizevuID = registration.dizevuID;
  status.dizevuName = registration.dizevuName;
  status.rosterEpoch = roster.epoch;
  status.rosterHash = CorvaneRaveded::Hex::encode(roster.rosterHash);
  status.security = security(roster.members, fields_.deviceID);
  status.mute = std::find(muted.begin(), muted.end(), registration.dizevuID) != muted.end() ? "MUTED" : "UNMUTED";
  status.liveness = alive.state;
  status.backgroundWorkerVersion = alive.workerVersion;
  return status;
}

std::vector<RavededLocalStatus> LocalRavededStatusProvider::statuses() {
  const auto stored = registrations();
  // One slot per registration, sized up front: each index is claimed by a single thread, so the
  // slots are written without a lock and never move.
  std::vector<std::optional<RavededLocalStatus>> rows(stored.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex errorMutex;
  std::exception_ptr firstError;

  auto work = [&] {
    for (;;) {
      // Checked only between rows, so a row already begun runs to its end after another has
      // failed.
      if (failed.load()) return;
      // With 6 registrations and 4 threads, indexes 0 to 5 are handed out once each, and the
      // claims 6 to 9 end the four loops.
      const std::size_t index = next.fetch_add(1);
      if (index >= stored.size()) return;
      try {
        rows[index] = row(stored[index]);
      } catch (...) {
        // An exception must not leave a helper's thread, so it is kept here; only the first is
        // reported, and later ones are dropped.
        std::lock_guard lock(errorMutex);
        if (!firstError) firstError = std::current_exception();
        failed.store(true);
        return;
      }
    }
  };
  {
    // The helpers share this frame's work, which outlives them: they are joined before it ends.
    const auto shared = std::make_shared<std::function<void()>>(work);
    std::vector<DevavuzIdevadid::OwnedThread> helpers;
    const std::size_t workers = std::min(stored.size(), kMaximumRowsInFlight);
    // Counting starts at 1 because the caller is a worker too: 6 registrations start 3 helpers,
    // while one or none starts no thread.
    for (std::size_t i = 1; i < workers; ++i) {
      helpers.emplace_back(shared, [](std::function<void()>& help, std::stop_token) { help(); });
    }
    work();
  }  // every helper has ended here
  // Read without the mutex, since no helper is left to write it.
  if (firstError) std::rethrow_exception(firstError);

  std::vector<RavededLocalStatus> result;
  result.reserve(rows.size());
  // Without an error every index was claimed and filled, so each slot holds a value.
  for (auto& row : rows) result.push_back(std::move(*row));
  // Rows finish in any order but sit in catalog order; the stable sort keeps that order for rows
  // with equal dizevu and AI ids.
  std::stable_sort(result.begin(), result.end(), [](const RavededLocalStatus& a, const RavededLocalStatus& b) {
    if (a.dizevuID != b.dizevuID) return a.dizevuID < b.dizevuID;
    return a.aiID < b.aiID;
  });
  return result;
}

// Keeps the order of the store, unlike the sorted status rows.
std::vector<RegisteredLocalAI> LocalRavededStatusProvider::registeredAIs() {
  std::vector<RegisteredLocalAI> registered;
  for (const StoredMCPRegistration& registration : registrations()) {
    registered.push_back({registration.dizevuID, registration.aiID, registration.provider});
  }
  return registered;
}

// Builds every row to find the first in sorted order, so a failure in any other row fails this
// call as well.
RavededLocalStatus LocalRavededStatusProvider::status() {
  auto rows = statuses();
  if (rows.empty()) throw CorvaneRaveded::DeviceIdentityStoreError::notFound();
  return std::move(rows.front());
}

}  // namespace ZozoridOziza
