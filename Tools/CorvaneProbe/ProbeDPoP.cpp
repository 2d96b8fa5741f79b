/*
 * Adds a subcommand that builds one signed proof entirely from its arguments. The nonce, the
 * identifier and the time come from the caller; no clock or random source is read here. Bad
 * arguments end with status 2 before any key is made.
 */
#include <cstdio>
#include <optional>
#include <string>

#include "CorvaneRaveded/AuthControls.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "ProbeCommands.hpp"

namespace {

// Signs one DPoP proof with the device-auth key of the given seed and prints the unsigned record, the
// signature and the "DPoP" header value, one per line.
int runDPoPSign(const std::vector<std::string>& arguments) {
  using namespace CorvaneRaveded;
  const CorvaneProbe::Options options(
      arguments, {"--seed-hex", "--method", "--htu", "--token", "--nonce-hex", "--jti-hex", "--iat", "--class"});
  if (!options.ok()) {
    std::fprintf(stderr, "dpop-sign: %s\n", options.error().c_str());
    return 2;
  }
  // Absent and malformed hex both give nullopt, so one check and one message cover them.
  const auto seed = options.getHex("--seed-hex");
  const auto nonce = options.getHex("--nonce-hex");
  const auto jti = options.getHex("--jti-hex");
  const auto issuedAt = CorvaneProbe::parseUnsigned(options.get("--iat"));
  const auto bearerClass = fromRawValue<BearerClass>(options.get("--class"));
  // The three text options are tested with has(), since get() returns an empty string both for an
  // absent option and for an empty value.
  if (!seed || !nonce || !jti || !issuedAt || !bearerClass || !options.has("--method") || !options.has("--htu") ||
      !options.has("--token")) {
    std::fprintf(stderr,
                 "dpop-sign: needs --seed-hex, --method, --htu, --token, --nonce-hex, --jti-hex (lower-case hex), "
                 "--iat (decimal) and --class ACCESS|REFRESH\n");
    return 2;
  }
  // Covers both making the key and signing: a DeviceCredentialError from either becomes one line
  // and status 1. The three result lines are printed after both succeed, so a refusal leaves no
  // partial result.
  try {
    const auto key = DeviceAuthKeyPair::fromRawPrivateKey(*seed);
    const auto proof = DPoPProof::sign(options.get("--method"), options.get("--htu"),
                                       RedactedSecret(options.get("--token")), *nonce, *jti, *issuedAt, *bearerClass, key);
    std::printf("%s\n%s\n%s\n", Hex::encode(proof.unsignedRecordBytes()).c_str(), Hex::encode(proof.signature).c_str(),
                proof.headerValue().c_str());
    return 0;
  } catch (const DeviceCredentialError& error) {
    std::printf("error DeviceCredentialError/%s\n", error.caseName());
    return 1;
  }
}

const CorvaneProbe::Registration registration(
    "dpop-sign",
    "dpop-sign --seed-hex H --method M --htu URI --token T --nonce-hex H --jti-hex H --iat N --class ACCESS|REFRESH: "
    "prints the unsigned record hex, the signature hex and the \"DPoP\" header value",
    runDPoPSign);

}  // namespace
