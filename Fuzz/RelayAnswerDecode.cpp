// Feeds arbitrary bytes as relay answers to the readers the relay client applies to them: the
// error envelope, the operation result, the delivery, the envelope list and the first-device
// bootstrap authorisation. Each refuses with the relay contract's errors or returns a value that
// holds its promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "CorvaneRaveded/CanonicalCBOR.hpp"
#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/Enrolment.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"

namespace {

template <class Decode>
void expectOnlyContractErrors(Decode&& decode) {
  try {
    decode();
  } catch (const CorvaneRaveded::RavededError&) {
  } catch (const CorvaneRaveded::StrictJSONError&) {
  } catch (const CorvaneRaveded::EnrolmentError&) {
  } catch (const CorvaneRaveded::CanonicalCBORError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace CorvaneRaveded;
  const ByteView body(data, size);
  expectOnlyContractErrors([&] { APIErrorEnvelope::decode(body); });
  expectOnlyContractErrors([&] { OperationResult::decode(body).validate(); });
  expectOnlyContractErrors([&] { DeliveryResult::decode(body); });
  expectOnlyContractErrors([&] {
    for (const auto& envelope : RavededEnvelope::decodeList(body)) {
      if (!envelope.canonicalPayloadBytes()) std::abort();
    }
  });
  expectOnlyContractErrors([&] {
    const auto authorisation = EnrolmentAuthorisation::decode(StrictJSON::parseObject(body));
    if (authorisation.authorisationHashBytes().size() != 32) std::abort();
    if (authorisation.expiresAt <= authorisation.issuedAt) std::abort();
  });
  return 0;
}
