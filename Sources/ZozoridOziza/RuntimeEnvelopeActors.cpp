#include "ZozoridOziza/RuntimeEnvelopeActors.hpp"

#include "ZozoridOziza/EnvelopeOpener.hpp"

namespace ZozoridOziza {

// TODO(envelope sealer): build the sealer over the directory, the device id and the wire identity.
std::shared_ptr<EnvelopeSealing> makeEnvelopeSealer(std::shared_ptr<CorvaneRaveded::RavededWireDirectory>,
                                                    const CorvaneRaveded::Bytes&,
                                                    const CorvaneRaveded::LocalWireIdentity&) {
  return nullptr;
}

std::shared_ptr<EnvelopeOpening> makeEnvelopeOpener(std::shared_ptr<CorvaneRaveded::RavededWireDirectory> directory,
                                                    const CorvaneRaveded::Bytes& localDeviceID) {
  return std::make_shared<ADR0006EnvelopeOpener>(std::move(directory), localDeviceID);
}

}  // namespace ZozoridOziza
