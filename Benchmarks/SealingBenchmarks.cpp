// Sealing a 1 KiB message for 1, 8 and 32 recipient devices and opening one package, beside the
// cost of the primitives they cannot avoid, measured in the same run: per recipient one Ed25519
// signature over the package and one X25519 agreement, per message the ChaCha20-Poly1305 body;
// opening costs one verification, one agreement and the two AEAD openings. The floor uses
// OpenSSL directly with keys and contexts prepared outside the timed loop.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "BenchmarkStatistics.hpp"
#include "CorvaneRaveded/EnvelopeSealer.hpp"
#include "CorvaneRaveded/PackageOpening.hpp"
#include "CorvaneRaveded/SealedPackage.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "CorvaneRaveded/WireOpenContext.hpp"

namespace {

using namespace CorvaneRaveded;


struct Keys {
  Bytes seed = Bytes(32, 0x0c);
  Bytes signPublic = WireCrypto::ed25519PublicKey(Bytes(32, 0x0c));
  std::vector<Bytes> recipientPrivates;
  std::vector<WireCrypto::Recipient> recipients;

  Keys() {
    for (int i = 0; i < 32; ++i) {
      Bytes privateKey(32, static_cast<std::uint8_t>(0x40 + i));
      recipients.push_back({Bytes(16, static_cast<std::uint8_t>(i)), WireCrypto::x25519PublicKey(privateKey)});
      recipientPrivates.push_back(std::move(privateKey));
    }
  }
};

const Keys& keys() {
  static const Keys k;
  return k;
}

// A 1 KiB semantic message; with its length field it pads into the 4096-byte bucket.
const Bytes& message() {
  static const Bytes json = [] {
    Bytes text = bytesOf(R"({"kind":"MESSAGE","body":")");
    while (text.size() < 1022) text.push_back('a');
    append(text, bytesOf("\"}"));
    return text;
  }();
  return json;
}

WireCrypto::FanoutResult sealFor(std::size_t count) {
  const std::vector<WireCrypto::Recipient> recipients(keys().recipients.begin(),
                                                      keys().recipients.begin() + count);
  return WireCrypto::sealFreshFanout(message(), Bytes(16, 1), Bytes(16, 3), keys().signPublic,
                                     keys().seed, recipients, 4, Bytes(32, 4), 1000, 2000);
}

void BM_SealFanout(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(sealFor(count));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealFanout)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);

void BM_OpenPackage(benchmark::State& state) {
  const Bytes package = sealFor(1).packages[0].result.package;
  const auto header = WireCrypto::packageHeaderReference(package);
  const WireOpenContext context{header.dizevuID,         header.senderDeviceID, header.recipientDeviceID,
                                header.senderSignKeyID,  header.recipientEncKeyID, header.rosterEpoch,
                                header.rosterHash,       1500};
  const WireCrypto::HeaderCheck check = [&](const WireCrypto::AuthenticatedHeader& h) { context.validate(h); };
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        WireCrypto::openMessage(package, keys().recipientPrivates[0], keys().signPublic, check));
  }
}
BENCHMARK(BM_OpenPackage)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);

// ---- The floor: raw OpenSSL with every key and context prepared in advance. ----

struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PKeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct MDContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

struct Floor {
  std::unique_ptr<EVP_PKEY, PKeyFree> signer{
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, keys().seed.data(), 32)};
  std::unique_ptr<EVP_PKEY, PKeyFree> verifier{
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, keys().signPublic.data(), 32)};
  std::unique_ptr<EVP_PKEY, PKeyFree> ephemeral{
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, Bytes(32, 0x07).data(), 32)};
  std::unique_ptr<EVP_PKEY, PKeyFree> peer{EVP_PKEY_new_raw_public_key(
      EVP_PKEY_X25519, nullptr, keys().recipients[0].encryptionPublicKey.data(), 32)};
  std::unique_ptr<EVP_PKEY_CTX, PKeyContextFree> derive{EVP_PKEY_CTX_new(ephemeral.get(), nullptr)};
  std::unique_ptr<EVP_MD_CTX, MDContextFree> digest{EVP_MD_CTX_new()};
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> cipher{EVP_CIPHER_CTX_new()};
  Bytes key = Bytes(32, 6);
  Bytes nonce = Bytes(12, 5);
  // The signed bytes of one package of the 1 KiB message: label, header, 4112-byte body and the
  // per-recipient fields, about 4.4 KB.
  Bytes signedBytes = Bytes(4400, 0x33);
  Bytes padded = Bytes(4096, 0x44);

  Floor() { EVP_PKEY_derive_init(derive.get()); }

  Bytes sign() {
    Bytes signature(64);
    std::size_t length = 64;
    EVP_DigestSignInit(digest.get(), nullptr, nullptr, nullptr, signer.get());
    EVP_DigestSign(digest.get(), signature.data(), &length, signedBytes.data(), signedBytes.size());
    return signature;
  }
  bool verify(const Bytes& signature) {
    EVP_DigestVerifyInit(digest.get(), nullptr, nullptr, nullptr, verifier.get());
    return EVP_DigestVerify(digest.get(), signature.data(), 64, signedBytes.data(), signedBytes.size()) == 1;
  }
  Bytes agree() {
    Bytes secret(32);
    std::size_t length = 32;
    EVP_PKEY_derive_set_peer(derive.get(), peer.get());
    EVP_PKEY_derive(derive.get(), secret.data(), &length);
    return secret;
  }
  Bytes aead(const Bytes& input, bool encrypt) {
    Bytes out(input.size() + 16);
    int length = 0;
    if (encrypt) {
      EVP_EncryptInit_ex(cipher.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data());
      EVP_EncryptUpdate(cipher.get(), out.data(), &length, input.data(), static_cast<int>(input.size()));
      EVP_EncryptFinal_ex(cipher.get(), out.data() + length, &length);
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + input.size());
    } else {
      EVP_DecryptInit_ex(cipher.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data());
      EVP_DecryptUpdate(cipher.get(), out.data(), &length, input.data(), static_cast<int>(input.size()));
    }
    return out;
  }
};

Floor& floor() {
  static Floor f;
  return f;
}

void BM_PrimitiveEd25519Sign(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(floor().sign());
}
BENCHMARK(BM_PrimitiveEd25519Sign)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);

void BM_PrimitiveEd25519Verify(benchmark::State& state) {
  const Bytes signature = floor().sign();
  for (auto _ : state) benchmark::DoNotOptimize(floor().verify(signature));
}
BENCHMARK(BM_PrimitiveEd25519Verify)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);

void BM_PrimitiveX25519Agreement(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(floor().agree());
}
BENCHMARK(BM_PrimitiveX25519Agreement)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);

void BM_PrimitiveBodyAEAD(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(floor().aead(floor().padded, true));
}
BENCHMARK(BM_PrimitiveBodyAEAD)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);

// What sealing for N devices cannot do without: N signatures, N agreements, one body encryption.
void BM_PrimitiveFloorSeal(benchmark::State& state) {
  const auto count = state.range(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(floor().aead(floor().padded, true));
    for (std::int64_t i = 0; i < count; ++i) {
      benchmark::DoNotOptimize(floor().agree());
      benchmark::DoNotOptimize(floor().sign());
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_PrimitiveFloorSeal)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);

// The same with the work that every message adds whatever its recipients: reading the signing
// key from its seed (deriving its public half, which sealing compares with the given one) and
// generating the ephemeral key.
void BM_PrimitiveFloorSealWithMessageKeys(benchmark::State& state) {
  const auto count = state.range(0);
  for (auto _ : state) {
    EVP_PKEY* signer = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, keys().seed.data(), 32);
    EVP_PKEY_CTX* generator = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    EVP_PKEY* ephemeral = nullptr;
    EVP_PKEY_keygen_init(generator);
    EVP_PKEY_keygen(generator, &ephemeral);
    benchmark::DoNotOptimize(floor().aead(floor().padded, true));
    for (std::int64_t i = 0; i < count; ++i) {
      benchmark::DoNotOptimize(floor().agree());
      benchmark::DoNotOptimize(floor().sign());
    }
    EVP_PKEY_free(ephemeral);
    EVP_PKEY_CTX_free(generator);
    EVP_PKEY_free(signer);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_PrimitiveFloorSealWithMessageKeys)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);

// What opening cannot do without: one verification, one agreement, the key unwrap and the body.
void BM_PrimitiveFloorOpen(benchmark::State& state) {
  const Bytes signature = floor().sign();
  const Bytes body = floor().aead(floor().padded, true);
  const Bytes wrapped(48, 0x22);
  for (auto _ : state) {
    benchmark::DoNotOptimize(floor().verify(signature));
    benchmark::DoNotOptimize(floor().agree());
    benchmark::DoNotOptimize(floor().aead(wrapped, false));
    benchmark::DoNotOptimize(floor().aead(body, false));
  }
}
BENCHMARK(BM_PrimitiveFloorOpen)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);

// The same with reading the receiver's X25519 private key from its raw bytes, which OpenSSL
// cannot do without computing its public half.
void BM_PrimitiveFloorOpenWithKeyRead(benchmark::State& state) {
  const Bytes signature = floor().sign();
  const Bytes body = floor().aead(floor().padded, true);
  const Bytes wrapped(48, 0x22);
  for (auto _ : state) {
    EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, keys().recipientPrivates[0].data(), 32);
    benchmark::DoNotOptimize(floor().verify(signature));
    benchmark::DoNotOptimize(floor().agree());
    benchmark::DoNotOptimize(floor().aead(wrapped, false));
    benchmark::DoNotOptimize(floor().aead(body, false));
    EVP_PKEY_free(own);
  }
}
BENCHMARK(BM_PrimitiveFloorOpenWithKeyRead)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", minimum);

}  // namespace
