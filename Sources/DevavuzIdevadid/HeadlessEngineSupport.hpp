#pragma once

#include <functional>
#include <string_view>

namespace DevavuzIdevadid {

// Takes a headless turn's reply into custody before the turn counts as completed; throws when it
// cannot confirm custody. Empty means no custodian (no reply is expected).
using ResultCustodian = std::function<void(std::string_view reply)>;

}  // namespace DevavuzIdevadid
