#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ZozoridOziza/ConversationFirstPopover.hpp"
#include "ZozoridOziza/DizevuLook.hpp"
#include "ZozoridOziza/ShellState.hpp"

namespace ZozoridOziza {

// The eleven callbacks through which the popover reaches the application shell. The shell supplies
// them each time it rebuilds the popover; an absent one does nothing. Dizevus are named by `name`
// for preparing and publishing, by `id` for muting and removal.
struct PopoverCallbacks {
  std::function<void(const std::string& dizevuName)> onPreparePrompt;
  std::function<void(const std::string& dizevuName)> onPublishApproval;
  std::function<void(const std::string& dizevuName)> onReconnect;
  std::function<void(const std::string& dizevuID, bool muted)> onMuteDizevu;
  std::function<void(const std::string& dizevuID, const std::string& aiID, const std::string& displayName)>
      onRemoveMember;
  std::function<void()> onSignOut;
  std::function<void()> onQuit;
  std::function<void(bool enabled)> onNotificationsChanged;
  std::function<void(bool enabled)> onLaunchAtLoginChanged;
  std::function<void(bool enabled)> onSoundsChanged;
  std::function<void()> onCopyDiagnostics;
};

// Everything the popover's screens decide — which screen shows, every text, which controls are there
// and which can be used — as plain values, so that the widgets only draw them and tests read them
// without a display. Fixed texts are the Spanish texts exactly as shown.
namespace PopoverScreens {

using Dizevu = ShellState::DizevuSummary;
using Participant = Dizevu::ParticipantSummary;

// ---- Shared rules ----

// The participants shown for a dizevu: the assistants of its people's devices in order; else its
// participant details; else one participant per participant name (that name as id and name, live as
// the dizevu, reconnectable, not removable).
std::vector<Participant> participants(const Dizevu& dizevu);
// Whether this device knows if the participant can receive now: it is live, or it is one of this
// device's own AIs (the ones it can reconnect). Another device's AI is neither: this device cannot
// see that AI's device, so it counts neither for nor against "Todo conectado", and shows no status.
bool livenessKnown(const Participant& participant);
// The upper-cased first characters of the first two space-separated words of a name; "" for none.
std::string initials(const std::string& name);
// The header's account initials from an e-mail address; "TU" when there are none.
std::string accountInitials(const std::string& email);
// True when there is at least one participant whose liveness is known and every such one is live.
bool allConnected(const ShellState& state);
// "Silenciado", "Todo conectado" or "Necesita atención".
std::string statusWord(const Dizevu& dizevu);
// "<count> IA · <status>" or "<count> IAs · <status>".
std::string subtitle(const Dizevu& dizevu);
// The first dizevu of that name, or none.
const Dizevu* findDizevu(const ShellState& state, const std::string& name);

// ---- Frame, header and routing ----

enum class Content { setupForm, empty, home, createDizevu, invitation, dizevu, attention, approval, account };
const char* caseName(Content content);

struct Margins {
  double left = 0;
  double right = 0;
  double top = 0;
  double bottom = 0;
  bool operator==(const Margins&) const = default;
};

struct Route {
  Content content;
  bool centred;           // the column's alignment: centred, else leading
  Margins margins;
  bool fillsArea;         // the empty screen takes all the space offered, its content centred
  bool operator==(const Route&) const = default;
};
// The set-up form while a set-up model is present, else the screen the model selects.
Route route(const ConversationFirstScreen& screen, const ShellState& state, bool setupPresent);

// The header's height and the scrolling area's height below it (at least 1).
constexpr double headerHeight = 64;
double scrollAreaHeight(const ConversationFirstPopoverViewport& viewport);

struct Header {
  std::string productName;  // "Corvane"
  // The dot and its word: what matters most of all the popover tells. "Reinicio necesario" beside
  // the warning dot once the application must be started again (the banner asks for it, and no new
  // assistant session reaches it until then), else "Todo conectado" beside the green dot.
  bool showsConnectionSummary;
  std::string connectionSummary;
  DizevuLook::Colour summaryDot;
  bool showsAccountButton;
  std::string accountInitials;
  std::string accountButtonLabel;  // "Abrir cuenta"
};
Header header(const ShellState& state, const ConversationFirstPopoverModel& model, bool setupPresent);

// ---- Empty and create-dizevu screens ----

// The warning above the empty and home screens once the application must be started again (its
// executable was installed again while it runs); none otherwise.
std::optional<std::string> restartNotice(const ConversationFirstPopoverModel& model);

struct EmptyScreen {
  std::string title;      // "Todo listo"
  std::string text;       // two lines
  std::string buttonTitle;
  std::optional<std::string> restartNotice;
  // What happened while no other screen was there to tell it (an AI of this device removed from
  // another device: the model's learnt notice) and the model's inline error, in red, until the person
  // moves on.
  std::optional<std::string> errorLine;
};
EmptyScreen emptyScreen(const ConversationFirstPopoverModel& model);

struct CreateDizevuScreen {
  std::string backTitle;
  std::string title;
  std::string text;
  std::string fieldLabel;
  std::string placeholder;
  std::string draft;
  std::optional<std::string> errorLine;
  std::string submitTitle;
  bool submitEnabled;
};
CreateDizevuScreen createDizevuScreen(const ConversationFirstPopoverModel& model);

// ---- Invitation screen ----

struct InvitationScreen {
  std::string backTitle;  // the dizevu name; "Tus dizevus" while the state does not show it
  // Where the back row goes: the dizevu it names, once the state shows it; home until then.
  ConversationFirstScreen backDestination;
  std::string title;
  std::string instruction;
  std::string prompt;
  std::string copyTitle;   // "Copiar" / "Copiado"
  std::string copySymbol;  // "doc.on.doc" / "checkmark"
  std::string privacyLine;
  std::string waitingLine;  // what the person waits for: a connection, or their own approval
  // An AI asked to join this dizevu and waits for this person: the request is reviewed from here.
  bool showsApproval;
  std::string approvalTitle;  // "Revisar solicitud"
};
InvitationScreen invitationScreen(const ConversationFirstScreen& screen, const ConversationFirstPopoverModel& model,
                                  const ShellState& state);

// ---- Home screen ----

struct HomeParticipantRow {
  std::string id;
  std::string initials;
  std::string name;
  bool live;
  bool showsStatus;        // the dot and the status word; not for another device's AI
  DizevuLook::Colour dot;  // good or warningDot
  std::string status;      // "Disponible" / "Reconectar"
};
struct HomeCard {
  std::string name;
  std::string subtitle;
  std::vector<HomeParticipantRow> participants;
};
struct HomeScreen {
  std::string title;      // "Tus dizevus"
  std::string newTitle;   // "Nuevo"
  bool showsBanner;
  std::string bannerText;
  std::vector<HomeCard> cards;
  std::string footer;
  std::optional<std::string> restartNotice;
  std::optional<std::string> errorLine;  // as on the empty screen
};
HomeScreen homeScreen(const ShellState& state, const ConversationFirstPopoverModel& model);

// ---- Single dizevu screen ----

struct DizevuParticipantRow {
  std::string id;
  std::string initials;
  std::string name;
  bool live;
  bool showsStatus;         // the dot and the status line; not for another device's AI
  DizevuLook::Colour dot;
  std::string status;       // "Disponible ahora" / "Necesita atención"
  bool showsReconnect;      // "Reconectar"
  bool showsMenu;           // "Eliminar del dizevu"
  std::string menuLabel;    // "Opciones de <name>"
  // Its removal is under way: the status says so ("Eliminando del dizevu…", or "En espera…" while
  // an earlier removal of the dizevu goes to the relay) and its menu waits, disabled.
  bool removing;
  // Its removal failed and the person has not seen it yet: the status says "No se ha podido
  // eliminar", beside the warning dot, and `removalFailure` says why, in the row: two failures of
  // one screen each keep their own reason with their own AI.
  bool removalFailed = false;
  std::optional<std::string> removalFailure;
};
struct DizevuScreen {
  std::string backTitle;  // "Tus dizevus"
  std::string name;
  std::string subtitle;   // "Buzón privado · N IAs", the plural for every count
  bool showsMenu;
  std::string menuLabel;  // "Opciones de <name>"
  std::string muteItemTitle;   // "Silenciar dizevu" / "Activar avisos"
  std::string muteItemSymbol;  // "bell.slash" / "bell"
  bool muteTarget;             // the value handed to onMuteDizevu
  std::string sectionLabel;    // "IAs conectadas", shown upper-cased
  std::vector<DizevuParticipantRow> rows;
  bool showsReview;            // "Revisar incorporación pendiente" instead of the add button
  std::string reviewTitle;
  std::string addTitle;        // "Añadir IA" / "Preparando…"
  bool addEnabled;
  bool showsProgress;
  // The screen's own line (the failures of its AIs' removals stand in their rows).
  std::optional<std::string> errorLine;
  std::string removeItemTitle;  // "Eliminar del dizevu"
  std::string reconnectTitle;   // "Reconectar", on the rows that show it
  // The learnt notice (an AI of this device removed from a dizevu by another device), in red below
  // the screen's own line, until the person moves on.
  std::optional<std::string> notice;
};
DizevuScreen dizevuScreen(const std::string& name, const Dizevu* dizevu, const ConversationFirstPopoverModel& model);

// ---- Attention and approval screens ----

struct AttentionScreen {
  std::string backTitle;  // the dizevu name
  // Whether an AI of the dizevu that this device can see cannot receive now. Once every one can
  // again (or the dizevu is gone), the screen says that, and offers no reconnection.
  bool needsAttention;
  std::string title;
  std::string noticeTitle;
  std::string noticeText;
  std::string text;
  std::string buttonTitle;  // "Crear prompt de reconexión" / "Preparando…"
  bool buttonEnabled;
  bool showsProgress;
  // A reconnection prompt is the main action only where it can bring the AI back: a logged-out
  // tool must be logged in first, and the reason is what the person reads.
  bool buttonIsMainAction;
  std::string laterTitle;
  std::optional<std::string> errorLine;
  // What the person must do first, when the dizevu's AIs that cannot receive say it (their
  // assistant's tool is logged out): each such line once, in row order, one a line.
  std::optional<std::string> reason;
};
// With the dizevu of that name, when there is one, for the reason of its AIs that cannot receive.
AttentionScreen attentionScreen(const std::string& name, const ConversationFirstPopoverModel& model,
                                const Dizevu* dizevu = nullptr);

struct ApprovalScreen {
  std::string backTitle;  // "Solicitud"
  std::string aiTile;     // "IA"
  std::string title;
  std::string text;       // "Se añadirá a «name» y podrá comunicarse con las otras IAs del dizevu."
  std::string laterTitle;
  std::string acceptTitle;
  bool acceptEnabled;
  std::optional<std::string> errorLine;
};
ApprovalScreen approvalScreen(const std::string& name, const ConversationFirstPopoverModel& model);

// ---- Account screen ----

struct PreferenceRow {
  enum class Preference { notifications, sounds, launchAtLogin } preference;
  std::string symbol;
  std::string title;
  std::string subtitle;
  bool value;
};
struct AccountScreen {
  std::string backTitle;   // "Cuenta"
  std::string title;       // "Tu cuenta"
  std::string emailLine;
  std::string preferencesLabel;
  std::vector<PreferenceRow> preferences;
  std::optional<std::string> preferenceError;
  std::string deviceLabel;
  std::string deviceName;
  std::string deviceSubtitle;
  std::string supportLabel;
  std::string supportTitle;
  std::string supportSubtitle;
  std::string supportSymbol;
  bool supportSymbolGood;  // good colour, else secondary
  std::string signOutTitle;  // "Cerrar sesión" / "Cerrando sesión…"
  bool canSignOut;           // false while a sign-out is under way
  std::string quitTitle;
  std::string footer;
};
AccountScreen accountScreen(const ShellState& state, const ConversationFirstPopoverModel& model);

// ---- Actions: what each control does when pressed ----

class Actions {
 public:
  Actions(ConversationFirstPopoverModel& model, const PopoverCallbacks& callbacks)
      : model_(model), callbacks_(callbacks) {}

  // A back row: clears the error, then shows the destination.
  void back(const ConversationFirstScreen& destination);
  void openAccount();
  void beginFirstDizevu();
  // The create-dizevu form's submit: refuses a name that is empty after trimming, else starts the
  // preparation with the trimmed name (the draft keeps what was typed).
  void submitCreateDizevu();
  void copyPrompt(const std::string& prompt);
  void openDizevu(const std::string& name);
  void openPendingApproval();
  void reviewPendingApproval(const std::string& name);
  void addAI(const std::string& name);
  void reconnect(const std::string& dizevuName);
  void toggleMute(const Dizevu& dizevu);
  void removeMember(const Dizevu& dizevu, const Participant& participant);
  void createReconnectionPrompt(const std::string& name);
  void notNow();
  void acceptApproval(const std::string& name);
  // A preference switch: the model first, then the callback with the same value.
  void setPreference(PreferenceRow::Preference preference, bool value);
  void copyDiagnostics();
  void signOut();
  void quit();

 private:
  ConversationFirstPopoverModel& model_;
  PopoverCallbacks callbacks_;
};

}  // namespace PopoverScreens

}  // namespace ZozoridOziza
