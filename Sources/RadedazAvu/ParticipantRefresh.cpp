// The participant refresh: every 2 seconds, the participant rows of every dizevu from its latest
// verified roster and the local assistants' availability, with the worker liveness evidence kept in
// step.

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/UnicodeText.hpp"
#include "DevavuzIdevadid/MCPEntryCommand.hpp"
#include "RadedazAvu/ApplicationShellController.hpp"
#include "RadedazAvu/ApplicationShellTasks.hpp"
#include "ZozoridOziza/ExternalAINames.hpp"
#include "ZozoridOziza/WorkerLivenessEvidence.hpp"

namespace RadedazAvu {

using CorvaneRaveded::StoredMCPRegistration;
using CorvaneRaveded::WireRoster::Member;
using ZozoridOziza::ShellState;
using Dizevu = ShellState::DizevuSummary;
using Participant = Dizevu::ParticipantSummary;

namespace {

// The name of an AI of this device that its dizevu lists and no registration here names yet.
constexpr std::string_view unregisteredLocalAIName = "IA de este dispositivo";

std::uint64_t unixSeconds(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Whether the roster lists the device of that local AI's row as an owner or admin of the dizevu: the
// relay takes a removal only from such a device.
bool administeredThrough(const std::vector<Member>& members, const std::string& localAIID) {
  using CorvaneRaveded::WireRoster::Role;
  const auto own = std::find_if(members.begin(), members.end(),
                                [&](const Member& member) { return member.agentID == localAIID; });
  if (own == members.end()) return false;
  return std::any_of(members.begin(), members.end(), [&](const Member& member) {
    return member.deviceID == own->deviceID && (member.role == Role::owner || member.role == Role::admin);
  });
}

}  // namespace

std::string ApplicationShellController::removedElsewhereText(const StoredMCPRegistration& registration) {
  return "Han quitado a " + displayName(registration.provider) + " de «" + registration.dizevuName +
         "» desde otro dispositivo. Para volver, pide una invitación nueva y ejecuta su prompt.";
}

std::string ApplicationShellController::removalReplacedAChangeText(const std::string& dizevuName) {
  return "Mientras eliminabas una IA de «" + dizevuName +
         "», llegó otro cambio de sus miembros y la eliminación ocupó su lugar: si alguien aceptó entonces una "
         "invitación a «" + dizevuName + "», no ha entrado. Envíale una invitación nueva.";
}

void ApplicationShellController::startParticipantRefresh(std::vector<StoredMCPRegistration> registrations) {
  auto task = std::make_shared<LoopTask>();
  task->registrations = std::move(registrations);
  participantRefreshTask_ = task;
  std::weak_ptr<LoopTask> weak = task;
  afterDelay(firstRefreshDelay, [this, weak] {
    if (auto task = weak.lock()) refreshStep(task);
  });
}

void ApplicationShellController::cancelParticipantRefresh() {
  if (participantRefreshTask_) participantRefreshTask_->cancelled = true;
  participantRefreshTask_.reset();
}

void ApplicationShellController::refreshStep(const std::shared_ptr<LoopTask>& task) {
  if (task->cancelled || !activeRuntime_) return;
  auto pass = std::make_shared<RefreshPass>();
  pass->runtime = activeRuntime_;
  pass->registrations = task->registrations;
  pass->loop = task;
  std::weak_ptr<LoopTask> weak = task;
  pass->done = [this, weak] {
    auto task = weak.lock();
    if (!task || task->cancelled) return;
    afterDelay(refreshInterval, [this, weak] {
      if (auto task = weak.lock()) refreshStep(task);
    });
  };
  beginPass(pass);
}

void ApplicationShellController::refreshParticipants(std::shared_ptr<ShellRuntime> runtime,
                                                     std::vector<StoredMCPRegistration> registrations,
                                                     std::function<void()> done) {
  auto pass = std::make_shared<RefreshPass>();
  pass->runtime = std::move(runtime);
  pass->registrations = std::move(registrations);
  pass->done = std::move(done);
  beginPass(pass);
}

void ApplicationShellController::beginPass(const std::shared_ptr<RefreshPass>& pass) {
  pass->active = participationActive();
  std::vector<std::string> ids;
  for (const auto& registration : pass->registrations) {
    if (std::find(ids.begin(), ids.end(), registration.dizevuID) == ids.end()) ids.push_back(registration.dizevuID);
  }
  // One roster read per distinct dizevu, one after another, off the main thread; a dizevu whose
  // roster cannot be read has no members in this pass.
  // The assistants' MCP entries are read in the same background step, once per provider.
  std::set<CorvaneRaveded::AIProvider> providers;
  for (const auto& registration : pass->registrations) providers.insert(registration.provider);
  struct Findings {
    std::map<std::string, std::vector<Member>> rosters;
    std::set<CorvaneRaveded::AIProvider> foreignEntries;
    // Registrations dropped because another device removed their AI.
    std::vector<StoredMCPRegistration> removedElsewhere;
    // Dizevus whose removal took the place of a change that landed meanwhile.
    std::vector<std::string> removalsThatReplacedAChange;
  };
  auto runtime = pass->runtime;
  inBackground<Findings>(
      [runtime, ids, providers, entryCommand = deps_.mcpEntryCommand, executable = deps_.executable] {
        Findings findings;
        for (const auto& id : ids) {
          try {
            findings.rosters.emplace(id, runtime->latestRoster(id).members);
          } catch (...) {
          }
        }
        // An AI that another device took out is learnt as removed, as this device's own removal is.
        try {
          findings.removedElsewhere = runtime->forgetAIsRemovedElsewhere(findings.rosters);
        } catch (...) {
        }
        findings.removalsThatReplacedAChange = runtime->takeRemovalsThatReplacedAChange();
        for (const auto provider : providers) {
          if (!entryCommand || !executable) break;
          try {
            const auto command = entryCommand(provider);
            if (command && !DevavuzIdevadid::MCPEntryCommand::names(*command, *executable)) {
              findings.foreignEntries.insert(provider);
            }
          } catch (...) {
            // An entry that cannot be read says nothing about the copy it starts.
          }
        }
        return findings;
      },
      [this, pass](std::optional<Findings> findings, std::exception_ptr) {
        if (pass->abandoned()) {
          // Taken from the runtime and not told: the pass that replaces this one tells it.
          if (findings && !findings->removalsThatReplacedAChange.empty()) {
            pass->runtime->giveBackRemovalsThatReplacedAChange(std::move(findings->removalsThatReplacedAChange));
          }
          return;
        }
        if (findings) {
          pass->rosters = std::move(findings->rosters);
          pass->foreignEntries = std::move(findings->foreignEntries);
          forgetRemovedElsewhere(*pass, findings->removedElsewhere);
          for (const std::string& dizevuID : findings->removalsThatReplacedAChange) {
            std::string name = "Dizevu";
            for (const auto& registration : pass->registrations) {
              if (registration.dizevuID == dizevuID) {
                name = registration.dizevuName;
                break;
              }
            }
            popoverFlow_->addLearntNotice(removalReplacedAChangeText(name));
          }
        }
        refreshRegistration(pass);
      });
}

void ApplicationShellController::forgetRemovedElsewhere(RefreshPass& pass,
                                                        const std::vector<StoredMCPRegistration>& removed) {
  for (const StoredMCPRegistration& registration : removed) {
    std::erase(pass.registrations, registration);
    if (pass.loop) std::erase(pass.loop->registrations, registration);
    // The Claude profile's copy goes too, as at this device's own removal.
    if (registration.provider == CorvaneRaveded::AIProvider::claude) {
      if (const auto claude = claudeProfile()) {
        try {
          CorvaneRaveded::FileMCPRegistrationStore(claude->registrationRoot())
              .remove(registration.accountID, registration.deviceID, registration.aiID, registration.dizevuID);
        } catch (...) {
          // The Claude profile's copy goes at the next sign-out at the latest.
        }
      }
    }
    if (deps_.log) deps_.log("local AI removed by another device dizevu_id=" + registration.dizevuID + " ai_id=" + registration.aiID);
  }
  if (removed.empty()) return;
  // A screen of a dizevu this device is no longer in shows nothing true any more: the person goes
  // home (the empty screen when no dizevu is left), where the notice is read. Anywhere else ("Tu
  // cuenta", a form) the notice waits until home or a dizevu's screen shows it.
  if (showsDizevuNotIn(popoverFlow_->screen(), pass.registrations)) {
    popoverFlow_->setScreen(ZozoridOziza::ConversationFirstScreen::home());
  }
  for (const StoredMCPRegistration& registration : removed) {
    popoverFlow_->addLearntNotice(removedElsewhereText(registration));
  }
}

void ApplicationShellController::refreshRegistration(const std::shared_ptr<RefreshPass>& pass) {
  while (pass->next < pass->registrations.size()) {
    const StoredMCPRegistration& registration = pass->registrations[pass->next];
    const auto profile = profileOf(registration);
    if (!profile) {
      // A Claude registration whose profile cannot be opened gets no row and keeps its evidence.
      ++pass->next;
      continue;
    }
    const auto stateRoot = profile->stateRoot();
    // `probed`: the answer is the probe's, whose cache entry then says whether the tool is logged out.
    const auto conclude = [this, pass, registration, stateRoot](bool live, bool probed) {
      if (live) {
        const auto entry = deps_.probe->entry(registration.provider);
        try {
          if (entry && entry->version) {
            ZozoridOziza::WorkerLivenessEvidence::recordSuccess(stateRoot, registration.aiID, registration.provider,
                                                                *entry->version, unixSeconds(deps_.now()));
          } else {
            ZozoridOziza::WorkerLivenessEvidence::clear(stateRoot, registration.aiID);
          }
        } catch (...) {
          // The row's liveness does not depend on its evidence file.
        }
      } else {
        try {
          ZozoridOziza::WorkerLivenessEvidence::clear(stateRoot, registration.aiID);
        } catch (...) {
        }
      }
      using CorvaneRaveded::WireRoster::Role;
      std::optional<Role> role;
      bool administers = false;
      if (const auto members = pass->rosters.find(registration.dizevuID); members != pass->rosters.end()) {
        for (const auto& member : members->second) {
          if (member.agentID == registration.aiID) {
            role = member.role;
            break;
          }
        }
        administers = administeredThrough(members->second, registration.aiID);
      }
      const bool removable = role && *role != Role::owner && administers;
      // A logged-out tool is the person's to log in: a reconnection prompt would not bring it back.
      std::optional<std::string> attention;
      if (const auto entry = deps_.probe->entry(registration.provider); probed && !live && entry && entry->loggedOut) {
        attention = ProviderAvailabilityProbe::loginInstruction(registration.provider);
      }
      pass->localRows.insert_or_assign(registration.dizevuID + ":" + registration.aiID,
                                       Participant(registration.aiID, displayName(registration.provider), live,
                                                   std::nullopt, removable, true)
                                           .withAttention(std::move(attention)));
      ++pass->next;
    };

    // An assistant whose MCP entry starts another copy cannot reach this node: it must reconnect.
    if (!pass->active || pass->foreignEntries.contains(registration.provider) || !deps_.nodeIsLive(profile->rpcRoot())) {
      conclude(false, false);
      continue;
    }
    if (const auto cached = deps_.probe->cachedAnswer(registration.provider)) {
      conclude(*cached, true);
      continue;
    }
    // A fresh probe runs the assistant's tool: off the main thread, and the pass goes on afterwards.
    auto probe = deps_.probe;
    const auto provider = registration.provider;
    inBackground<ProviderAvailabilityProbe::Measurement>(
        [probe, provider] { return probe->measure(provider); },
        [this, pass, provider, conclude](std::optional<ProviderAvailabilityProbe::Measurement> measurement,
                                         std::exception_ptr) {
          if (pass->abandoned()) return;
          conclude(deps_.probe->record(provider, measurement.value_or(ProviderAvailabilityProbe::Measurement{})), true);
          refreshRegistration(pass);
        });
    return;
  }
  finishRefresh(pass);
}

void ApplicationShellController::finishRefresh(const std::shared_ptr<RefreshPass>& pass) {
  const auto muted = mutedDizevuIDs();
  // The names already given to other devices' AIs stay theirs.
  const auto storedNames = deps_.defaults->value(ZozoridOziza::UserDefaults::externalAINamesKey);
  const auto earlierNames = ZozoridOziza::ExternalAINames::fromJSON(storedNames.value_or(nlohmann::json()));
  auto externalNames = earlierNames;
  std::set<std::string> dizevuIDs;
  for (const auto& registration : pass->registrations) dizevuIDs.insert(registration.dizevuID);
  externalNames.keepOnly(dizevuIDs);
  std::vector<Dizevu> dizevus;
  for (const auto& [id, group] : registrationsByDizevu(pass->registrations)) {
    std::vector<Participant> rows;
    const auto members = pass->rosters.find(id);
    if (members == pass->rosters.end() || members->second.empty()) {
      for (const auto* registration : group) {
        const auto row = pass->localRows.find(id + ":" + registration->aiID);
        if (row != pass->localRows.end()) rows.push_back(row->second);
      }
    } else {
      // Another device's AI may be removed from here only where this device administers the dizevu.
      const bool administers = std::any_of(group.begin(), group.end(), [&](const StoredMCPRegistration* registration) {
        return administeredThrough(members->second, registration->aiID);
      });
      auto sorted = members->second;
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const Member& a, const Member& b) { return a.agentID < b.agentID; });
      std::vector<std::string> sortedIDs;
      std::set<std::string> local;
      // An AI of this device that nothing here registers yet (its join admitted a moment ago, or after
      // its record was lost) is this device's own, never another's.
      const std::string thisDevice = group.empty() ? std::string() : group.front()->deviceID;
      const auto ofThisDevice = [&](const Member& member) {
        return !thisDevice.empty() && CorvaneRaveded::Hex::encode(member.deviceID) == thisDevice;
      };
      for (const auto& member : sorted) {
        sortedIDs.push_back(member.agentID);
        if (pass->localRows.contains(id + ":" + member.agentID) || ofThisDevice(member)) local.insert(member.agentID);
      }
      const auto names = externalNames.name(id, sortedIDs, local);
      for (const auto& member : sorted) {
        if (const auto row = pass->localRows.find(id + ":" + member.agentID); row != pass->localRows.end()) {
          rows.push_back(row->second);
        } else if (ofThisDevice(member)) {
          rows.emplace_back(member.agentID, std::string(unregisteredLocalAIName), false, std::nullopt,
                            member.role != CorvaneRaveded::WireRoster::Role::owner && administers, false);
        } else {
          // Another device's AI: this device can neither see whether it can receive nor reconnect it,
          // so it is not reconnectable and the popover counts it neither for nor against the dizevu.
          rows.emplace_back(member.agentID, names.at(member.agentID), false, std::nullopt,
                            member.role != CorvaneRaveded::WireRoster::Role::owner && administers, false);
        }
      }
    }
    const bool live = std::any_of(rows.begin(), rows.end(), [](const Participant& row) { return row.live(); });
    std::vector<std::string> names;
    for (const auto& row : rows) names.push_back(row.name());
    auto person = localPerson(rows);
    const auto count = static_cast<std::int64_t>(rows.size());
    dizevus.emplace_back(id, group.front()->dizevuName, count, live, muted.contains(id), std::move(names),
                         std::move(rows), std::vector<Dizevu::PersonSummary>{std::move(person)});
  }
  if (!(externalNames == earlierNames)) {
    storePreference(ZozoridOziza::UserDefaults::externalAINamesKey, externalNames.toJSON());
  }
  const bool anyLive = std::any_of(dizevus.begin(), dizevus.end(), [](const Dizevu& dizevu) { return dizevu.live; });
  ShellState next(state_.masterSwitchOn, anyLive ? ShellState::Phase::connected : ShellState::Phase::paused,
                  sortedByName(std::move(dizevus)), "Corvane Zedi", deviceName());
  if (!(next == state_)) {
    state_ = std::move(next);
    installPanel();
  }
  if (pass->done) pass->done();
}

}  // namespace RadedazAvu
