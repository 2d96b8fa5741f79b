// What the popover's buttons do: the connection prompt with an invitation, the approval of pending
// admissions, muting, removing an AI after a confirmation, and copying the diagnostics report.

#include <set>

#include <nlohmann/json.hpp>

#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/UnicodeText.hpp"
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

// Whether the relay refused an invitation as one asked by a device that its newest roster of the
// dizevu does not list.
bool refusedAsNoMember(const std::exception_ptr& error) {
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
        return popoverFlow_->fail(nameHeldByJoinText(dizevuName));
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
            return popoverFlow_->fail(refusedAsNoMember(error) ? invitationNotAMemberText : invitationFailedText);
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
  auto runtime = activeRuntime_;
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
  std::string shownName;
  for (const auto& dizevu : state_.dizevus) {
    if (dizevu.id == dizevuID) {
      shownName = dizevu.name;
      break;
    }
  }
  // The removal is the AI's own state, shown on its row: the screen's other actions stay as they are.
  popoverFlow_->setInlineError(std::nullopt);
  popoverFlow_->setRemovalInFlight(ZozoridOziza::AIRemoval{dizevuID, aiID});
  removeMember(std::move(runtime), std::move(found), dizevuID, aiID, std::move(shownName));
}

void ApplicationShellController::removeMember(std::shared_ptr<ShellRuntime> runtime,
                                              std::optional<StoredMCPRegistration> found, std::string dizevuID,
                                              std::string aiID, std::string shownName) {
  const ZozoridOziza::AIRemoval removal{dizevuID, aiID};
  const auto failRemoval = [this, removal](std::string text) { popoverFlow_->failRemoval(removal, std::move(text)); };
  inBackground<CorvaneRaveded::OperationResult>(
      [runtime, dizevuID, aiID] { return runtime->removeAI(dizevuID, aiID); },
      [this, runtime, found, dizevuID, removal, failRemoval, shownName](
          std::optional<CorvaneRaveded::OperationResult> result, std::exception_ptr error) {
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
        // Nothing was sent: this device may not remove AIs of the dizevu, whatever the connection.
        if (refusedAsNoAdministrator(error)) return failRemoval(removalNotAuthorisedText);
        // A refused roster change removed nothing: nothing here changes either.
        if (!result || result->status == CorvaneRaveded::OperationResult::Status::rejected) {
          return failRemoval(removalFailedText);
        }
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
          applyRegistrations(registrations);
          if (popoverFlow_->removalInFlight() == removal) popoverFlow_->setRemovalInFlight(std::nullopt);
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
