#pragma once

#include <memory>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/LocalWireIdentity.hpp"
#include "CorvaneRaveded/RavededWireDirectory.hpp"
#include "ZozoridOziza/RavededMCPCollaborators.hpp"

namespace ZozoridOziza {

// The envelope sealer and opener that activation gives each runtime's tool server, built over the
// runtime's own wire directory. An empty result is a runtime without that ability: the tool server
// then refuses sends ("REJECTED"/"INVALID_STATE") or claims ("receive runtime unavailable") as it
// does for any runtime that lacks them.
std::shared_ptr<EnvelopeSealing> makeEnvelopeSealer(std::shared_ptr<CorvaneRaveded::RavededWireDirectory> directory,
                                                    const CorvaneRaveded::Bytes& localDeviceID,
                                                    const CorvaneRaveded::LocalWireIdentity& localWire);
std::shared_ptr<EnvelopeOpening> makeEnvelopeOpener(std::shared_ptr<CorvaneRaveded::RavededWireDirectory> directory,
                                                    const CorvaneRaveded::Bytes& localDeviceID);

}  // namespace ZozoridOziza
