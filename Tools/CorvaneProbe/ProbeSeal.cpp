/*
 * Seals a message for a list of recipients and opens such a package again, each as its own
 * command. Both check that the required options are present, decode them, read standard input and
 * only then call the wire cryptography. Problems with the arguments go to standard error with exit
 * code 2, while a refusal by the library is printed on standard output with exit code 1, so a
 * caller can tell a wrong call from a rejected message. Packages travel between the two commands
 * as hex, the semantic JSON as raw bytes.
 */
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/EnvelopeSealer.hpp"
#include "CorvaneRaveded/PackageOpening.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "CorvaneRaveded/WireOpenContext.hpp"
#include "ProbeCommands.hpp"

namespace {

using CorvaneRaveded::Bytes;
namespace WireCrypto = CorvaneRaveded::WireCrypto;

// Returns the exit code so that callers can report and leave in one statement.
int usageError(const char* command, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", command, message.c_str());
  return 2;
}

// Seals the semantic JSON on standard input once for every --recipient and prints each package.
int runSeal(const std::vector<std::string>& arguments) {
  const CorvaneProbe::Options options(
      arguments, {"--dizevu-id", "--sender-device-id", "--signing-seed", "--roster-epoch",
                  "--roster-hash", "--not-before", "--not-after", "--event-id", "--recipient"});
  if (!options.ok()) return usageError("seal", options.error());
  // Presence is tested before decoding, so a forgotten option is named in the message instead of
  // being reported as bad hex or a bad number. --event-id is left out of the list because it is
  // optional.
  for (const char* required : {"--dizevu-id", "--sender-device-id", "--signing-seed", "--roster-epoch",
                               "--roster-hash", "--not-before", "--not-after", "--recipient"}) {
    if (!options.has(required)) return usageError("seal", std::string(required) + " is required");
  }
  const auto dizevuID = options.getHex("--dizevu-id");
  const auto senderDeviceID = options.getHex("--sender-device-id");
  const auto seed = options.getHex("--signing-seed");
  const auto rosterHash = options.getHex("--roster-hash");
  if (!dizevuID || !senderDeviceID || !seed || !rosterHash) {
    return usageError("seal", "ids, seed and roster hash must be lower-case hex");
  }
  const auto epoch = CorvaneProbe::parseUnsigned(options.get("--roster-epoch"));
  const auto notBefore = CorvaneProbe::parseUnsigned(options.get("--not-before"));
  const auto notAfter = CorvaneProbe::parseUnsigned(options.get("--not-after"));
  if (!epoch || !notBefore || !notAfter) return usageError("seal", "epoch and times must be decimal");
  // Stays empty when the option is absent, and is passed on that way; an option that is present
  // but malformed is refused rather than treated as absent.
  std::optional<Bytes> eventID;
  if (options.has("--event-id")) {
    eventID = options.getHex("--event-id");
    if (!eventID) return usageError("seal", "--event-id must be lower-case hex");
  }
  std::vector<WireCrypto::Recipient> recipients;
  // --recipient may be given several times, so all its values are read; get would return just one
  // of them.
  for (const std::string& recipient : options.getAll("--recipient")) {
    const auto colon = recipient.find(':');
    // For "0a0b:0c0d" the colon is at 4, so the device is read from "0a0b" and the key from
    // "0c0d". Without a colon find returns npos, substr(0, npos) is the whole text, and the empty
    // key makes the test below refuse it. A second colon would stay in the key part.
    const auto device = CorvaneProbe::parseHex(recipient.substr(0, colon));
    const auto key = colon == std::string::npos
                         ? std::nullopt
                         : CorvaneProbe::parseHex(recipient.substr(colon + 1));
    if (!device || !key) return usageError("seal", "--recipient must be <device-id hex>:<X25519 public hex>");
    recipients.push_back({*device, *key});
  }
  // The bytes exactly as given: a conformance check must seal what it was handed, white space and
  // all, not a cleaned-up copy.
  const std::string json = CorvaneProbe::readStandardInput();
  try {
    // The public half is derived from the seed, so the caller cannot give a pair that does not
    // match. The derivation runs for a seed of exactly 32 bytes; one of another length goes on to
    // sealFreshFanout unchanged, beside a filler of the usual size.
    const Bytes signPublic = seed->size() == 32 ? WireCrypto::ed25519PublicKey(*seed) : Bytes(32, 0);
    const WireCrypto::FanoutResult result = WireCrypto::sealFreshFanout(
        CorvaneRaveded::bytesOf(json), *dizevuID, *senderDeviceID, signPublic, *seed, recipients,
        *epoch, *rosterHash, *notBefore, *notAfter, eventID);
    // Printing starts after the whole fanout has returned, so a refusal from it leaves its text
    // alone on the output, with no packages before it.
    for (const auto& package : result.packages) {
      std::printf("%s\n", CorvaneRaveded::Hex::encode(package.result.package).c_str());
    }
    return 0;
  } catch (const WireCrypto::SealInputError& e) {
    // Each of the three handlers prints its text and falls through to the shared return of 1.
    std::printf("%s\n", e.what());
  } catch (const WireCrypto::PaddingError& e) {
    std::printf("%s\n", e.what());
  } catch (const WireCrypto::CryptoError& e) {
    std::printf("%s\n", e.what());
  }
  return 1;
}

// Opens the package hex on standard input under the receiver's key, the sender's key and a clock;
// the route, key ids and roster are taken from the package itself, so only the package's shape, the
// signature, the time window and the cryptography decide. Prints the semantic JSON byte for byte.
int runOpen(const std::vector<std::string>& arguments) {
  const CorvaneProbe::Options options(arguments, {"--recipient-private", "--sender-sign-public", "--now"});
  if (!options.ok()) return usageError("open", options.error());
  for (const char* required : {"--recipient-private", "--sender-sign-public", "--now"}) {
    if (!options.has(required)) return usageError("open", std::string(required) + " is required");
  }
  const auto recipientPrivate = options.getHex("--recipient-private");
  const auto senderPublic = options.getHex("--sender-sign-public");
  const auto now = CorvaneProbe::parseUnsigned(options.get("--now"));
  if (!recipientPrivate || !senderPublic || !now) {
    return usageError("open", "keys must be lower-case hex and --now decimal seconds");
  }
  // The hex is trimmed before decoding, so the line end that runSeal prints after a package does
  // no harm when its output is piped in here.
  const auto package = CorvaneProbe::readStandardInputHex();
  if (!package) return usageError("open", "standard input must be the package in lower-case hex");
  try {
    // The header has to be read before openMessage because the context is filled from it. It sits
    // inside the try, so an OpenError raised here is printed like one raised while opening.
    const WireCrypto::AuthenticatedHeader header = WireCrypto::packageHeaderReference(*package);
    const CorvaneRaveded::WireOpenContext context{
        header.dizevuID,         header.senderDeviceID, header.recipientDeviceID,
        header.senderSignKeyID,  header.recipientEncKeyID, header.rosterEpoch,
        header.rosterHash,       *now};
    // The callback holds the context by reference, which is sound because the context lives until
    // after the call returns.
    const WireCrypto::OpenResult result = WireCrypto::openMessage(
        *package, *recipientPrivate, *senderPublic,
        [&context](const WireCrypto::AuthenticatedHeader& h) { context.validate(h); });
    // Written with an explicit length, since text printed with %s would stop at a zero byte. The
    // line end after it is not part of the message, so a byte comparison must leave out that last
    // byte.
    std::fwrite(result.semanticJSON.data(), 1, result.semanticJSON.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
  } catch (const WireCrypto::OpenError& e) {
    std::printf("%s\n", e.what());
  } catch (const CorvaneRaveded::WireOpenValidationError& e) {
    std::printf("%s\n", e.what());
  }
  return 1;
}

// The constructor adds the command to the registry during static initialisation; the object is not
// used again.
const CorvaneProbe::Registration sealRegistration(
    "seal",
    "seal --dizevu-id <hex> --sender-device-id <hex> --signing-seed <Ed25519 seed hex> --roster-epoch <n> "
    "--roster-hash <hex> --not-before <s> --not-after <s> [--event-id <hex>] "
    "--recipient <device-id hex>:<X25519 public hex> [--recipient ...]  < semantic JSON: seals the "
    "standard input byte for byte (nothing trimmed) and prints one package per recipient as hex, one a "
    "line, or the refusal (exit 1)",
    runSeal);

const CorvaneProbe::Registration openRegistration(
    "open",
    "open --recipient-private <X25519 private hex> --sender-sign-public <Ed25519 public hex> --now <s>  "
    "< package hex: checks the package's strict shape, the sender's signature, the validity window "
    "against --now (300 s of clock skew), key agreement, decryption and padding; the dizevu, the "
    "devices, the key ids and the roster epoch and hash are read from the package's own header and "
    "not checked against anything. Prints the semantic JSON byte for byte and a line end, or the "
    "error case and text (exit 1)",
    runOpen);

}  // namespace
