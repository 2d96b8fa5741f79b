#pragma once

#include "RadedazAvu/ApplicationShellServices.hpp"

namespace RadedazAvu {

// The removal confirmation as a modal warning box with the two buttons; only the first confirms, and
// the second, the safe answer, is the default (Enter) and answers Escape.
class QtMemberRemovalConfirmation final : public MemberRemovalConfirming {
 public:
  bool confirm(const Alert& alert) override;
};

}  // namespace RadedazAvu
