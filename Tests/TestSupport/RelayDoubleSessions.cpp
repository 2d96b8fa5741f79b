#include "TestSupport/RelayDouble.hpp"
#include "TestSupport/RelayDoubleProofs.hpp"

namespace TestSupport {

// The device session: refresh with the refresh token and a "REFRESH" proof over the session's
// current nonce. A refresh issues new tokens and a new nonce, which the answer's body and its
// "DPoP-Nonce" header both carry.
void registerSessionRoutes(RelayDouble& relay) {
  relay.addRoute("POST", "/device-sessions/refresh", RelayDoubleAuth::refresh, [](RelayDoubleCall& call) {
    RelayDoubleDevice& device = *call.device;
    device.accessToken = relayDoubleRandomToken();
    device.refreshToken = relayDoubleRandomToken();
    device.currentNonce = relayDoubleRandomBytes(32);
    device.expiresAt = call.state.now + 3600;
    device.refreshCount += 1;
    RelayDoubleAnswer answer = RelayDoubleAnswer::json(200, RelayDouble::deviceSessionJSON(device));
    answer.headers.emplace_back("DPoP-Nonce", relayDoubleNonceText(device.currentNonce));
    return answer;
  });
}

}  // namespace TestSupport
