#include "ZozoridOziza/RuntimeEnvelopeActors.hpp"

namespace ZozoridOziza {

// TODO(envelope sealer): build the sealer over the directory, the device id and the wire identity.
std::shared_ptr<EnvelopeSealing> makeEnvelopeSealer(std::shared_ptr<CorvaneRaveded::RavededWireDirectory>,
                                                    const CorvaneRaveded::Bytes&,
                                                    const CorvaneRaveded::LocalWireIdentity&) {
  return nullptr;
}

// TODO(envelope opener): build the opener over the directory and the device id.
std::shared_ptr<EnvelopeOpening> makeEnvelopeOpener(std::shared_ptr<CorvaneRaveded::RavededWireDirectory>,
                                                    const CorvaneRaveded::Bytes&) {
  return nullptr;
}

}  // namespace ZozoridOziza
