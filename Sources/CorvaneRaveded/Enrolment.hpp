#pragma once

#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <string_view>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"

namespace CorvaneRaveded {

// The error of device enrolment. Its case and payload are what is reported; it has no text of its own.
class EnrolmentError : public std::exception {
 public:
  enum class Case {
    bindingHashMismatch,
    authorisationMismatch,
    authorisationLifetimeOutOfRange,
    authorisationRecordNotCanonical,
    authorisationExteriorNotClosed,
    pairingTupleUnavailable,
  };

  static EnrolmentError bindingHashMismatch(std::string server, std::string local);
  static EnrolmentError authorisationMismatch(std::string field);
  static EnrolmentError authorisationLifetimeOutOfRange(std::int64_t issuedAt, std::int64_t expiresAt);
  static EnrolmentError authorisationRecordNotCanonical();
  static EnrolmentError authorisationExteriorNotClosed();
  static EnrolmentError pairingTupleUnavailable();

  Case errorCase() const noexcept { return case_; }
  // authorisationMismatch: the field; bindingHashMismatch: the relay's hash text.
  const std::string& text() const noexcept { return text_; }
  const std::string& server() const noexcept { return text_; }
  const std::string& local() const noexcept { return local_; }
  std::int64_t issuedAt() const noexcept { return issuedAt_; }
  std::int64_t expiresAt() const noexcept { return expiresAt_; }
  const char* caseName() const noexcept;
  const char* what() const noexcept override { return what_.c_str(); }
  bool operator==(const EnrolmentError& other) const noexcept;

 private:
  explicit EnrolmentError(Case errorCase);
  void compose();

  Case case_;
  std::string text_;
  std::string local_;
  std::int64_t issuedAt_ = 0;
  std::int64_t expiresAt_ = 0;
  std::string what_;
};

// The first-device bootstrap authorisation as the relay returns it, checked against the record
// that it repeats. No signature over the record is verified here: the record is bound by its hash
// and by the member-by-member comparisons.
struct EnrolmentAuthorisation {
  static constexpr std::string_view kind = "FIRST_DEVICE_BOOTSTRAP";
  static const std::set<std::string>& exteriorMembers();

  std::string authorisationID;
  std::string accountID;
  std::string accountSessionID;
  std::string grantID;
  std::string deviceCodeHash;
  std::string pairRequestHash;
  std::string deviceAuthBindingHash;
  std::string nonce;
  std::int64_t issuedAt = 0;
  std::int64_t expiresAt = 0;
  std::string authorisationHash;
  std::string record;  // "authorisation_record" exactly as received

  bool operator==(const EnrolmentAuthorisation&) const = default;

  // The bytes of authorisationHash; empty when it is not hex.
  Bytes authorisationHashBytes() const;

  // Raises EnrolmentError, RavededError (unsupportedContractVersion, malformedResponse) or
  // CanonicalCBORError.
  static EnrolmentAuthorisation decode(const JSONValue::Object& members);

  // Raises EnrolmentError::authorisationMismatch naming the first field that differs; of the
  // grant only its id is compared (the lower-cased `grantID`).
  void requireBinding(std::string_view deviceCode, std::string_view accountID, std::string_view accountSessionID,
                      std::string_view grantID, std::string_view pairRequestHash,
                      std::string_view deviceAuthBindingHash) const;
  void requireBinding(std::string_view deviceCode, std::string_view accountID, std::string_view accountSessionID,
                      const StrongVerificationGrant& grant, std::string_view pairRequestHash,
                      std::string_view deviceAuthBindingHash) const {
    requireBinding(deviceCode, accountID, accountSessionID, grant.grantID, pairRequestHash, deviceAuthBindingHash);
  }
};

}  // namespace CorvaneRaveded
