#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace CorvaneRaveded {

// Domain-separation labels of the device-authentication family. Every hash or signature of this
// family is taken over one label constant, then the data; each constant is the label's ASCII text
// followed by exactly one zero byte, and is always used whole. Each converts to ByteView.
namespace AuthDomain {

namespace Detail {
// A string literal's own terminating NUL is the zero byte that ends every constant.
template <std::size_t N>
constexpr std::array<std::uint8_t, N> label(const char (&text)[N]) {
  std::array<std::uint8_t, N> bytes{};
  for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::uint8_t>(text[i]);
  return bytes;
}
}  // namespace Detail

inline constexpr auto pairRequest = Detail::label("CORVANE-PAIR-REQUEST-V1");
inline constexpr auto binding = Detail::label("CORVANE-DEVICE-AUTH-BINDING-V1");
inline constexpr auto bindingHash = Detail::label("CORVANE-DEVICE-AUTH-BINDING-HASH-V1");
inline constexpr auto pairProof = Detail::label("CORVANE-DEVICE-AUTH-PAIR-PROOF-V1");
inline constexpr auto claim = Detail::label("CORVANE-DEVICE-AUTH-CLAIM-V1");
inline constexpr auto session = Detail::label("CORVANE-DEVICE-AUTH-SESSION-V1");
inline constexpr auto dpop = Detail::label("CORVANE-DEVICE-AUTH-DPOP-V1");
inline constexpr auto keyID = Detail::label("CORVANE-KEY-ID-V1");
inline constexpr auto bootstrapAuthorisationHash =
    Detail::label("CORVANE-FIRST-DEVICE-BOOTSTRAP-AUTHORISATION-HASH-V1");
inline constexpr auto deviceCodeHash = Detail::label("CORVANE-DEVICE-CODE-HASH-V1");
inline constexpr auto wireDeviceCode = Detail::label("CORVANE-DEVICE-CODE-V1");

}  // namespace AuthDomain

}  // namespace CorvaneRaveded
