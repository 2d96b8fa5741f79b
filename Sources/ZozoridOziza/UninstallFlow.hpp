#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ZozoridOziza/FlowSeams.hpp"

namespace ZozoridOziza {

// The two ways off this Mac: the complete uninstall, which finishes only after the person's dizevus
// are handed over, and the emergency removal, which skips those checks and says what that gives up.
struct UninstallPath {
  enum class Kind { coordinated, emergency };
  Kind kind = Kind::coordinated;
  CustodyReport report;

  bool operator==(const UninstallPath&) const = default;

  static UninstallPath coordinated(CustodyReport report) { return {Kind::coordinated, std::move(report)}; }
  static UninstallPath emergency(CustodyReport report) { return {Kind::emergency, std::move(report)}; }
};

// What the confirmation screen says.
struct UninstallConfirmation {
  std::string title;
  std::vector<std::string> goes;
  std::vector<std::string> kept;
  std::optional<std::string> freezeWarning;
  std::vector<std::string> degradations;  // empty on the complete uninstall
  std::string confirmTitle;               // the destructive button
  std::string cancelTitle;                // the safe button
  bool isEmergency = false;

  bool operator==(const UninstallConfirmation&) const = default;
};

namespace UninstallContent {
UninstallConfirmation confirmation(const UninstallPath& path);
// Nothing when this Mac holds the last admin key of no dizevu.
std::optional<std::string> freezeWarning(const CustodyReport& report);
}  // namespace UninstallContent

struct UninstallScreen {
  struct Confirming {
    UninstallConfirmation confirmation;
    bool operator==(const Confirming&) const = default;
  };
  struct WaitingForDizevuApproval {
    bool operator==(const WaitingForDizevuApproval&) const = default;
  };
  struct Removing {
    bool operator==(const Removing&) const = default;
  };
  struct Declined {
    bool operator==(const Declined&) const = default;
  };
  struct Done {
    bool operator==(const Done&) const = default;
  };
  enum class Kind { confirming, waitingForDizevuApproval, removing, declined, done };

  std::variant<Confirming, WaitingForDizevuApproval, Removing, Declined, Done> value;

  bool operator==(const UninstallScreen&) const = default;

  static UninstallScreen confirming(UninstallConfirmation confirmation) { return {Confirming{std::move(confirmation)}}; }
  static UninstallScreen waitingForDizevuApproval() { return {WaitingForDizevuApproval{}}; }
  static UninstallScreen removing() { return {Removing{}}; }
  static UninstallScreen declined() { return {Declined{}}; }
  static UninstallScreen done() { return {Done{}}; }

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // The confirmation shown, on the confirming screen only.
  const UninstallConfirmation* confirmation() const;

  std::string title() const;
  std::string statusLine() const;
  // The spoken summary of the whole screen.
  std::string accessibilityLabel() const;
};

// What the uninstall window draws of a screen besides its heading.
namespace UninstallViewContent {
// One titled list: "What this gives up", "This removes" or "This keeps".
struct Inventory {
  std::string header;
  std::vector<std::string> lines;
  bool operator==(const Inventory&) const = default;
  // The one label assistive technology reads for the list: "This keeps: a, b, c".
  std::string accessibilityLabel() const;
};
// The two answers a screen offers; the safe one also answers Return.
struct ButtonPair {
  std::string safeTitle;
  bool safeIsPrimary = false;  // primary on the waiting screen, quiet on the confirmation
  std::string destructiveTitle;
  bool operator==(const ButtonPair&) const = default;
};
struct Body {
  std::optional<std::string> callout;  // the freeze warning, on the complete path only
  std::vector<Inventory> inventories;
  std::optional<ButtonPair> buttons;
  bool operator==(const Body&) const = default;
};
Body body(const UninstallScreen& screen);
}  // namespace UninstallViewContent

struct UninstallEvent {
  enum class Kind { degrade, approve, decline, blocked, tryAgain, succeed };
  Kind kind = Kind::approve;
  std::optional<CustodyReport> report;  // degrade only: a fresh custody report

  bool operator==(const UninstallEvent&) const = default;

  static UninstallEvent degrade(CustodyReport report) { return {Kind::degrade, std::move(report)}; }
  static UninstallEvent approve() { return {Kind::approve, std::nullopt}; }
  static UninstallEvent decline() { return {Kind::decline, std::nullopt}; }
  static UninstallEvent blocked() { return {Kind::blocked, std::nullopt}; }
  static UninstallEvent tryAgain() { return {Kind::tryAgain, std::nullopt}; }
  static UninstallEvent succeed() { return {Kind::succeed, std::nullopt}; }
};

// The uninstall state machine. The removal itself and the hand-over of dizevus belong to the owner,
// which reports their outcome as events.
struct UninstallMachine {
  struct Transition {
    UninstallScreen::Kind from;
    UninstallEvent::Kind event;
    UninstallScreen::Kind to;
    bool operator==(const Transition&) const = default;
  };
  // Every accepted pair; every other pair is refused.
  static std::span<const Transition> transitions();

  UninstallScreen screen;

  explicit UninstallMachine(const UninstallPath& path);

  bool operator==(const UninstallMachine&) const = default;

  // True when the event fits the current screen, after moving on; false with nothing changed.
  bool apply(const UninstallEvent& event);
};

// Which dizevus depend on this Mac's admin key. Blocks until it has its answer; throws its own
// error. Supplied by the owner of the flow.
class CustodyProviding {
 public:
  virtual ~CustodyProviding() = default;
  virtual CustodyReport custodyReport() = 0;
};

class UninstallRunner {
 public:
  explicit UninstallRunner(std::shared_ptr<CustodyProviding> custody);

  // One custody report, then the machine on the confirmation of the chosen path. The provider's
  // error passes through unchanged. Blocks while the provider works: run it off the main thread.
  UninstallMachine begin(bool emergency) const;

 private:
  std::shared_ptr<CustodyProviding> custody_;
};

}  // namespace ZozoridOziza
