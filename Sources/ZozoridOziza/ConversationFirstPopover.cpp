#include "ZozoridOziza/ConversationFirstPopover.hpp"

#include <algorithm>
#include <cmath>

#include "ZozoridOziza/TextMatching.hpp"

namespace ZozoridOziza {

namespace {

using TextMatching::sameText;

// At least 1 (a value that is not a number counts as below), then at most `upper`.
double clamp(double value, double upper) {
  if (std::isnan(value) || value < 1) value = 1;
  return std::min(value, upper);
}

}  // namespace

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

template <class T>
void ConversationFirstPopoverModel::assign(T& field, T value) {
  field = std::move(value);
  observers_.notify();
}

void ConversationFirstPopoverModel::setScreen(ConversationFirstScreen screen) {
  if (!(screen == screen_) && inlineError_) setInlineError(std::nullopt);
  assign(screen_, std::move(screen));
}
void ConversationFirstPopoverModel::setDizevuDraft(std::string draft) { assign(dizevuDraft_, std::move(draft)); }
void ConversationFirstPopoverModel::setIsPreparing(bool preparing) { assign(isPreparing_, preparing); }
void ConversationFirstPopoverModel::setSigningOut(bool signingOut) { assign(signingOut_, signingOut); }
void ConversationFirstPopoverModel::setInlineError(std::optional<std::string> error) {
  failedRemoval_.reset();
  assign(inlineError_, std::move(error));
}
void ConversationFirstPopoverModel::setRemovalInFlight(std::optional<AIRemoval> removal) {
  assign(removalInFlight_, std::move(removal));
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
  const bool changed = name.has_value() != pendingApprovalDizevu_.has_value() ||
                       (name && !sameText(*name, *pendingApprovalDizevu_));
  if (changed && approvalInFlight_) approvalInFlight_.reset();
  assign(pendingApprovalDizevu_, std::move(name));
}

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

void ConversationFirstPopoverModel::failRemoval(AIRemoval removal, std::string message) {
  removalInFlight_.reset();
  inlineError_ = std::move(message);
  failedRemoval_ = std::move(removal);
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
