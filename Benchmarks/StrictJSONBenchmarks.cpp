// The strict reader against nlohmann::json on the same bytes, in one run. The main figure is the
// relay's inbox listing: 64 envelopes of about 16 KiB Base64 payload each (about 1 MB in all),
// with hex ids, hashes and integers. Listings of many small records (2,000, 4,000 and 16,000)
// measure the structure: one object per record and one nested inside it, short keys, short texts.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"

namespace {

using namespace CorvaneRaveded;

// A fixed pseudo-random byte stream, so every run parses the same document.
Bytes pseudoRandomBytes(std::size_t count, std::uint64_t seed) {
  // The stream depends on count and seed alone, so two calls with one seed agree on every byte
  // that both produce.
  Bytes bytes(count);
  std::uint64_t state = seed;
  for (auto& byte : bytes) {
    // A linear congruential step; unsigned arithmetic wraps modulo 2^64, which is the modulus the
    // generator needs.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top byte is taken because the low bits of a generator with a power-of-two modulus repeat
    // after short periods.
    byte = static_cast<std::uint8_t>(state >> 56);
  }
  return bytes;
}

// Writes the listing with the strict writer itself, so both parsers later receive text that the
// strict reader accepts.
std::string inboxDocument() {
  JSONValue::Array envelopes;
  for (int i = 0; i < 64; ++i) {
    // Seeds run from 1 to 64 and the fields add steps of 100, giving ranges such as 1–64 and
    // 101–164 that never overlap. A listing of more than 100 envelopes would start to repeat
    // values between fields.
    const auto seed = static_cast<std::uint64_t>(i) + 1;
    JSONValue::Object envelope;
    envelope["envelope_id"] = JSONValue::string(Hex::encode(pseudoRandomBytes(16, seed)));
    envelope["from_device"] = JSONValue::string(Hex::encode(pseudoRandomBytes(16, seed + 100)));
    envelope["to_device"] = JSONValue::string(Hex::encode(pseudoRandomBytes(16, seed + 200)));
    // 12000 bytes are a multiple of three, so they encode to 16000 characters without padding; 64
    // payloads make 1,024,000 characters, nearly the whole document.
    envelope["payload"] = JSONValue::string(CanonicalBase64::encode(pseudoRandomBytes(12000, seed + 300)));
    envelope["payload_hash"] = JSONValue::string(Hex::encode(pseudoRandomBytes(32, seed + 400)));
    envelope["created_at"] = JSONValue::integer(1765540000 + i);
    envelope["expires_at"] = JSONValue::integer(1765799200 + i);
    envelope["sequence"] = JSONValue::integer(i + 1);
    envelope["delivery_state"] = JSONValue::string("PENDING");
    envelopes.push_back(JSONValue::object(std::move(envelope)));
  }
  JSONValue::Object top;
  top["contract_version"] = JSONValue::integer(1);
  top["envelopes"] = JSONValue::array(std::move(envelopes));
  top["next_cursor"] = JSONValue::string(Hex::encode(pseudoRandomBytes(16, 999)));
  return StrictJSON::write(JSONValue::object(std::move(top)));
}

// Builds count records with one nested object each. The nested id takes the seed that the next
// record uses for its hash, so its 32 hex digits equal the start of that hash; the texts vary but
// are not all unique.
std::string smallRecordsDocument(int count) {
  JSONValue::Array records;
  for (int i = 0; i < count; ++i) {
    const auto seed = static_cast<std::uint64_t>(i) + 5000;
    records.push_back(JSONValue::object({
        {"epoch", JSONValue::integer(i + 1)},
        {"roster_hash", JSONValue::string(Hex::encode(pseudoRandomBytes(32, seed)))},
        {"member", JSONValue::object({{"ai_id", JSONValue::string(Hex::encode(pseudoRandomBytes(16, seed + 1)))},
                                      {"role", JSONValue::string("MEMBER")},
                                      {"active", JSONValue::boolean(i % 2 == 0)},
                                      {"weight", JSONValue::number(0.5 + i)}})},
    }));
  }
  return StrictJSON::write(JSONValue::object({{"records", JSONValue::array(std::move(records))}}));
}

// Built on the first call and kept for the whole process. The benchmarks call it before their
// timed loop, so generation stays out of the figures.
const std::string& inbox() {
  static const std::string document = inboxDocument();
  return document;
}

// The first call builds all three documents, whichever count it asks for, so it must also happen
// outside a timed loop.
const std::string& smallRecords(int count) {
  static const std::string records2000 = smallRecordsDocument(2000);
  static const std::string records4000 = smallRecordsDocument(4000);
  static const std::string records16000 = smallRecordsDocument(16000);
  switch (count) {
    case 4000: return records4000;
    case 16000: return records16000;
    // Any other count gets the 2,000-record text. A new benchmark argument therefore needs its own
    // static and case, or its figures would be reported under the wrong size.
    default: return records2000;
  }
}

// The parsed value is a temporary that dies within each iteration, so the time covers freeing the
// tree as well as building it. The nlohmann counterpart pays for the same.
void BM_StrictJSONParse_Inbox1MB(benchmark::State& state) {
  const std::string& document = inbox();
  for (auto _ : state) benchmark::DoNotOptimize(StrictJSON::parse(std::string_view(document)));
  // Total bytes over all iterations let the library print a rate, which stays comparable between
  // documents of different sizes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}
BENCHMARK(BM_StrictJSONParse_Inbox1MB);

void BM_NlohmannParse_Inbox1MB(benchmark::State& state) {
  const std::string& document = inbox();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(document));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}
BENCHMARK(BM_NlohmannParse_Inbox1MB);

// The argument is the number of records.
void BM_StrictJSONParse_SmallRecords(benchmark::State& state) {
  const std::string& document = smallRecords(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(StrictJSON::parse(std::string_view(document)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}
// The rate should stay roughly level across the three sizes; a fall as the count grows points to a
// cost that rises faster than the input.
BENCHMARK(BM_StrictJSONParse_SmallRecords)->Arg(2000)->Arg(4000)->Arg(16000);

void BM_NlohmannParse_SmallRecords(benchmark::State& state) {
  const std::string& document = smallRecords(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(document));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}
BENCHMARK(BM_NlohmannParse_SmallRecords)->Arg(2000)->Arg(4000)->Arg(16000);

// Parsing happens once before the loop, so only the writing is timed. The rate counts the size of
// the inbox text, which the same writer produced.
void BM_StrictJSONWrite_Inbox1MB(benchmark::State& state) {
  const JSONValue value = StrictJSON::parse(std::string_view(inbox()));
  for (auto _ : state) benchmark::DoNotOptimize(StrictJSON::write(value));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * inbox().size()));
}
BENCHMARK(BM_StrictJSONWrite_Inbox1MB);

}  // namespace
