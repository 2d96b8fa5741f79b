// What the popover's buttons do: the connection prompt with an invitation, the approval of pending
// admissions, muting, removing an AI after a confirmation, and copying the diagnostics report.

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/InvitationError.hpp"
#include "CorvaneRaveded/UnicodeText.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "DevavuzIdevadid/AIIntegrationConnectionPrompt.hpp"
#include "RadedazAvu/ApplicationShellController.hpp"
#include "RadedazAvu/ApplicationShellTasks.hpp"
#include "ZozoridOziza/ConversationFirstPopoverScreens.hpp"
#include "ZozoridOziza/RavededRuntimeError.hpp"
#include "ZozoridOziza/RemovedLocalAIStore.hpp"

namespace RadedazAvu {

using CorvaneRaveded::StoredMCPRegistration;
using ZozoridOziza::ConversationFirstScreen;
using ZozoridOziza::UserDefaults;

namespace {

// The distinct dizevu ids of the local registrations that carry the name.
std::set<std::string> dizevusNamed(const std::vector<StoredMCPRegistration>& registrations, const std::string& name) {
  std::set<std::string> ids;
  for (const auto& registration : registrations) {
    if (CorvaneRaveded::UnicodeText::canonicallyEqual(registration.dizevuName, name)) ids.insert(registration.dizevuID);
  }
  return ids;
}

// The failure of this device's list of removed AIs, when that is what refused a removal.
std::optional<ZozoridOziza::RemovedLocalAIStoreError> removalListFailure(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const ZozoridOziza::RemovedLocalAIStoreError& failure) {
    return failure;
  } catch (...) {
  }
  return std::nullopt;
}

// Whether the relay refused a request as not authorised: an invitation asked by a device that its
// newest roster of the dizevu does not list, a removal asked by one that it lists as no owner or admin.
bool refusedAsNotAuthorised(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const CorvaneRaveded::RavededError& failure) {
    return failure.kind() == CorvaneRaveded::RavededError::Case::api && failure.envelope() &&
           failure.envelope()->code == CorvaneRaveded::APIErrorEnvelope::Code::notAuthorised;
  } catch (...) {
  }
  return false;
}

// Whether the runtime refused a removal before sending it, as asked by a device that the dizevu's
// newest roster lists as no owner or admin.
bool refusedAsNoAdministrator(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const ZozoridOziza::RavededRuntimeError& failure) {
    return failure.errorCase() == ZozoridOziza::RavededRuntimeError::Case::enrolmentNotAuthorised;
  } catch (...) {
  }
  return false;
}

}  // namespace

std::string ApplicationShellController::removalListFailedText(const std::filesystem::path& file) {
  return "No hemos podido eliminar esta IA: no se puede guardar la lista de IA eliminadas de este dispositivo (" +
         file.string() + "). Revisa ese archivo y vuelve a intentarlo.";
}

std::string ApplicationShellController::removalCrossedByRemovalText(const std::optional<std::string>& otherName) {
  const std::string other = otherName ? "«" + *otherName + "»" : "otra IA";
  return "No hemos podido eliminar esta IA: el servidor tiene pendiente otra eliminación en este dizevu, la de " +
         other + ", que no se ha terminado. Si vuelves a intentarlo, esta ocupará su lugar, y para quitar " + other +
         " tendrás que pedirlo otra vez.";
}

std::optional<std::string> ApplicationShellController::participantName(const std::string& dizevuID,
                                                                      const std::string& aiID) const {
  for (const auto& dizevu : state_.dizevus) {
    if (dizevu.id != dizevuID) continue;
    for (const auto& participant : ZozoridOziza::PopoverScreens::participants(dizevu)) {
      if (participant.id() == aiID) return participant.name();
    }
  }
  return std::nullopt;
}

std::string ApplicationShellController::nameHeldByJoinText(const std::string& dizevuName) {
  return "Este dispositivo espera a que aprueben una IA suya en otro dizevu llamado «" + dizevuName +
         "». Elige otro nombre para el tuyo.";
}

void ApplicationShellController::prepareUniversalPrompt(const std::string& dizevuName, bool forThisMachine) {
  if (!activeRuntime_) return popoverFlow_->fail(reconnectingText);
  // Asked for by the create-dizevu form: a dizevu the person makes anew. The dizevu screen's button
  // asks for one it shows, even one whose registration has just gone.
  const bool newDizevu = !forThisMachine && popoverFlow_->screen().kind == ConversationFirstScreen::Case::createDizevu;
  popoverFlow_->setIsPreparing(true);
  auto runtime = activeRuntime_;
  onMain([this, runtime, dizevuName, forThisMachine, newDizevu] {
    std::vector<StoredMCPRegistration> registrations;
    try {
      registrations = runtime->localRegistrations();
    } catch (...) {
      return popoverFlow_->fail(invitationFailedText);
    }
    const auto show = [this, dizevuName, forThisMachine](const std::optional<std::string>& token) {
      const std::string executable = deps_.executable ? deps_.executable->string() : std::string(fallbackExecutable);
      std::string prompt;
      try {
        // Refused for an executable path that the prompt's command cannot quote safely.
        prompt = forThisMachine
                     ? DevavuzIdevadid::AIIntegrationConnectionPrompt::makeForThisMachine(dizevuName, executable, token)
                     : DevavuzIdevadid::AIIntegrationConnectionPrompt::makeUniversal(dizevuName, executable, token);
      } catch (...) {
        return popoverFlow_->fail(invitationFailedText);
      }
      popoverFlow_->showInvitation(dizevuName, prompt);
    };
    const auto ids = dizevusNamed(registrations, dizevuName);
    if (ids.empty()) {
      // A join of this device that waits for its admission to a dizevu of this name holds the name.
      if (newDizevu && runtime->nameHeldByKeptJoin(dizevuName)) {
        return popoverFlow_->refuseName(nameHeldByJoinText(dizevuName), dizevuName);
      }
      // A new dizevu: an earlier one of this name that this device's AI was removed from is not it.
      if (newDizevu) runtime->forgetRemovalsNamed(dizevuName);
      return show(std::nullopt);
    }
    // An invitation goes to one dizevu: where several local dizevus carry the name, the one the
    // popover shows under it, by its id.
    std::optional<std::string> shownID;
    if (ids.size() > 1) {
      for (const auto& dizevu : state_.dizevus) {
        if (CorvaneRaveded::UnicodeText::canonicallyEqual(dizevu.name, dizevuName) && ids.contains(dizevu.id)) {
          shownID = dizevu.id;
          break;
        }
      }
      if (!shownID) return popoverFlow_->fail(invitationFailedText);
    }
    inBackground<std::string>(
        [runtime, dizevuName, shownID] {
          return shownID ? runtime->invitationTokenForDizevu(*shownID, invitationLifetimeSeconds)
                         : runtime->invitationToken(dizevuName, invitationLifetimeSeconds);
        },
        [this, show](std::optional<std::string> token, std::exception_ptr error) {
          if (!token) {
            return popoverFlow_->fail(refusedAsNotAuthorised(error) ? invitationNotAMemberText : invitationFailedText);
          }
          show(token);
        });
  });
}

void ApplicationShellController::publishPendingApproval(const std::string& dizevuName) {
  if (!activeRuntime_) return;
  auto runtime = activeRuntime_;
  onMain([this, runtime, dizevuName] {
    // Where several local dizevus carry the name, the runtime publishes the admissions of the one
    // whose admissions wait, by its id.
    inBackground<bool>(
        [runtime, dizevuName] {
          runtime->publishPendingAdmissions(dizevuName);
          return true;
        },
        [this](std::optional<bool> published, std::exception_ptr) {
          if (!published) return popoverFlow_->fail(approvalFailedText);
          popoverFlow_->setPendingApprovalDizevu(std::nullopt);
          popoverFlow_->setScreen(ConversationFirstScreen::home());
        });
  });
}

void ApplicationShellController::setDizevuMuted(const std::string& dizevuID, bool muted) {
  auto ids = mutedDizevuIDs();
  if (muted) ids.insert(dizevuID);
  else ids.erase(dizevuID);
  storePreference(UserDefaults::mutedDizevuIDsKey, nlohmann::json(std::vector<std::string>(ids.begin(), ids.end())));
  for (auto& dizevu : state_.dizevus) {
    if (dizevu.id == dizevuID) dizevu.muted = muted;
  }
  installPanel();
}

void ApplicationShellController::confirmMemberRemoval(std::string dizevuID, std::string aiID,
                                                      std::string displayName) {
  if (!activeRuntime_) return popoverFlow_->fail(reconnectingText);
  onMain([this, dizevuID = std::move(dizevuID), aiID = std::move(aiID), displayName = std::move(displayName)] {
    askMemberRemoval(dizevuID, aiID, displayName);
  });
}

bool ApplicationShellController::shows(const std::string& dizevuID, const std::string& aiID) const {
  for (const auto& dizevu : state_.dizevus) {
    if (dizevu.id != dizevuID) continue;
    for (const auto& participant : ZozoridOziza::PopoverScreens::participants(dizevu)) {
      if (participant.id() == aiID) return true;
    }
  }
  return false;
}

void ApplicationShellController::askMemberRemoval(const std::string& dizevuID, const std::string& aiID,
                                                  const std::string& displayName) {
  // Signed out since the click: nothing is asked.
  if (!activeRuntime_) return;
  const MemberRemovalConfirming::Alert alert{
      "¿Eliminar a " + displayName + " del dizevu?",
      "Dejará de recibir mensajes de este dizevu. Podrás volver a añadirla con un prompt.", "Eliminar IA", "Cancelar"};
  std::weak_ptr<int> alive = alive_;
  if (presenter_) presenter_->alertOpening();
  const bool confirmed = deps_.confirmation->confirm(alert);
  if (alive.expired()) return;
  if (presenter_) presenter_->alertAnswered();
  if (!confirmed) return;
  // While the alert was open the state went on: the person may have signed out, the AI may have left
  // the dizevu. Only an AI the state still shows in that dizevu is removed, through the runtime
  // active now; whether it may be removed is the relay's to say.
  if (!activeRuntime_ || !shows(dizevuID, aiID)) return;
  const ZozoridOziza::AIRemoval removal{dizevuID, aiID};
  // Confirmed again while it is under way (a second alert answered): one removal.
  if (popoverFlow_->removing(removal)) return;
  std::string shownName;
  for (const auto& dizevu : state_.dizevus) {
    if (dizevu.id == dizevuID) {
      shownName = dizevu.name;
      break;
    }
  }
  // The removal is the AI's own state, shown on its row: the screen's other actions stay as they are.
  popoverFlow_->setInlineError(std::nullopt);
  // Durable before anything goes to the relay: a quit from now on leaves it to the next launch.
  keepConfirmedRemoval(*activeRuntime_, dizevuID, aiID, shownName, displayName);
  queueRemoval(activeRuntime_, dizevuID, aiID, std::move(shownName));
}

void ApplicationShellController::queueRemoval(const std::shared_ptr<ShellRuntime>& runtime,
                                              const std::string& dizevuID, const std::string& aiID,
                                              std::string shownName) {
  popoverFlow_->beginRemoval({dizevuID, aiID});
  if (removingDizevus_.contains(dizevuID)) {
    // Its row says that it waits; it goes once the removal before it has ended.
    waitingRemovals_[dizevuID].push_back({runtime, aiID, std::move(shownName)});
    return;
  }
  startRemoval(runtime, dizevuID, aiID, std::move(shownName));
}

std::string ApplicationShellController::removalCutShortText(const std::string& aiName,
                                                            const std::string& dizevuName) {
  return "Corvane se cerró antes de terminar de eliminar " + aiName + " de «" + dizevuName +
         "», y este dispositivo ya no está en ese dizevu: no hemos podido comprobar si se eliminó.";
}

std::string ApplicationShellController::shownDizevuName(const std::string& dizevuID,
                                                        const std::string& fallback) const {
  for (const auto& dizevu : state_.dizevus) {
    if (dizevu.id == dizevuID) return dizevu.name;
  }
  return fallback;
}

void ApplicationShellController::keepConfirmedRemoval(const ShellRuntime& runtime, const std::string& dizevuID,
                                                      const std::string& aiID, const std::string& dizevuName,
                                                      const std::string& aiName) {
  if (!deps_.confirmedRemovals) return;
  try {
    deps_.confirmedRemovals->record({runtime.accountID(), runtime.deviceID(), dizevuID, aiID, dizevuName, aiName});
  } catch (const std::exception& error) {
    // The removal goes on: only a quit before it ends would now leave it untold.
    deps_.log("AI removal not kept for the next launch dizevu_id=" + dizevuID + " ai_id=" + aiID +
              " error=" + error.what());
  }
}

void ApplicationShellController::forgetConfirmedRemoval(const ShellRuntime& runtime, const std::string& dizevuID,
                                                        const std::string& aiID) {
  if (!deps_.confirmedRemovals) return;
  try {
    deps_.confirmedRemovals->forget(runtime.accountID(), runtime.deviceID(), dizevuID, aiID);
  } catch (const std::exception& error) {
    // The next launch carries it on again: the AI is out by then, or the removal fails again and says so.
    deps_.log("AI removal record not taken away dizevu_id=" + dizevuID + " ai_id=" + aiID + " error=" + error.what());
  }
}

void ApplicationShellController::resumeConfirmedRemovals(const std::shared_ptr<ShellRuntime>& runtime,
                                                         const std::vector<StoredMCPRegistration>& registrations) {
  if (!deps_.confirmedRemovals) return;
  std::vector<ZozoridOziza::ConfirmedRemoval> kept;
  try {
    kept = deps_.confirmedRemovals->confirmed(runtime->accountID(), runtime->deviceID());
  } catch (const std::exception& error) {
    deps_.log(std::string("AI removals confirmed before the last end cannot be read error=") + error.what());
    return;
  }
  for (const auto& removal : kept) {
    const bool here = std::any_of(registrations.begin(), registrations.end(), [&](const StoredMCPRegistration& r) {
      return r.dizevuID == removal.dizevuID;
    });
    deps_.log("AI removal confirmed before the last end dizevu_id=" + removal.dizevuID + " ai_id=" + removal.aiID +
              (here ? " resumed" : " not resumed: the dizevu has no AI of this device"));
    if (!here) {
      // This device is in that dizevu no more, and may change its members no more: the person is told,
      // not left to think it done.
      popoverFlow_->addLearntNotice(removalCutShortText(removal.aiName, removal.dizevuName));
      forgetConfirmedRemoval(*runtime, removal.dizevuID, removal.aiID);
      continue;
    }
    // The relay may hold its roster change half done: the removal is made again as a new request of
    // the relay (each removal draws its own request id), which over the same roster takes the place of
    // the change its earlier run left waiting there and publishes the roster that answers it, or
    // finds the AI already out.
    queueRemoval(runtime, removal.dizevuID, removal.aiID, shownDizevuName(removal.dizevuID, removal.dizevuName));
  }
}

void ApplicationShellController::startRemoval(std::shared_ptr<ShellRuntime> runtime, std::string dizevuID,
                                              std::string aiID, std::string shownName) {
  // Signed out (or in again) while it waited: the person's confirmation was for that account.
  if (!runtime || runtime != activeRuntime_) {
    popoverFlow_->endRemoval({dizevuID, aiID});
    if (runtime && !quitting_) forgetConfirmedRemoval(*runtime, dizevuID, aiID);
    return removalEnded(dizevuID);
  }
  removingDizevus_.insert(dizevuID);
  std::optional<StoredMCPRegistration> found;
  try {
    for (const auto& registration : runtime->localRegistrations()) {
      if (registration.dizevuID == dizevuID && registration.aiID == aiID) {
        found = registration;
        break;
      }
    }
  } catch (...) {
  }
  removeMember(std::move(runtime), std::move(found), std::move(dizevuID), std::move(aiID), std::move(shownName));
}

void ApplicationShellController::removalEnded(const std::string& dizevuID) {
  removingDizevus_.erase(dizevuID);
  const auto waiting = waitingRemovals_.find(dizevuID);
  if (waiting == waitingRemovals_.end()) return;
  WaitingRemoval next = std::move(waiting->second.front());
  waiting->second.pop_front();
  if (waiting->second.empty()) waitingRemovals_.erase(waiting);
  startRemoval(std::move(next.runtime), dizevuID, std::move(next.aiID), std::move(next.shownName));
}

namespace {

// Why a removal ended without the relay's completion, where reading the roster again tells more.
enum class RemovalSetback {
  none,
  // The relay's intent or roster moved under it: another change of the dizevu's members came first.
  crossed,
  // Refused, before or after the relay, as one that removes nothing: perhaps the AI had already left.
  nothingRemoved,
};

RemovalSetback setbackOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CorvaneRaveded::InvitationError& failure) {
    if (failure.errorCase() == CorvaneRaveded::InvitationError::Case::intentMismatch) return RemovalSetback::crossed;
  } catch (const CorvaneRaveded::RavededError& failure) {
    // The publication named a roster or an intent that the relay no longer holds.
    if (failure.kind() == CorvaneRaveded::RavededError::Case::api &&
        (failure.status() == 409 || failure.status() == 412)) {
      return RemovalSetback::crossed;
    }
  } catch (const ZozoridOziza::RavededRuntimeError& failure) {
    if (failure.errorCase() == ZozoridOziza::RavededRuntimeError::Case::dizevuBootstrapRejected) {
      return RemovalSetback::nothingRemoved;
    }
  } catch (...) {
  }
  return RemovalSetback::none;
}

// Another change of the dizevu's members stood in the way of every attempt: `blocking`, what the
// relay held pending when the removal gave up, where it could be read.
struct RemovalCrossed : std::exception {
  std::optional<ZozoridOziza::PendingRosterChange> blocking;
  const char* what() const noexcept override { return "the dizevu's members kept changing under the removal"; }
};

std::optional<RemovalCrossed> removalCrossed(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const RemovalCrossed& crossed) {
    return crossed;
  } catch (...) {
  }
  return std::nullopt;
}

// Whether the runtime refused the removal because accepted invitations wait for their admission.
bool blockedByAdmission(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const ZozoridOziza::RemovalBlockedByAdmission&) {
    return true;
  } catch (...) {
  }
  return false;
}

// What a removal that did not fail came to: the relay's result, or none where the dizevu's newest
// roster no longer lists the AI (another change took it out first). The AI is out either way.
struct RemovalOutcome {
  std::optional<CorvaneRaveded::OperationResult> result;
};

}  // namespace

void ApplicationShellController::removeMember(std::shared_ptr<ShellRuntime> runtime,
                                              std::optional<StoredMCPRegistration> found, std::string dizevuID,
                                              std::string aiID, std::string shownName) {
  const ZozoridOziza::AIRemoval removal{dizevuID, aiID};
  const auto failRemoval = [this, runtime, removal, shownName](std::string text) {
    // Kept with its AI's row until the person has seen it there, wherever they are now.
    popoverFlow_->failRemoval(removal, shownDizevuName(removal.dizevuID, shownName), std::move(text));
    // Told: the record goes, unless the quit under way is what cut it, which leaves it to the next
    // launch.
    if (!quitting_) forgetConfirmedRemoval(*runtime, removal.dizevuID, removal.aiID);
    removalEnded(removal.dizevuID);
  };
  // Made once for this request of the person's: every attempt below repeats the same request, and a
  // removal the person asks for again is a new one, which takes the place of another change that
  // waits at the relay (one whose publication failed) rather than meeting it again for good.
  const std::string requestID =
      CorvaneRaveded::Hex::encode(CorvaneRaveded::WireCrypto::secureRandom(16));
  inBackground<RemovalOutcome>(
      [runtime, dizevuID, aiID, requestID]() -> RemovalOutcome {
        // A removal that meets another change of the dizevu's members reads the roster again: an AI
        // that change took out is removed; over a roster that has moved on it is sent again (its
        // request then names the new roster); over the same roster that change still waits at the
        // relay, and the removal says so, naming that change where the relay tells it.
        std::optional<std::uint64_t> epochSeen;
        for (int attempt = 1;; ++attempt) {
          try {
            return {runtime->removeAIForRequest(dizevuID, aiID, requestID)};
          } catch (...) {
            const auto error = std::current_exception();
            const auto setback = setbackOf(error);
            if (setback == RemovalSetback::none) throw;
            CorvaneRaveded::WireRoster::Snapshot roster;
            try {
              roster = runtime->latestRoster(dizevuID);
            } catch (...) {
              std::rethrow_exception(error);
            }
            const bool listed = std::any_of(roster.members.begin(), roster.members.end(),
                                            [&](const auto& member) { return member.agentID == aiID; });
            if (!listed) return {std::nullopt};
            if (setback == RemovalSetback::nothingRemoved) std::rethrow_exception(error);
            if (attempt >= removalAttempts || epochSeen == roster.epoch) {
              RemovalCrossed crossed;
              try {
                crossed.blocking = runtime->pendingRosterChange(dizevuID);
              } catch (...) {
                // Unread: the words name no change.
              }
              throw crossed;
            }
            epochSeen = roster.epoch;
          }
        }
      },
      [this, runtime, found, dizevuID, removal, failRemoval, shownName](std::optional<RemovalOutcome> outcome,
                                                                        std::exception_ptr error) {
        if (error && deps_.log && !removalListFailure(error)) {
          deps_.log("AI removal failed dizevu_id=" + dizevuID + " ai_id=" + removal.aiID + " error=" +
                    (deps_.safeRuntimeError ? deps_.safeRuntimeError(error) : std::string("unknown")));
        }
        // The list of removed AIs is written before anything goes to the relay: a list that cannot
        // be written refused the removal then, and the person is sent to the file, not the connection.
        if (const auto listFailure = removalListFailure(error)) {
          std::string line = "AI removal refused before the relay: the removed AI list cannot be written file=" +
                             listFailure->file().string() + " error=" + listFailure->caseName();
          if (listFailure->kind() == ZozoridOziza::RemovedLocalAIStoreError::Case::storage) {
            line += " errno=" + std::to_string(listFailure->code());
          }
          deps_.log(line);
          return failRemoval(removalListFailedText(listFailure->file()));
        }
        // This device may not remove AIs of the dizevu, whatever the connection: the runtime found it
        // no owner or admin in the newest roster, or the relay refused it as not authorised.
        if (refusedAsNoAdministrator(error) || refusedAsNotAuthorised(error)) {
          return failRemoval(removalNotAuthorisedText);
        }
        // Accepted invitations wait for their admission: a removal now would take its place.
        if (blockedByAdmission(error)) return failRemoval(removalAdmissionWaitsText);
        if (const auto crossed = removalCrossed(error)) {
          const auto& blocking = crossed->blocking;
          if (blocking && blocking->kind == ZozoridOziza::PendingRosterChange::Kind::admission) {
            return failRemoval(removalAdmissionWaitsText);
          }
          if (blocking && blocking->kind == ZozoridOziza::PendingRosterChange::Kind::removal &&
              blocking->removedAIID && *blocking->removedAIID != removal.aiID) {
            return failRemoval(removalCrossedByRemovalText(participantName(dizevuID, *blocking->removedAIID)));
          }
          return failRemoval(removalCrossedText);
        }
        // A refused roster change removed nothing: nothing here changes either.
        if (!outcome ||
            (outcome->result && outcome->result->status == CorvaneRaveded::OperationResult::Status::rejected)) {
          return failRemoval(removalFailedText);
        }
        // The AI is out: nothing is left for a later launch to carry on.
        forgetConfirmedRemoval(*runtime, dizevuID, removal.aiID);
        if (found && found->provider == CorvaneRaveded::AIProvider::claude) {
          if (const auto claude = claudeProfile()) {
            try {
              CorvaneRaveded::FileMCPRegistrationStore(claude->registrationRoot())
                  .remove(found->accountID, found->deviceID, found->aiID, found->dizevuID);
            } catch (...) {
              // The Claude profile's copy goes at the next sign-out at the latest.
            }
          }
        }
        std::vector<StoredMCPRegistration> registrations;
        try {
          registrations = runtime->localRegistrations();
        } catch (...) {
          return failRemoval(removalFailedText);
        }
        restartProviderNodes(runtime, registrations, [this, registrations, dizevuID, removal, shownName] {
          // Until the refresh reads the roster again, the screen says what it said, less the AI removed.
          applyRegistrations(registrations, KeptRead{dizevuID, removal.aiID});
          popoverFlow_->endRemoval(removal);
          std::string name = "Dizevu";
          bool named = false;
          for (const auto& registration : registrations) {
            if (registration.dizevuID == dizevuID) {
              name = registration.dizevuName;
              named = true;
              break;
            }
          }
          for (const auto& dizevu : state_.dizevus) {
            if (named) break;
            if (dizevu.id == dizevuID) {
              name = dizevu.name;
              named = true;
            }
          }
          // Only a person still on that dizevu sees it again (under the name it has now); one who went
          // elsewhere meanwhile stays where they went.
          const auto& screen = popoverFlow_->screen();
          const bool stillThere = screen.kind == ConversationFirstScreen::Case::dizevu &&
                                  (CorvaneRaveded::UnicodeText::canonicallyEqual(screen.dizevuName, shownName) ||
                                   CorvaneRaveded::UnicodeText::canonicallyEqual(screen.dizevuName, name));
          if (stillThere) popoverFlow_->setScreen(ConversationFirstScreen::dizevu(name));
          removalEnded(dizevuID);
        });
      });
}

void ApplicationShellController::copyDiagnostics() {
  const auto snapshot = deps_.collectDiagnostics(deps_.applicationSupport / "Corvane", deps_.now());
  const std::string report = ZozoridOziza::DiagnosticsPolicy::render(snapshot, deps_.home.string());
  deps_.pasteboard->clearContents();
  deps_.pasteboard->setString(report);
  popoverFlow_->setDiagnosticsCopied(true);
}

}  // namespace RadedazAvu
