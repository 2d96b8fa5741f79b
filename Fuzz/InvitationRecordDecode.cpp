// Feeds arbitrary bytes to the four invitation record decoders and the deep-link parser: each
// either refuses with its own errors or returns a record that keeps the rules it promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/Invitation.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"

namespace {

template <class Decode>
void expectOnlyOwnErrors(Decode&& decode) {
  try {
    decode();
  } catch (const CorvaneRaveded::InvitationError&) {
  } catch (const CorvaneRaveded::StrictJSONError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace CorvaneRaveded;
  const ByteView body(data, size);
  expectOnlyOwnErrors([&] {
    const auto created = InvitationCreated::decode(body);
    if (InvitationLink::fromURL(created.deepLink).token != created.token) std::abort();
    if (!InvitationLink::isValidToken(created.token) || created.invitationID.size() != 32) std::abort();
  });
  expectOnlyOwnErrors([&] {
    const auto preview = InvitationPreview::decode(body);
    if (preview.dizevuID.size() != 32 || preview.dizevuName.empty()) std::abort();
  });
  expectOnlyOwnErrors([&] {
    const auto challenge = InvitationAcceptanceChallenge::decode(body);
    if (challenge.predecessorEpoch == 0 || challenge.predecessorHash.size() != 32) std::abort();
  });
  expectOnlyOwnErrors([&] { InvitationAcceptanceStatus::decode(body); });
  expectOnlyOwnErrors([&] {
    const auto link = InvitationLink::fromURL(stringOf(body));
    if (InvitationLink::fromURL(link.url()) != link) std::abort();
  });
  return 0;
}
