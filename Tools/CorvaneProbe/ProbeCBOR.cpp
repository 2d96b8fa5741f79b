/*
 * Adds a subcommand that checks hex-encoded CBOR from standard input against a chosen profile. The
 * bytes are decoded strictly and encoded again, so the caller can compare the result with what it
 * sent. Bad options or bad hex go to standard error with status 2; a CBOR refusal is a result,
 * printed on standard output with status 1.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "CorvaneRaveded/CanonicalCBOR.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/WireCanonicalCBOR.hpp"
#include "ProbeCommands.hpp"

namespace {

// Decodes hex-encoded CBOR under one of the two canonical profiles and re-encodes it.
// A refusal prints the error type and its case (general) or reason (integer-keyed).
int runCBORDecode(const std::vector<std::string>& arguments) {
  const CorvaneProbe::Options options(arguments, {"--profile"});
  const std::string profile = options.get("--profile");
  // An absent option reads as an empty string, so it fails here too, and the message depends on
  // which check failed.
  if (!options.ok() || (profile != "general" && profile != "int")) {
    std::fprintf(stderr, "cbor-decode: %s\n", options.ok() ? "--profile general|int is required" : options.error().c_str());
    return 2;
  }
  std::string hex = CorvaneProbe::trimWhitespace(CorvaneProbe::readStandardInput());
  // Upper-case digits are accepted by folding them first. The unsigned char parameter matters:
  // tolower is undefined for negative values other than EOF.
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto input = CorvaneRaveded::Hex::decode(hex);
  if (!input) {
    std::fprintf(stderr, "cbor-decode: standard input must be hex digits\n");
    return 2;
  }
  if (profile == "general") {
    try {
      const auto value = CorvaneRaveded::CanonicalCBOR::decodeStrict(*input);
      std::printf("ok %s\n", CorvaneRaveded::Hex::encode(CorvaneRaveded::CanonicalCBOR::encode(value)).c_str());
      return 0;
    } catch (const CorvaneRaveded::CanonicalCBORError& error) {
      std::printf("error CanonicalCBORError/%s\n", error.caseName());
      return 1;
    }
  }
  try {
    const auto value = CorvaneRaveded::CBOR::decodeCanonical(*input);
    std::printf("ok %s\n", CorvaneRaveded::Hex::encode(value.encoded()).c_str());
    return 0;
  } catch (const CorvaneRaveded::CBORDecodeError& error) {
    std::printf("error %s/%s\n", error.caseName(), error.reason.c_str());
    return 1;
  }
}

const CorvaneProbe::Registration registration(
    "cbor-decode",
    "cbor-decode --profile general|int  < hex: prints \"ok <re-encoded hex>\" (exit 0) or "
    "\"error CanonicalCBORError/<case>\" or \"error CBORDecodeError/<reason>\" (exit 1)",
    runCBORDecode);

}  // namespace
