/*
 * Holds the state a popover shows and notifies its observers when it changes. Simple setters go
 * through assign, which stores and then notifies; steps that touch several fields often reset some
 * directly, to save a notification. The fields are linked: leaving a screen clears the error,
 * notice and removal failures it showed, and a new error forgets the refused name. The order of
 * calls inside the compound methods therefore matters.
 */
#include "ZozoridOziza/ConversationFirstPopover.hpp"

#include <algorithm>
#include <cmath>

#include "CorvaneRaveded/UnicodeText.hpp"
#include "ZozoridOziza/PopoverText.hpp"
#include "ZozoridOziza/TextMatching.hpp"

namespace ZozoridOziza {

namespace {

using TextMatching::sameText;

// At least 1 (a value that is not a number counts as below), then at most `upper`.
double clamp(double value, double upper) {
  // Comparisons with NaN are false, so `value < 1` alone would let it through.
  if (std::isnan(value) || value < 1) value = 1;
  return std::min(value, upper);
}

}  // namespace

// Names and prompts are compared with sameText, and setScreen relies on the result to tell a real
// change of screen from a repeat.
bool ConversationFirstScreen::operator==(const ConversationFirstScreen& other) const {
  return kind == other.kind && sameText(dizevuName, other.dizevuName) && sameText(prompt, other.prompt);
}

const char* caseName(ConversationFirstScreen::Case screen) {
  switch (screen) {
    case ConversationFirstScreen::Case::invitation: return "invitation";
    case ConversationFirstScreen::Case::dizevu: return "dizevu";
    case ConversationFirstScreen::Case::attention: return "attention";
    case ConversationFirstScreen::Case::approval: return "approval";
    case ConversationFirstScreen::Case::home: return "home";
    case ConversationFirstScreen::Case::createDizevu: return "createDizevu";
    case ConversationFirstScreen::Case::account: return "account";
  }
  return "home";
}

// Leaves 24 of the visible width free, and 18 of the height between the bottom of the visible
// frame and the anchor's minY. With a visible minY of 0 and an anchor minY of 500 the height is
// 482, if the cap allows it. A type scale of 1.5 raises the height cap by half but not the
// width's; a scale of 1 or less, NaN or infinity counts as 1.
ConversationFirstPopoverViewport ConversationFirstPopoverViewport::fitted(const ScreenRect& visibleFrame,
                                                                          const ScreenRect& anchorFrame,
                                                                          double typeScale) {
  const auto standardSize = standard();
  const double tallest = standardSize.height * (typeScale > 1 && std::isfinite(typeScale) ? typeScale : 1.0);
  return {clamp(visibleFrame.width - 24, standardSize.width),
          clamp(anchorFrame.minY() - visibleFrame.minY() - 18, tallest)};
}

ConversationFirstPopoverModel::ConversationFirstPopoverModel(std::shared_ptr<PasteboardWriting> pasteboard)
    : pasteboard_(std::move(pasteboard)) {}

// Stores before notifying, so observers read the new value. It does not compare: setting an equal
// value notifies as well.
template <class T>
void ConversationFirstPopoverModel::assign(T& field, T value) {
  field = std::move(value);
  observers_.notify();
}

// The clean-up looks at the screen being left, so it must run before screen_ is replaced. Setting
// an equal screen clears nothing. A notice goes when home or a dizevu is left, even for the other
// of the two, but survives leaving a screen that never showed it.
void ConversationFirstPopoverModel::setScreen(ConversationFirstScreen screen) {
  if (!(screen == screen_)) {
    if (inlineError_) setInlineError(std::nullopt);
    if (learntNotice_ && showsLearntNotice(screen_.kind)) learntNotice_.reset();
    // The failures this dizevu's screen showed have been seen.
    if (screen_.kind == ConversationFirstScreen::Case::dizevu) {
      std::erase_if(removalFailures_,
                    [&](const RemovalFailure& failure) { return sameText(failure.dizevuName, screen_.dizevuName); });
    }
  }
  assign(screen_, std::move(screen));
}

bool ConversationFirstPopoverModel::showsLearntNotice(ConversationFirstScreen::Case screen) {
  return screen == ConversationFirstScreen::Case::home || screen == ConversationFirstScreen::Case::dizevu;
}

void ConversationFirstPopoverModel::forgetLearntNotice() {
  if (learntNotice_) assign(learntNotice_, std::optional<std::string>());
}

// Notices pile up one per line without repeats: "A\nB" given "B" stays as it is and notifies
// nobody, while "C" makes it "A\nB\nC".
void ConversationFirstPopoverModel::addLearntNotice(const std::string& line) {
  if (learntNotice_) {
    for (const auto& held : PopoverText::split(*learntNotice_, "\n")) {
      if (held == line) return;
    }
    learntNotice_ = *learntNotice_ + "\n" + line;
  } else {
    learntNotice_ = line;
  }
  observers_.notify();
}
// An error tied to a refused name stays while the draft would still earn it: a name that is too
// long keeps its line until it is short enough, and spaces typed after an empty name change
// nothing. An error without a refused name is not lifted by typing.
void ConversationFirstPopoverModel::setDizevuDraft(std::string draft) {
  if (inlineError_ && refusedName_) {
    const std::string name = CorvaneRaveded::UnicodeText::trimWhitespaceAndNewlines(draft);
    if (name != *refusedName_ && refusalOfName(name) != inlineError_) {
      inlineError_.reset();
      refusedName_.reset();
    }
  }
  dizevuDraft_ = std::move(draft);
  observers_.notify();
}

void ConversationFirstPopoverModel::refuseName(std::string line, std::string name) {
  if (approvalInFlight_) approvalInFlight_.reset();
  setIsPreparing(false);
  setInlineError(std::move(line));
  // Must come after setInlineError, which forgets the refused name.
  refusedName_ = CorvaneRaveded::UnicodeText::trimWhitespaceAndNewlines(name);
}

// Checks the trimmed name, so a newline at its end is not refused as a control character. Length
// counts Unicode scalars, not bytes; a name whose scalars cannot be counted gets the line for a
// long one.
std::optional<std::string> ConversationFirstPopoverModel::refusalOfName(const std::string& draft) {
  const std::string name = CorvaneRaveded::UnicodeText::trimWhitespaceAndNewlines(draft);
  if (name.empty()) return emptyNameRefusal;
  const auto scalars = CorvaneRaveded::UnicodeText::scalarCount(name);
  if (!scalars || *scalars > longestDizevuName) return longNameRefusal;
  // Every byte of a control scalar below U+0080 stands for itself in UTF-8.
  if (std::any_of(name.begin(), name.end(), [](unsigned char byte) { return byte < 0x20 || byte == 0x7F; })) {
    return controlNameRefusal;
  }
  return std::nullopt;
}

void ConversationFirstPopoverModel::withdrawFormLine() {
  if (screen_.kind == ConversationFirstScreen::Case::createDizevu && inlineError_) setInlineError(std::nullopt);
}
void ConversationFirstPopoverModel::setIsPreparing(bool preparing) { assign(isPreparing_, preparing); }
void ConversationFirstPopoverModel::setSigningOut(bool signingOut) { assign(signingOut_, signingOut); }
// Unties the error from any refused name; refuseName ties it again afterwards.
void ConversationFirstPopoverModel::setInlineError(std::optional<std::string> error) {
  refusedName_.reset();
  assign(inlineError_, std::move(error));
}

std::optional<std::string> ConversationFirstPopoverModel::removalFailure(const AIRemoval& removal) const {
  for (const auto& failure : removalFailures_) {
    if (failure.removal == removal) return failure.message;
  }
  return std::nullopt;
}
bool ConversationFirstPopoverModel::removing(const AIRemoval& removal) const {
  return std::find(removalsInFlight_.begin(), removalsInFlight_.end(), removal) != removalsInFlight_.end();
}

// Removals in one dizevu take turns in the order they began. With A and B begun in one dizevu and
// C in another, only B waits. The search stops at the removal itself, so later ones do not hold it
// back.
bool ConversationFirstPopoverModel::removalWaits(const AIRemoval& removal) const {
  if (!removing(removal)) return false;
  for (const auto& earlier : removalsInFlight_) {
    if (earlier == removal) return false;
    if (earlier.dizevuID == removal.dizevuID) return true;
  }
  return false;
}

void ConversationFirstPopoverModel::beginRemoval(AIRemoval removal) {
  // A second request keeps the first one's place in the order.
  if (removing(removal)) return;
  // Asked for again: its earlier failure is no longer the news.
  std::erase_if(removalFailures_, [&](const RemovalFailure& failure) { return failure.removal == removal; });
  removalsInFlight_.push_back(std::move(removal));
  observers_.notify();
}

void ConversationFirstPopoverModel::endRemoval(const AIRemoval& removal) {
  if (std::erase(removalsInFlight_, removal) > 0) observers_.notify();
}
void ConversationFirstPopoverModel::setCopied(bool copied) { assign(copied_, copied); }
void ConversationFirstPopoverModel::setNotificationsEnabled(bool enabled) { assign(notificationsEnabled_, enabled); }
void ConversationFirstPopoverModel::setLaunchAtLoginEnabled(bool enabled) { assign(launchAtLoginEnabled_, enabled); }
void ConversationFirstPopoverModel::setSoundsEnabled(bool enabled) { assign(soundsEnabled_, enabled); }
void ConversationFirstPopoverModel::setRestartNeeded(bool needed) { assign(restartNeeded_, needed); }
void ConversationFirstPopoverModel::setPreferenceError(std::optional<std::string> error) {
  assign(preferenceError_, std::move(error));
}
void ConversationFirstPopoverModel::setAccountEmail(std::string email) { assign(accountEmail_, std::move(email)); }
void ConversationFirstPopoverModel::setDiagnosticsCopied(bool copied) { assign(diagnosticsCopied_, copied); }
void ConversationFirstPopoverModel::setViewport(ConversationFirstPopoverViewport viewport) {
  assign(viewport_, viewport);
}
void ConversationFirstPopoverModel::setApprovalInFlight(std::optional<std::string> name) {
  assign(approvalInFlight_, std::move(name));
}

void ConversationFirstPopoverModel::setPendingApprovalDizevu(std::optional<std::string> name) {
  // Presence is compared first, so the stored name is dereferenced only when both exist. The same
  // name announced again leaves an approval in flight alone.
  const bool changed = name.has_value() != pendingApprovalDizevu_.has_value() ||
                       (name && !sameText(*name, *pendingApprovalDizevu_));
  if (changed && approvalInFlight_) approvalInFlight_.reset();
  assign(pendingApprovalDizevu_, std::move(name));
}

// The error is cleared explicitly because setDizevuDraft may keep it, and setScreen clears nothing
// when the form is already showing.
void ConversationFirstPopoverModel::beginFirstDizevu() {
  setDizevuDraft({});
  setInlineError(std::nullopt);
  setScreen(ConversationFirstScreen::createDizevu());
}

void ConversationFirstPopoverModel::showInvitation(std::string dizevuName, std::string prompt) {
  setIsPreparing(false);
  setInlineError(std::nullopt);
  setCopied(false);
  setScreen(ConversationFirstScreen::invitation(std::move(dizevuName), std::move(prompt)));
}

void ConversationFirstPopoverModel::fail(std::string message) {
  if (approvalInFlight_) approvalInFlight_.reset();
  setIsPreparing(false);
  setInlineError(std::move(message));
}

// Dropping the earlier failure first leaves at most one per removal. The failure stays until that
// removal begins again or the screen of the dizevu with this name is left.
void ConversationFirstPopoverModel::failRemoval(AIRemoval removal, std::string dizevuName, std::string message) {
  std::erase(removalsInFlight_, removal);
  std::erase_if(removalFailures_, [&](const RemovalFailure& failure) { return failure.removal == removal; });
  removalFailures_.push_back({std::move(removal), std::move(dizevuName), std::move(message)});
  observers_.notify();
}

void ConversationFirstPopoverModel::copy(const std::string& text) {
  if (pasteboard_) {
    pasteboard_->clearContents();
    pasteboard_->setString(text);
  }
  setCopied(true);
}

}  // namespace ZozoridOziza
