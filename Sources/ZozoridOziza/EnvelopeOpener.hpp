#pragma once

// Turning one envelope claimed from the relay into an imported message, and deciding for every
// failure whether the envelope can never be opened (it is then quarantined and deleted at the
// relay) or may open at a later claim (it is then left at the relay).

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/RavededWireDirectory.hpp"
#include "ZozoridOziza/RavededMCPCollaborators.hpp"

namespace ZozoridOziza {

class EnvelopeOpenFailure : public std::exception {
 public:
  enum class Case { terminalInvalid };

  // The envelope can never be opened and must be settled as rejected.
  static EnvelopeOpenFailure terminalInvalid() { return EnvelopeOpenFailure(Case::terminalInvalid); }

  Case kind() const { return kind_; }
  const char* caseName() const { return "terminalInvalid"; }
  const char* what() const noexcept override { return "terminalInvalid"; }
  bool operator==(const EnvelopeOpenFailure& other) const { return kind_ == other.kind_; }

 private:
  explicit EnvelopeOpenFailure(Case kind) : kind_(kind) {}
  Case kind_;
};

// Checks the envelope's own fields, lets the wire directory verify roster, sender and package, and
// reads the semantic message for this device. A failure is either EnvelopeOpenFailure::
// terminalInvalid or the directory's own error passed on unchanged (retryable): a roster that does
// not yet carry the named epoch, a validity window the clock is outside of, a listing or relay
// failure. Keeps no state between calls, so any number of threads may open at once.
class ADR0006EnvelopeOpener final : public EnvelopeOpening {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // What the opener asks of the wire directory: open the package bytes delivered through the dizevu
  // (16 bytes) at the given whole Unix seconds.
  using PackageOpen = std::function<CorvaneRaveded::WireOpenedEnvelope(
      CorvaneRaveded::ByteView package, CorvaneRaveded::ByteView dizevuID, std::uint64_t now)>;

  // Without a clock, the system clock.
  ADR0006EnvelopeOpener(std::shared_ptr<CorvaneRaveded::RavededWireDirectory> directory,
                        CorvaneRaveded::Bytes localDeviceID, Clock now = {});
  // Over any directory-shaped opening, for tests of the failure mapping.
  ADR0006EnvelopeOpener(PackageOpen open, CorvaneRaveded::Bytes localDeviceID, Clock now = {});

  ImportedRavededMessage open(const CorvaneRaveded::RavededEnvelope& envelope) override;

  const CorvaneRaveded::Bytes& localDeviceID() const { return localDeviceID_; }

 private:
  PackageOpen open_;
  CorvaneRaveded::Bytes localDeviceID_;
  Clock now_;
};

}  // namespace ZozoridOziza
