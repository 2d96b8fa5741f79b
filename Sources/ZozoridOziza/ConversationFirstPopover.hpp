#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZozoridOziza/Observation.hpp"

namespace ZozoridOziza {

// Which screen the popover shows. The dizevu, attention and approval screens carry the dizevu's
// name, not its id: the screens look the dizevu up by name.
struct ConversationFirstScreen {
  enum class Case { invitation, dizevu, attention, approval, home, createDizevu, account };

  static ConversationFirstScreen invitation(std::string dizevuName, std::string prompt) {
    return {Case::invitation, std::move(dizevuName), std::move(prompt)};
  }
  static ConversationFirstScreen dizevu(std::string name) { return {Case::dizevu, std::move(name), {}}; }
  static ConversationFirstScreen attention(std::string name) { return {Case::attention, std::move(name), {}}; }
  static ConversationFirstScreen approval(std::string name) { return {Case::approval, std::move(name), {}}; }
  static ConversationFirstScreen home() { return {Case::home, {}, {}}; }
  static ConversationFirstScreen createDizevu() { return {Case::createDizevu, {}, {}}; }
  static ConversationFirstScreen account() { return {Case::account, {}, {}}; }

  Case kind = Case::home;
  std::string dizevuName;  // invitation, dizevu, attention, approval
  std::string prompt;      // invitation

  // Same case and equal payload texts (canonical equivalence).
  bool operator==(const ConversationFirstScreen& other) const;
};

// "invitation", "dizevu", … for logs and manifests.
const char* caseName(ConversationFirstScreen::Case screen);

// A rectangle in screen coordinates with the origin at the lower left and y growing upwards.
struct ScreenRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double minY() const { return y; }
  bool operator==(const ScreenRect&) const = default;
};

// The size of the popover's content in points (logical pixels).
struct ConversationFirstPopoverViewport {
  double width = 486;
  double height = 480;

  static constexpr ConversationFirstPopoverViewport standard() { return {486, 480}; }

  // The standard size clamped to the screen below the tray icon: the width to the visible frame less
  // 24, the height to the distance from the icon's bottom edge down to the bottom of the visible
  // frame less 18; each at least 1 (also for a value that is not a number) and at most standard.
  // Larger text (a type scale above 1) takes more of the screen's height: at most the standard
  // height times the scale, so that the home screen's list and the taller screens show as much of
  // themselves as the screen has room for, rather than one dizevu at a time.
  static ConversationFirstPopoverViewport fitted(const ScreenRect& visibleFrame, const ScreenRect& anchorFrame,
                                                 double typeScale = 1.0);

  bool operator==(const ConversationFirstPopoverViewport&) const = default;
};

// An AI of a dizevu that is being removed, or whose removal failed.
struct AIRemoval {
  std::string dizevuID;
  std::string aiID;
  bool operator==(const AIRemoval&) const = default;
};

// A removal that failed, kept with its AI until the person has seen it on that dizevu's screen.
struct RemovalFailure {
  AIRemoval removal;
  // The name of the dizevu when it failed: the screen that shows the failure is named by it.
  std::string dizevuName;
  std::string message;
  bool operator==(const RemovalFailure&) const = default;
};

// The general pasteboard as the popover uses it: the Qt clipboard in the application
// (Views::QtPasteboard), an in-memory twin in tests.
class PasteboardWriting {
 public:
  virtual ~PasteboardWriting() = default;
  virtual void clearContents() = 0;
  virtual void setString(const std::string& text) = 0;
};

class MemoryPasteboard final : public PasteboardWriting {
 public:
  void clearContents() override { text_.reset(); }
  void setString(const std::string& text) override { text_ = text; }
  const std::optional<std::string>& text() const { return text_; }

 private:
  std::optional<std::string> text_;
};

// All of the popover's own presentation state, observable. The application shell creates one at start
// and keeps it for the life of the process; every rebuilt popover view observes it, the screens write
// to it on clicks and the shell writes to it from its actions. It never holds the dizevus: those are in
// the ShellState the shell hands to the view beside it. Main thread only.
class ConversationFirstPopoverModel {
 public:
  // Without a pasteboard, `copy` only marks the prompt as copied.
  explicit ConversationFirstPopoverModel(std::shared_ptr<PasteboardWriting> pasteboard = nullptr);

  // Every assignment below notifies the observers after the value is stored.
  [[nodiscard]] Observation observe(std::function<void()> onChange) { return observers_.add(std::move(onChange)); }

  const ConversationFirstScreen& screen() const { return screen_; }
  // Another screen also takes the inline error away: a failure line belongs to the screen it was said
  // on, and is not read later as news about another one. Leaving a screen that shows the learnt
  // notice takes the notice away too: it has been shown; so does leaving a dizevu's screen for the
  // failed removals of its AIs.
  void setScreen(ConversationFirstScreen screen);
  const std::string& dizevuDraft() const { return dizevuDraft_; }
  // The create form's lines are all withdrawn by one rule: a line stands while what it says still
  // holds. A refusal of the name typed (`refuseName`) stays while the name typed earns it, the same
  // name or another that the form refuses with the same words; a line of the press's outcome (the
  // relay's failure) stays while the person types. Closing the popover withdraws any
  // (`withdrawFormLine`).
  void setDizevuDraft(std::string draft);
  // Shows `line` as the refusal of the dizevu name `name` (trimmed), and ends any preparation.
  void refuseName(std::string line, std::string name);
  // What the create form says when it is submitted without a name.
  static constexpr const char* emptyNameRefusal = "Escribe un nombre para continuar.";
  // A dizevu's name is what its prompt's command and the relay take: at most 80 characters, none of
  // them a control character. A longer one made a prompt that could never connect anything.
  static constexpr std::size_t longestDizevuName = 80;
  static constexpr const char* longNameRefusal = "Ese nombre es demasiado largo: usa 80 caracteres como máximo.";
  static constexpr const char* controlNameRefusal =
      "Ese nombre lleva caracteres que no se pueden usar (como tabuladores): escríbelo sin ellos.";
  // What the create form refuses of a name as typed, before anything goes anywhere: none, an empty
  // name, one too long or one with a control character.
  static std::optional<std::string> refusalOfName(const std::string& draft);
  // The popover closed: the create form's line has been read, and the form opened again starts
  // without it. A line said while it is closed waits for its opening.
  void withdrawFormLine();
  bool isPreparing() const { return isPreparing_; }
  void setIsPreparing(bool preparing);
  const std::optional<std::string>& inlineError() const { return inlineError_; }
  void setInlineError(std::optional<std::string> error);
  // What this device learnt while the person was looking elsewhere (an AI of this device removed
  // from another device), one line each, in the order learnt. Unlike the inline error it is not a
  // screen's own: it waits, across the screens that do not show it ("Tu cuenta", a form), until the
  // home screen (or the empty one) or a dizevu's screen shows it, and goes when the person moves on
  // from the screen that showed it.
  const std::optional<std::string>& learntNotice() const { return learntNotice_; }
  // Adds the line, unless the notice already holds it.
  void addLearntNotice(const std::string& line);
  // Nothing learnt is left to tell (the account signed out).
  void forgetLearntNotice();
  // Whether a screen of this case shows the learnt notice.
  static bool showsLearntNotice(ConversationFirstScreen::Case screen);
  bool copied() const { return copied_; }
  void setCopied(bool copied);
  bool notificationsEnabled() const { return notificationsEnabled_; }
  void setNotificationsEnabled(bool enabled);
  bool launchAtLoginEnabled() const { return launchAtLoginEnabled_; }
  void setLaunchAtLoginEnabled(bool enabled);
  bool soundsEnabled() const { return soundsEnabled_; }
  void setSoundsEnabled(bool enabled);
  const std::optional<std::string>& preferenceError() const { return preferenceError_; }
  void setPreferenceError(std::optional<std::string> error);
  const std::string& accountEmail() const { return accountEmail_; }
  void setAccountEmail(std::string email);
  // From "Cerrar sesión" until the device's files are gone and the set-up form opens: the button
  // says so and takes no second press.
  bool signingOut() const { return signingOut_; }
  void setSigningOut(bool signingOut);
  // Setting a different pending approval (or none) also ends an approval publication in flight: the
  // shell clears it when the publication succeeded.
  const std::optional<std::string>& pendingApprovalDizevu() const { return pendingApprovalDizevu_; }
  void setPendingApprovalDizevu(std::optional<std::string> name);
  bool diagnosticsCopied() const { return diagnosticsCopied_; }
  void setDiagnosticsCopied(bool copied);
  const ConversationFirstPopoverViewport& viewport() const { return viewport_; }
  void setViewport(ConversationFirstPopoverViewport viewport);
  // Set once this application's executable was installed again while it runs: the screens then ask
  // the person to start it again.
  bool restartNeeded() const { return restartNeeded_; }
  void setRestartNeeded(bool needed);

  // The name of the dizevu whose admission the approval screen's "Aceptar" is publishing, from the
  // press until the shell reports a failure (`fail`) or changes the pending approval. While it is
  // set, "Aceptar" is disabled, so one admission is not published twice at once.
  const std::optional<std::string>& approvalInFlight() const { return approvalInFlight_; }
  void setApprovalInFlight(std::optional<std::string> name);

  // The AIs whose removals are under way, each from its confirmation until it ends, in the order
  // confirmed. The relay holds one roster change of a dizevu at a time: of the removals of one
  // dizevu the first goes to the relay and the later ones wait for it. None is the busy state of the
  // screen's actions: "Añadir IA" goes on meanwhile.
  const std::vector<AIRemoval>& removalsInFlight() const { return removalsInFlight_; }
  // Whether the AI's removal is under way (going to the relay or waiting).
  bool removing(const AIRemoval& removal) const;
  // Whether the AI's removal waits for an earlier removal of the same dizevu.
  bool removalWaits(const AIRemoval& removal) const;
  // Adds the AI's removal after the others; one already under way stays where it is.
  void beginRemoval(AIRemoval removal);
  // Ends that AI's removal (the others go on).
  void endRemoval(const AIRemoval& removal);
  // The removals that failed and that the person has not seen yet, in the order they failed, one per
  // AI. A failure is not the screen's own line: it waits, whatever screens the person goes through,
  // for the screen of its dizevu (named `dizevuName`), which shows it on the AI's row, and goes when
  // the person leaves that screen, or when the AI's removal is asked for again.
  const std::vector<RemovalFailure>& removalFailures() const { return removalFailures_; }
  // What the AI's removal failed with, while it waits to be seen.
  std::optional<std::string> removalFailure(const AIRemoval& removal) const;
  // Ends that AI's removal and keeps the message as its failure; the screen stays, the other
  // removals go on.
  void failRemoval(AIRemoval removal, std::string dizevuName, std::string message);

  // Empties the draft and the error, then opens the create-dizevu form.
  void beginFirstDizevu();
  // Ends the busy state, empties the error, marks the prompt uncopied and opens the invitation screen.
  void showInvitation(std::string dizevuName, std::string prompt);
  // Ends the busy state (and an approval in flight) and shows the message; the screen stays. A
  // removal in flight goes on: it ends with `failRemoval` or by itself.
  void fail(std::string message);
  // Replaces the pasteboard's contents with the text and marks the prompt as copied.
  void copy(const std::string& text);

 private:
  template <class T>
  void assign(T& field, T value);

  std::shared_ptr<PasteboardWriting> pasteboard_;
  ObserverList observers_;

  ConversationFirstScreen screen_ = ConversationFirstScreen::home();
  std::string dizevuDraft_;
  // The name the inline error refuses, where it refuses one.
  std::optional<std::string> refusedName_;
  bool isPreparing_ = false;
  std::optional<std::string> inlineError_;
  bool copied_ = false;
  bool notificationsEnabled_ = true;
  bool launchAtLoginEnabled_ = true;
  bool soundsEnabled_ = true;
  std::optional<std::string> preferenceError_;
  std::string accountEmail_;
  bool signingOut_ = false;
  std::optional<std::string> pendingApprovalDizevu_;
  bool diagnosticsCopied_ = false;
  ConversationFirstPopoverViewport viewport_ = ConversationFirstPopoverViewport::standard();
  std::optional<std::string> approvalInFlight_;
  bool restartNeeded_ = false;
  std::vector<AIRemoval> removalsInFlight_;
  std::vector<RemovalFailure> removalFailures_;
  std::optional<std::string> learntNotice_;
};

}  // namespace ZozoridOziza
