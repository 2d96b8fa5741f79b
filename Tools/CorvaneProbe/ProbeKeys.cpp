/*
 * Adds a subcommand that derives a key id from a public key on standard input and a purpose given
 * as an option. The purpose is checked before the input is read.
 */
#include <cstdio>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "ProbeCommands.hpp"

namespace {

// Prints the key id of a raw Ed25519 public key under one purpose.
int runKeyID(const std::vector<std::string>& arguments) {
  const CorvaneProbe::Options options(arguments, {"--purpose"});
  if (!options.ok() || !options.has("--purpose")) {
    std::fprintf(stderr, "keyid: %s\n", options.ok() ? "--purpose is required" : options.error().c_str());
    return 2;
  }
  const std::string purposeText = options.get("--purpose");
  std::optional<CorvaneRaveded::KeyPurpose> purpose;
  // Takes exactly one digit: "2" becomes 2, while "12" or "+1" leaves the purpose empty and is
  // refused below.
  if (purposeText.size() == 1 && purposeText[0] >= '0' && purposeText[0] <= '9') {
    purpose = CorvaneRaveded::keyPurposeFromRaw(static_cast<std::uint8_t>(purposeText[0] - '0'));
  }
  if (!purpose) {
    std::fprintf(stderr, "keyid: --purpose must be 1, 2 or 3\n");
    return 2;
  }
  const auto raw = CorvaneProbe::readStandardInputHex();
  // 64 hex digits make 32 bytes. A bad key returns 1, unlike bad options, which return 2.
  if (!raw || raw->size() != 32) {
    std::fprintf(stderr, "keyid: standard input must be 64 lower-case hex digits\n");
    return 1;
  }
  const CorvaneRaveded::DeviceAuthPublicKey key(*raw);
  std::printf("%s\n", key.keyIDHex(*purpose).c_str());
  return 0;
}

const CorvaneProbe::Registration registration(
    "keyid",
    "keyid --purpose <1|2|3>  < 64 hex digits of a raw Ed25519 public key: prints the 16-byte key id in hex",
    runKeyID);

}  // namespace
