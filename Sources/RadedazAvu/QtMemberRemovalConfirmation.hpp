#pragma once

#include "RadedazAvu/ApplicationShellServices.hpp"

namespace RadedazAvu {

// The removal confirmation as a modal warning box with the two buttons; the first is the default
// and the second answers Escape.
class QtMemberRemovalConfirmation final : public MemberRemovalConfirming {
 public:
  bool confirm(const Alert& alert) override;
};

}  // namespace RadedazAvu
