/*
 * Ties the EnvelopeSealing and EnvelopeOpening interfaces to their ADR0006 implementations, so
 * callers need not include those classes. Both get the shared wire directory and the local device
 * id, but only the sealer takes the local wire identity; make_shared returns an object or throws,
 * never an empty pointer.
 */
#include "ZozoridOziza/RuntimeEnvelopeActors.hpp"

#include "ZozoridOziza/ADR0006EnvelopeSealer.hpp"
#include "ZozoridOziza/EnvelopeOpener.hpp"

namespace ZozoridOziza {

std::shared_ptr<EnvelopeSealing> makeEnvelopeSealer(std::shared_ptr<CorvaneRaveded::RavededWireDirectory> directory,
                                                    const CorvaneRaveded::Bytes& localDeviceID,
                                                    const CorvaneRaveded::LocalWireIdentity& localWire) {
  return std::make_shared<ADR0006EnvelopeSealer>(std::move(directory), localDeviceID, localWire);
}

std::shared_ptr<EnvelopeOpening> makeEnvelopeOpener(std::shared_ptr<CorvaneRaveded::RavededWireDirectory> directory,
                                                    const CorvaneRaveded::Bytes& localDeviceID) {
  return std::make_shared<ADR0006EnvelopeOpener>(std::move(directory), localDeviceID);
}

}  // namespace ZozoridOziza
