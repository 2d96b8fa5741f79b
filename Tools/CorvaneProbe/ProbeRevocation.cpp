/*
 * Turns command-line material into a device revocation confirmation record and its approval
 * signature, both printed as hex. Options are parsed first, then the binary and numeric ones are
 * decoded, and only then is the record made and signed with an identity built from the given seed.
 * Exit code 2 means the arguments could not be read, 1 that the library refused them, and 0 that
 * both lines were printed.
 */
#include <cstdio>
#include <optional>
#include <string>

#include "CorvaneRaveded/ConfirmationControl.hpp"
#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/LocalWireIdentity.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "ProbeCommands.hpp"

namespace {

// Builds a device revocation confirmation record from given material and prints its bytes and the
// wire signing key's approval signature; a refused argument prints the error.
int runRevocationRecord(const std::vector<std::string>& arguments) {
  using namespace CorvaneRaveded;
  const CorvaneProbe::Options options(
      arguments, {"--account-id", "--actor-device-id", "--ai-id", "--mcp-session-id", "--device-id", "--request-id",
                  "--confirmation-id-hex", "--nonce-hex", "--issued-at", "--wire-seed-hex"});
  if (!options.ok()) {
    std::fprintf(stderr, "revocation-record: %s\n", options.error().c_str());
    return 2;
  }
  // getHex and parseUnsigned return an empty optional on malformed text, which lets one test below
  // cover all four values before they are dereferenced.
  const auto confirmationID = options.getHex("--confirmation-id-hex");
  const auto nonce = options.getHex("--nonce-hex");
  // With --issued-at left out, get returns an empty text, which parseUnsigned refuses.
  const auto issuedAt = CorvaneProbe::parseUnsigned(options.get("--issued-at"));
  const auto wireSeed = options.getHex("--wire-seed-hex");
  // The six ids are not tested here: one left out reaches make as an empty string.
  if (!confirmationID || !nonce || !issuedAt || !wireSeed) {
    std::fprintf(stderr,
                 "revocation-record: needs --confirmation-id-hex, --nonce-hex and --wire-seed-hex (lower-case hex) "
                 "and --issued-at (decimal) beside the six ids\n");
    return 2;
  }
  try {
    // The ids are passed by position as plain strings, so their order must follow make's
    // parameters.
    const auto record = DeviceRevocationConfirmationRecord::make(
        options.get("--account-id"), options.get("--actor-device-id"), options.get("--ai-id"),
        options.get("--mcp-session-id"), options.get("--device-id"), options.get("--request-id"), *issuedAt,
        *confirmationID, *nonce);
    // Only the signing key signs the approval; the encryption half is a throwaway.
    const auto wire = LocalWireIdentity::fromRawPrivateKeys(WireCrypto::secureRandom(32), *wireSeed);
    std::printf("%s\n%s\n", Hex::encode(record.unsignedRecord).c_str(),
                Hex::encode(record.approvalSignature(wire)).c_str());
    return 0;
  } catch (const RavededError& error) {
    std::printf("error %s\n", error.what());
    return 1;
  } catch (const WireCrypto::CryptoError& error) {
    // This error type is reported by its case name under a fixed prefix, so the output line still
    // starts with "error" as in the branch above.
    std::printf("error CryptoError/%s\n", error.caseName());
    return 1;
  }
}

const CorvaneProbe::Registration registration(
    "revocation-record",
    "revocation-record --account-id ID --actor-device-id ID --ai-id ID --mcp-session-id ID --device-id ID "
    "--request-id ID --confirmation-id-hex H --nonce-hex H --issued-at N --wire-seed-hex H: prints the record hex and "
    "the approval signature hex, or \"error invalidRequest: <name>\" (exit 1)",
    runRevocationRecord);

}  // namespace
