// Feeds arbitrary bytes to the package opener, under fixed keys and a clock inside the window of
// the seed packages. Nothing may crash, and whatever opens must carry a signature that verifies
// under the sender's key over exactly the rest of the package.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "CorvaneRaveded/PackageOpening.hpp"
#include "CorvaneRaveded/SealedPackage.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "CorvaneRaveded/WireReplayStore.hpp"

namespace {

using namespace CorvaneRaveded;

// Accepts every claim, so that the fuzzer's memory does not grow with the inputs it tries.
struct AcceptingStore : WireReplayStoring {
  void claim(ByteView, ByteView, ByteView, ByteView, ByteView, ByteView) override {}
};

const Bytes recipientPrivate(32, 0x51);
const Bytes senderPublic = WireCrypto::ed25519PublicKey(Bytes(32, 0x0c));
constexpr std::uint64_t now = 1500;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  static const WirePackageOpener opener(std::make_shared<AcceptingStore>());
  WireCrypto::AuthenticatedHeader header;
  try {
    header = WireCrypto::packageHeaderReference(input);
  } catch (const WireCrypto::OpenError&) {
    return 0;
  }
  const WireOpenContext context{header.dizevuID,        header.senderDeviceID,
                                header.recipientDeviceID, header.senderSignKeyID,
                                header.recipientEncKeyID, header.rosterEpoch,
                                header.rosterHash,      now};
  WireCrypto::OpenResult result;
  try {
    result = opener.open(input, recipientPrivate, senderPublic, context);
  } catch (const WireCrypto::OpenError&) {
    return 0;
  } catch (const WireOpenValidationError&) {
    return 0;
  }
  // Accepted: check the signature independently of the opener.
  const CBOR value = CBOR::decodeCanonical(input);
  const auto signature = value.valueForIntKey(WireCrypto::PackageKey::signature)->byteString();
  const Bytes unsignedPackage = value.mapDropping(WireCrypto::PackageKey::signature).encoded();
  if (!WireCrypto::verify(*signature, WireCrypto::signatureInput(unsignedPackage), senderPublic)) {
    std::abort();
  }
  if (result.semanticJSON.size() > WireCrypto::maxSemanticBytes) std::abort();
  if (result.packageSHA256 != WireCrypto::sha256(input)) std::abort();
  return 0;
}
