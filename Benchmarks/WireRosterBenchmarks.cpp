#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "CorvaneRaveded/WireRoster.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"

// Verification is meant to be one pass over the rows: the time per row should stay flat as rosters
// grow from a handful of rows to thousands.

namespace {

using namespace CorvaneRaveded;

struct SignedRoster {
  Bytes dizevu = Bytes(16, 0x22);
  Bytes signingKey = Bytes(32, 0x2A);
  Bytes publicKey = WireCrypto::ed25519PublicKey(signingKey);
  Bytes record;
};

SignedRoster rosterOf(std::size_t rows) {
  SignedRoster roster;
  std::vector<WireRoster::Member> members;
  for (std::size_t index = 0; index < rows; ++index) {
    Bytes device(16, 0);
    device[14] = static_cast<std::uint8_t>(index / 4 >> 8);
    device[15] = static_cast<std::uint8_t>(index / 4);  // four agents per device
    members.push_back(WireRoster::Member{Bytes(16, 1), "agent-" + std::to_string(index), device, Bytes(16, 3),
                                         Bytes(16, 4), 1, index == 0 ? WireRoster::Role::owner : WireRoster::Role::member});
  }
  // Rows of one device must agree: the first row's role is owner, so give every row of device 0 that role.
  for (auto& member : members) {
    if (member.deviceID == members.front().deviceID) member.role = WireRoster::Role::owner;
  }
  roster.record = WireRoster::signedRoster(roster.dizevu, 1, Bytes(32, 0), 0, Bytes(16, 9), Bytes(16, 4), members,
                                           roster.signingKey);
  return roster;
}

void BM_VerifySnapshot(benchmark::State& state) {
  const SignedRoster roster = rosterOf(static_cast<std::size_t>(state.range(0)));
  const WireRoster::SignerKeyResolver resolver = [&](ByteView, ByteView) -> std::optional<Bytes> {
    return roster.publicKey;
  };
  for (auto _ : state) {
    benchmark::DoNotOptimize(WireRoster::verifySnapshot(roster.record, roster.dizevu, resolver));
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VerifySnapshot)->RangeMultiplier(4)->Range(4, 4096)->Complexity(benchmark::oN);

}  // namespace
