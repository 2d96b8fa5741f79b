// The two in-process profile nodes with their restart back-off, and the registration monitor.

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>
#include <string_view>
#include <utility>

#include "CorvaneRaveded/UnicodeText.hpp"
#include "RadedazAvu/ApplicationShellController.hpp"
#include "RadedazAvu/ApplicationShellTasks.hpp"
#include "ZozoridOziza/EnvelopeInbox.hpp"

namespace RadedazAvu {

using CorvaneRaveded::AIProvider;
using CorvaneRaveded::StoredMCPRegistration;
using ZozoridOziza::ConversationFirstScreen;
using ZozoridOziza::ShellState;

namespace {

std::vector<StoredMCPRegistration> ofProvider(const std::vector<StoredMCPRegistration>& registrations,
                                              AIProvider provider) {
  std::vector<StoredMCPRegistration> share;
  std::copy_if(registrations.begin(), registrations.end(), std::back_inserter(share),
               [provider](const auto& registration) { return registration.provider == provider; });
  return share;
}

bool namesDizevu(const std::vector<StoredMCPRegistration>& registrations, const std::string& name,
                 const std::set<std::string>& except = {}) {
  return std::any_of(registrations.begin(), registrations.end(), [&](const auto& registration) {
    return !except.contains(ApplicationShellController::registrationKey(registration)) &&
           CorvaneRaveded::UnicodeText::canonicallyEqual(registration.dizevuName, name);
  });
}

}  // namespace

bool ApplicationShellController::showsDizevuNotIn(const ConversationFirstScreen& screen,
                                                  const std::vector<StoredMCPRegistration>& registrations) {
  switch (screen.kind) {
    case ConversationFirstScreen::Case::dizevu:
    case ConversationFirstScreen::Case::attention:
    case ConversationFirstScreen::Case::approval:
      return !namesDizevu(registrations, screen.dizevuName);
    default:
      return false;
  }
}

bool ApplicationShellController::leavesScreenAfterRegistrationChange(
    const ConversationFirstScreen& screen, const std::set<std::string>& earlierKeys,
    const std::vector<StoredMCPRegistration>& registrations) {
  switch (screen.kind) {
    case ConversationFirstScreen::Case::dizevu:
    case ConversationFirstScreen::Case::attention:
    case ConversationFirstScreen::Case::approval:
      // A dizevu that no AI of this device is in any more is not shown as if it were still there.
      return showsDizevuNotIn(screen, registrations);
    case ConversationFirstScreen::Case::invitation:
      // The prompt shown has done its work once an AI joined that dizevu: home shows it there.
      return namesDizevu(registrations, screen.dizevuName, earlierKeys);
    case ConversationFirstScreen::Case::home:
    case ConversationFirstScreen::Case::createDizevu:
    case ConversationFirstScreen::Case::account:
      return false;
  }
  return false;
}

void ApplicationShellController::startProviderNodes(std::shared_ptr<ShellRuntime> runtime,
                                                    const std::vector<StoredMCPRegistration>& registrations) {
  if (deps_.profile.name() == "claude") {
    // The two nodes would serve one profile on one socket: the application's own node serves the
    // Claude share alone (a node serves only its own provider's registrations).
    startNode(std::move(runtime), ofProvider(registrations, AIProvider::claude));
    return;
  }
  startNode(runtime, ofProvider(registrations, AIProvider::codex));
  startClaudeNode(std::move(runtime), ofProvider(registrations, AIProvider::claude));
}

void ApplicationShellController::startNode(std::shared_ptr<ShellRuntime> runtime,
                                           std::vector<StoredMCPRegistration> registrations) {
  if (nodeTask_ || !participationActive()) return;
  nodeTask_ = superviseNode(deps_.profile, true, std::move(runtime), std::move(registrations));
}

void ApplicationShellController::startClaudeNode(std::shared_ptr<ShellRuntime> runtime,
                                                 std::vector<StoredMCPRegistration> registrations) {
  if (claudeNodeTask_ || !participationActive()) return;
  const auto claude = claudeProfile();
  if (!claude) return;
  claudeNodeTask_ = superviseNode(*claude, false, std::move(runtime), std::move(registrations));
}

std::shared_ptr<ApplicationShellController::NodeTask> ApplicationShellController::superviseNode(
    ZozoridOziza::DizevuProfile profile, bool changesPopover, std::shared_ptr<ShellRuntime> runtime,
    std::vector<StoredMCPRegistration> registrations) {
  auto task = std::make_shared<NodeTask>(NodeTask{std::move(profile), changesPopover, std::move(runtime),
                                                  std::move(registrations)});
  // Like a task started now: its first run comes on the next turn, unless it was cancelled first.
  std::weak_ptr<NodeTask> weak = task;
  onMain([this, weak] {
    auto task = weak.lock();
    if (!task || task->ended) return;
    if (task->cancelled) return task->end();
    runNode(task);
  });
  return task;
}

void ApplicationShellController::runNode(const std::shared_ptr<NodeTask>& task) {
  std::weak_ptr<int> alive = alive_;
  const std::string workspace = (deps_.home / workspaceFolder).string();
  // The run keeps its task: a task taken out of its field (a restart, a sign-out, a quit) still has
  // to end, and whoever waits for it learns so from the task. The task owns the run in turn; when no
  // main thread is left to take `ended`, the run's own thread drops the last of both, and the run
  // lets that thread end rather than wait for itself.
  task->run = deps_.nodes->start(task->profile, workspace, task->runtime, task->registrations, [this, task, alive] {
    if (alive.expired()) return;
    nodeRunEnded(task);
  });
}

void ApplicationShellController::nodeRunEnded(const std::shared_ptr<NodeTask>& task) {
  task->run.reset();
  if (task->ended) return;
  // The failure itself is dropped: a node says what went wrong in its own lines.
  if (task->cancelled || !participationEnabled()) return task->end();
  if (task->changesPopover) {
    state_.phase = ShellState::Phase::paused;
    installPanel();
  }
  task->waiting = true;
  std::weak_ptr<NodeTask> weak = task;
  afterDelay(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(task->delay)),
             [this, weak] {
               auto task = weak.lock();
               if (!task || task->ended) return;
               task->waiting = false;
               if (task->cancelled) return task->end();
               task->delay = std::min(task->delay * 2, 30.0);
               runNode(task);
             });
}

void ApplicationShellController::cancel(const std::shared_ptr<NodeTask>& task) {
  if (!task || task->ended || task->cancelled) return;
  task->cancelled = true;
  // A wait is cut short; a run is asked to stop and ends when its thread has ended.
  if (task->run) task->run->cancel();
  else task->end();
}

void ApplicationShellController::whenEnded(const std::vector<std::shared_ptr<NodeTask>>& tasks,
                                           std::function<void()> then) {
  auto remaining = std::make_shared<std::size_t>(0);
  auto shared = std::make_shared<std::function<void()>>(std::move(then));
  for (const auto& task : tasks) {
    if (task && !task->ended) ++*remaining;
  }
  if (*remaining == 0) {
    if (*shared) (*shared)();
    return;
  }
  for (const auto& task : tasks) {
    if (!task || task->ended) continue;
    task->onEnd.push_back([remaining, shared] {
      if (--*remaining == 0 && *shared) (*shared)();
    });
  }
}

void ApplicationShellController::restartProviderNodes(std::shared_ptr<ShellRuntime> runtime,
                                                      std::vector<StoredMCPRegistration> registrations,
                                                      std::function<void()> done) {
  // The nodes go away now and come back a moment later: a tool call meanwhile waits for them rather
  // than be refused.
  if (participationActive() && runtime == activeRuntime_) markNodes(NodeServiceMark::State::serving);
  std::vector<std::shared_ptr<NodeTask>> old;
  for (auto* field : {&nodeTask_, &claudeNodeTask_}) {
    if (*field) old.push_back(std::move(*field));
    field->reset();
  }
  for (const auto& task : old) cancel(task);
  std::weak_ptr<int> alive = alive_;
  whenEnded(old, [this, alive, runtime = std::move(runtime), registrations = std::move(registrations),
                  done = std::move(done)] {
    if (alive.expired()) return;
    // Nodes serve only the runtime that is still the active one: after a sign-out or a quit dropped
    // it, a restart that was waiting for the old nodes starts none.
    if (participationActive() && runtime == activeRuntime_) startProviderNodes(runtime, registrations);
    if (done) done();
  });
}

// MARK: - Registration monitor

void ApplicationShellController::startRegistrationMonitor(std::shared_ptr<ShellRuntime> runtime,
                                                          std::vector<StoredMCPRegistration> registrations) {
  if (registrationMonitorTask_) registrationMonitorTask_->cancelled = true;
  auto task = std::make_shared<MonitorTask>();
  task->runtime = std::move(runtime);
  for (const auto& registration : registrations) task->lastKeys.insert(registrationKey(registration));
  task->lastRegistrations = std::move(registrations);
  registrationMonitorTask_ = task;
  monitorWait(task);
}

void ApplicationShellController::monitorWait(const std::shared_ptr<MonitorTask>& task) {
  if (task->cancelled) return;
  std::weak_ptr<MonitorTask> weak = task;
  afterDelay(monitorInterval, [this, weak] {
    auto task = weak.lock();
    // A monitor cancelled during its wait ends there.
    if (task && !task->cancelled) monitorRead(task);
  });
}

void ApplicationShellController::monitorRead(const std::shared_ptr<MonitorTask>& task) {
  // The catalog is read under its lock, which another process may hold for as long as it likes: off
  // the main thread, so that the popover and a quit never wait for it. The next pass comes once this
  // read has returned.
  auto runtime = task->runtime;
  std::weak_ptr<MonitorTask> weak = task;
  inBackground<std::vector<StoredMCPRegistration>>(
      [runtime] { return runtime->localRegistrations(); },
      [this, weak](std::optional<std::vector<StoredMCPRegistration>> registrations, std::exception_ptr) {
        auto task = weak.lock();
        if (!task || task->cancelled) return;
        // A catalog that cannot be read this second says nothing about the registrations: restarting
        // everything with none would drop every node until the next good read.
        if (!registrations) return monitorWait(task);
        monitorPass(task, std::move(*registrations));
      });
}

void ApplicationShellController::monitorPass(const std::shared_ptr<MonitorTask>& task,
                                             std::vector<StoredMCPRegistration> registrations) {
  task->lastRegistrations = registrations;
  std::set<std::string> keys;
  for (const auto& registration : registrations) keys.insert(registrationKey(registration));
  if (keys == task->lastKeys) return monitorCount(task);
  // A registration made is served at once, also while a connect command waits for another join's
  // admission: the restart stops that wait, and the command asks the restarted node again, which
  // goes on with the same join.

  const auto earlierKeys = std::exchange(task->lastKeys, keys);
  projectProviderRegistrations(registrations);
  std::weak_ptr<MonitorTask> weak = task;
  restartProviderNodes(task->runtime, registrations, [this, weak, registrations, earlierKeys] {
    auto task = weak.lock();
    // A monitor cancelled meanwhile (a sign-out) must not put the registrations back.
    if (!task || task->cancelled) return;
    if (!registrations.empty()) {
      applyRegistrations(registrations, KeptRead{});
      // A change that happened while the person was elsewhere (a slow removal that ended, an AI that
      // joined) leaves them where they are, unless that screen no longer has anything to show.
      if (leavesScreenAfterRegistrationChange(popoverFlow_->screen(), earlierKeys, registrations)) {
        popoverFlow_->setScreen(ConversationFirstScreen::home());
      }
    } else {
      // The refresh of the earlier registrations would put their dizevus back: it stops here.
      cancelParticipantRefresh();
      state_ = emptyState(participationEnabled());
      // A screen of a dizevu that is gone gives way to the empty screen.
      if (leavesScreenAfterRegistrationChange(popoverFlow_->screen(), earlierKeys, registrations)) {
        popoverFlow_->setScreen(ConversationFirstScreen::home());
      }
      installPanel();
    }
    monitorCount(task);
  });
}

namespace {

// What the registration monitor's slower look finds, off the main thread.
struct MonitorFindings {
  std::optional<std::vector<PendingAdmission>> admissions;  // none when they could not be read
  std::optional<ParkedMessagesLook> parked;                 // none when the look failed
  std::vector<std::filesystem::path> setAside;
  // Joins of this device that wait no more: the roster moved on past their acceptance without them.
  std::vector<StoredMCPRegistration> overtaken;
  // Names that two or more local dizevus carry, with the ids of those dizevus, sorted.
  std::vector<std::pair<std::string, std::vector<std::string>>> sharedNames;
};

std::vector<std::pair<std::string, std::vector<std::string>>> sharedNames(
    const std::vector<StoredMCPRegistration>& registrations) {
  std::vector<std::pair<std::string, std::vector<std::string>>> names;
  for (const auto& registration : registrations) {
    auto found = std::find_if(names.begin(), names.end(), [&](const auto& name) {
      return CorvaneRaveded::UnicodeText::canonicallyEqual(name.first, registration.dizevuName);
    });
    if (found == names.end()) {
      names.push_back({registration.dizevuName, {}});
      found = std::prev(names.end());
    }
    auto& ids = found->second;
    if (std::find(ids.begin(), ids.end(), registration.dizevuID) == ids.end()) ids.push_back(registration.dizevuID);
  }
  std::erase_if(names, [](const auto& name) { return name.second.size() < 2; });
  for (auto& name : names) std::sort(name.second.begin(), name.second.end());
  return names;
}

}  // namespace

std::string ApplicationShellController::joinOvertakenText(const std::string& dizevuName) {
  return "Una IA de este dispositivo aceptó la invitación a «" + dizevuName +
         "», pero la lista de miembros del dizevu ha cambiado desde entonces sin incluirla, así que esa aprobación "
         "ya no puede llegar. Pide una invitación nueva y ejecuta su prompt.";
}

std::string ApplicationShellController::joinRecordSetAsideText(const std::filesystem::path& keptAs) {
  return "El registro de las IAs de este dispositivo que esperan aprobación estaba dañado y se ha apartado en " +
         keptAs.string() +
         ". Puedes seguir creando dizevus y uniéndote a invitaciones. Si una IA esperaba su aprobación, vuelve a "
         "ejecutar el prompt de su invitación cuando la aprueben.";
}

namespace {

// Where the AI is, and the prompt that connects it, as far as this device knows the dizevu's name.
std::string unconnectedAIPlace(const std::string& dizevuName) {
  return dizevuName.empty() ? "en un dizevu" : "en «" + dizevuName + "»";
}

std::string unconnectedAIPrompt(const std::string& dizevuName) {
  return "vuelve a ejecutar en su conversación el prompt de la invitación" +
         (dizevuName.empty() ? std::string() : " a «" + dizevuName + "»") + " con la que se unió.";
}

}  // namespace

std::string ApplicationShellController::unconnectedAIText(std::size_t messages,
                                                          const std::string& dizevuName) {
  return (messages == 1 ? std::string("Hay 1 mensaje") : "Hay " + std::to_string(messages) + " mensajes") +
         " para una IA de este dispositivo que está " + unconnectedAIPlace(dizevuName) +
         " pero no quedó conectada aquí. Para recibirlos, " + unconnectedAIPrompt(dizevuName);
}

std::string ApplicationShellController::parkingBoundText(const std::string& dizevuName) {
  using ZozoridOziza::EnvelopeInbox;
  return "Han llegado más mensajes de los que este dispositivo guarda para una IA suya que está " +
         unconnectedAIPlace(dizevuName) + " pero no quedó conectada aquí (como mucho " +
         std::to_string(EnvelopeInbox::parkedMessagesPerAI) + " mensajes o " +
         std::to_string(EnvelopeInbox::parkedBytesPerAI / (1024 * 1024)) +
         " MB de texto): los demás constan como no entregados para quien los envió. Para recibir "
         "los guardados, " +
         unconnectedAIPrompt(dizevuName);
}

std::string ApplicationShellController::sharedNameText(const std::string& dizevuName) {
  return "Este dispositivo está en dos dizevus llamados «" + dizevuName +
         "»: una IA suya entró en uno de ellos cuando ya tenía el otro. En la app verás los dos con el mismo nombre.";
}

void ApplicationShellController::tell(const std::string& key, const std::string& text, const std::string& logLine) {
  const auto [said, first] = told_.try_emplace(key, text);
  if (first) {
    if (deps_.log) deps_.log(logLine);
    popoverFlow_->setInlineError(text);
    if (deps_.notifyPerson) deps_.notifyPerson(text);
    return;
  }
  if (said->second == text) return;
  // Told already, and what it says has changed since (more messages wait): the line still on show is
  // brought up to date, with no second notification.
  if (deps_.log) deps_.log(logLine);
  if (popoverFlow_->inlineError() == said->second) popoverFlow_->setInlineError(text);
  said->second = text;
}

void ApplicationShellController::tellParkedMessages(const ParkedMessagesLook& look) {
  // Keys "unconnected:<dizevu id>:<AI id>" and "parking-bound:<dizevu id>:<AI id>".
  static constexpr std::string_view waitingKey = "unconnected:";
  static constexpr std::string_view boundKey = "parking-bound:";
  std::set<std::string> waiting;
  for (const auto& ai : look.waiting) {
    const std::string which = ai.dizevuID + ":" + ai.aiID;
    const std::string said = " dizevu_id=" + ai.dizevuID + " ai_id=" + ai.aiID;
    waiting.insert(which);
    tell(std::string(waitingKey) + which, unconnectedAIText(ai.messages, ai.dizevuName),
         "messages wait for a local AI not connected here" + said +
             " messages=" + std::to_string(ai.messages));
    if (ai.notDelivered > 0) {
      tell(std::string(boundKey) + which, parkingBoundText(ai.dizevuName),
           "messages for a local AI not connected here not delivered past the parking bound" + said +
               " not_delivered=" + std::to_string(ai.notDelivered));
    }
  }
  // An AI told of before and not found waiting now (connected since, or its messages settled) has
  // nothing waiting here any more; one whose dizevu this look could not judge is left as it was.
  std::vector<std::string> gone;
  for (const auto& [key, text] : told_) {
    if (!key.starts_with(waitingKey)) continue;
    const std::string which = key.substr(waitingKey.size());
    const std::string dizevuID = which.substr(0, which.find(':'));
    if (!waiting.contains(which) && !look.unjudgedDizevuIDs.contains(dizevuID)) gone.push_back(which);
  }
  for (const std::string& which : gone) {
    withdraw(std::string(waitingKey) + which);
    withdraw(std::string(boundKey) + which);
    if (deps_.log) {
      deps_.log("messages no longer wait for a local AI not connected here dizevu_id=" +
                which.substr(0, which.find(':')) + " ai_id=" + which.substr(which.find(':') + 1));
    }
  }
}

void ApplicationShellController::withdraw(const std::string& key) {
  const auto said = told_.find(key);
  if (said == told_.end()) return;
  if (popoverFlow_->inlineError() == said->second) popoverFlow_->setInlineError(std::nullopt);
  told_.erase(said);
}

void ApplicationShellController::monitorCount(const std::shared_ptr<MonitorTask>& task) {
  if (++task->counter < 3) return monitorWait(task);
  task->counter = 0;
  auto runtime = task->runtime;
  std::weak_ptr<MonitorTask> weak = task;
  inBackground<MonitorFindings>(
      [runtime] {
        MonitorFindings findings;
        // An AI whose inviter admitted it after its join stopped waiting is registered without
        // another run of the prompt; the next pass sees the new registration.
        try {
          runtime->lookAtKeptJoins(findings.overtaken);
        } catch (...) {
        }
        // Messages for AIs not connected here: settled when no roster lists the AI here, else kept
        // for it and told.
        try {
          findings.parked = runtime->lookAfterParkedMessages();
        } catch (...) {
        }
        findings.setAside = runtime->takeSetAsideJoinRecords();
        try {
          findings.sharedNames = sharedNames(runtime->localRegistrations());
        } catch (...) {
        }
        try {
          findings.admissions = runtime->pendingAdmissions();
        } catch (...) {
        }
        return findings;
      },
      [this, weak](std::optional<MonitorFindings> findings, std::exception_ptr) {
        auto task = weak.lock();
        if (!task || task->cancelled) return;
        if (findings) {
          for (const auto& keptAs : findings->setAside) {
            tell("set-aside:" + keptAs.string(), joinRecordSetAsideText(keptAs),
                 "damaged record of local AI joins set aside file=" + keptAs.string());
          }
          for (const auto& join : findings->overtaken) {
            tell("overtaken:" + join.aiID, joinOvertakenText(join.dizevuName),
                 "local AI join overtaken by a roster without it dizevu_id=" + join.dizevuID + " ai_id=" + join.aiID);
          }
          if (findings->parked) tellParkedMessages(*findings->parked);
          for (const auto& [name, ids] : findings->sharedNames) {
            std::string key = "shared-name:";
            for (const auto& id : ids) key += id + ",";
            tell(key, sharedNameText(name), "two local dizevus share a name dizevu_ids=" + key.substr(12));
          }
        }
        if (findings && findings->admissions && !findings->admissions->empty()) {
          popoverFlow_->setPendingApprovalDizevu(findings->admissions->front().dizevuName);
        } else {
          popoverFlow_->setPendingApprovalDizevu(std::nullopt);
        }
        monitorWait(task);
      });
}

}  // namespace RadedazAvu
