/*
 * Times encoding and decoding of one 64-member record through two CBOR implementations: the
 * integer-keyed `CBOR` type and the general `CBORValue` tree with `CanonicalCBOR`. A builder for
 * each side produces the same logical record, and each benchmark prepares its input before the
 * timed loop, so that building it is not measured. Time per iteration is one whole record; the
 * byte counts add a throughput figure.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CorvaneRaveded/CanonicalCBOR.hpp"
#include "CorvaneRaveded/WireCanonicalCBOR.hpp"

namespace {

using namespace CorvaneRaveded;

// Both builders loop to this count, and the benchmark names carry the same 64.
constexpr std::uint64_t memberCount = 64;

// A roster-sized record: a header and 64 member rows, each a small integer-keyed map of ids,
// keys, a role and a short name.
CBOR wireRoster() {
  std::vector<CBOR> members;
  for (std::uint64_t i = 0; i < memberCount; ++i) {
    // Varies the filler from row to row: member 5 gets ids of bytes 5 and 6 and keys of bytes 7
    // and 8. The highest value is 63 + 3 = 66, so nothing wraps in a byte.
    const auto seed = static_cast<std::uint8_t>(i);
    members.push_back(CBOR::map({
        {0, CBOR::bytes(Bytes(16, seed))},
        {1, CBOR::bytes(Bytes(16, static_cast<std::uint8_t>(seed + 1)))},
        {2, CBOR::bytes(Bytes(32, static_cast<std::uint8_t>(seed + 2)))},
        {3, CBOR::bytes(Bytes(32, static_cast<std::uint8_t>(seed + 3)))},
        {4, CBOR::text(i == 0 ? "OWNER" : "MEMBER")},
        {5, CBOR::text("Member " + std::to_string(i))},
        {6, CBOR::uint(1760000000 + i)},
    }));
  }
  return CBOR::map({
      {0, CBOR::uint(1)},
      {1, CBOR::bytes(Bytes(16, 0xD1))},
      {2, CBOR::uint(42)},
      {3, CBOR::bytes(Bytes(32, 0xAB))},
      {4, CBOR::array(std::move(members))},
  });
}

// Mirrors `wireRoster` entry by entry, except that map keys are values themselves here. A change
// to one builder needs the same change in the other, or the two sides no longer time the same
// record.
CBORValue generalRoster() {
  std::vector<CBORValue> members;
  for (std::uint64_t i = 0; i < memberCount; ++i) {
    const auto seed = static_cast<std::uint8_t>(i);
    members.push_back(CBORValue::map({
        {CBORValue::uint(0), CBORValue::bytes(Bytes(16, seed))},
        {CBORValue::uint(1), CBORValue::bytes(Bytes(16, static_cast<std::uint8_t>(seed + 1)))},
        {CBORValue::uint(2), CBORValue::bytes(Bytes(32, static_cast<std::uint8_t>(seed + 2)))},
        {CBORValue::uint(3), CBORValue::bytes(Bytes(32, static_cast<std::uint8_t>(seed + 3)))},
        {CBORValue::uint(4), CBORValue::text(i == 0 ? "OWNER" : "MEMBER")},
        {CBORValue::uint(5), CBORValue::text("Member " + std::to_string(i))},
        {CBORValue::uint(6), CBORValue::uint(1760000000 + i)},
    }));
  }
  return CBORValue::map({
      {CBORValue::uint(0), CBORValue::uint(1)},
      {CBORValue::uint(1), CBORValue::bytes(Bytes(16, 0xD1))},
      {CBORValue::uint(2), CBORValue::uint(42)},
      {CBORValue::uint(3), CBORValue::bytes(Bytes(32, 0xAB))},
      {CBORValue::uint(4), CBORValue::array(std::move(members))},
  });
}

void BM_WireCBOREncodeRoster64(benchmark::State& state) {
  const CBOR roster = wireRoster();
  for (auto _ : state) benchmark::DoNotOptimize(roster.encoded());
  // The extra encoding that yields the size runs after the loop has stopped the timer. Iterations
  // times the size of one record gives the total bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * roster.encoded().size()));
}
BENCHMARK(BM_WireCBOREncodeRoster64);

void BM_WireCBORDecodeRoster64(benchmark::State& state) {
  const Bytes encoded = wireRoster().encoded();
  for (auto _ : state) benchmark::DoNotOptimize(CBOR::decodeCanonical(encoded));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(BM_WireCBORDecodeRoster64);

void BM_CanonicalCBOREncodeRoster64(benchmark::State& state) {
  const CBORValue roster = generalRoster();
  for (auto _ : state) benchmark::DoNotOptimize(CanonicalCBOR::encode(roster));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * CanonicalCBOR::encode(roster).size()));
}
BENCHMARK(BM_CanonicalCBOREncodeRoster64);

void BM_CanonicalCBORDecodeRoster64(benchmark::State& state) {
  // Encoded once, ahead of the loop, by the encoder that belongs to this decoder.
  const Bytes encoded = CanonicalCBOR::encode(generalRoster());
  for (auto _ : state) benchmark::DoNotOptimize(CanonicalCBOR::decodeStrict(encoded));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(BM_CanonicalCBORDecodeRoster64);

}  // namespace
