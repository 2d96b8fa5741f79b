/*
 * Times the opening of one sealed package while the roster chain behind it grows from 1 to 1024
 * epochs. A scenario creates two devices, appends the rosters, connects a wire directory to an
 * in-memory transport and seals a package from owner to reader under the last epoch. Each timed
 * open sends its listing requests through the client to that transport, which answers from the
 * same fixtures. The devices must exist before the transport is built, and the fixtures must
 * outlive it.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <charconv>
#include <map>
#include <memory>
#include <string>

#include "CorvaneRaveded/DeviceAuthority.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/EnvelopeSealer.hpp"
#include "CorvaneRaveded/RavededClient.hpp"
#include "CorvaneRaveded/RavededWireDirectory.hpp"
#include "CorvaneRaveded/RosterFloorStore.hpp"
#include "TestSupport/WireFixtures.hpp"

// Every `open` re-reads and re-verifies the whole roster chain, so its cost is expected to grow
// linearly with the number of epochs (one signature check per record, one listing request per 64
// records), with a constant part for the identity listings and the package itself. The relay's
// listings are answered from memory, so the figures hold the client, decoding and verification only.

namespace {

using namespace CorvaneRaveded;
using CorvaneTestSupport::WireFixtures;

// Answers the two listing paths from fixtures, with a fresh nonce each time, as the relay pages them.
class InMemoryListings final : public RavededHTTPTransport {
 public:
  // Requests name a device by its hex id while the fixtures look it up by name, hence this reverse
  // map. An id outside these two makes the later at() throw.
  explicit InMemoryListings(const WireFixtures& fixtures) : fixtures_(fixtures) {
    for (const char* name : {"owner", "reader"}) devices_[Hex::encode(fixtures.device(name).deviceID)] = name;
  }

  RavededHTTPResponse send(const RavededHTTPRequest& request) override {
    RavededHTTPResponse response;
    response.status = 200;
    Bytes nonce(32, 0);
    // Incrementing before use gives each response its own number, even if sends overlap.
    const auto count = ++sent_;
    // Spreads the counter over the first eight bytes, lowest byte first: 258 gives 2, 1 and then
    // zeros. Distinct counts therefore give distinct nonces.
    for (int index = 0; index < 8; ++index) nonce[index] = static_cast<std::uint8_t>(count >> (8 * index));
    response.headers.push_back({"DPoP-Nonce", CanonicalBase64::encode(nonce)});
    const std::string& url = request.url;
    const auto query = url.find('?');
    const std::string path = url.substr(0, query);
    const std::uint64_t cursor = cursorOf(url.substr(query + 1));
    // Any path without this suffix is treated as an identity listing, so another kind of request
    // needs its own branch before the else.
    if (path.ends_with("/rosters")) {
      response.body = bytesOf(fixtures_.rosterPageBody(cursor, 64));
    } else {
      // Steps back over the 11 characters of the suffix and the 32 hex digits of a 16-byte id, so
      // the id starts 43 characters before the end.
      const std::string device = path.substr(path.size() - std::string("/identities").size() - 32, 32);
      response.body = bytesOf(fixtures_.device(devices_.at(device)).identityListBody(cursor));
    }
    return response;
  }

 private:
  // Reads the digits after the first equals sign and stops at the first other character, so
  // "x=64&y=1" gives 64. Without digits there, or on overflow, the value stays 0.
  static std::uint64_t cursorOf(const std::string& query) {
    const auto equals = query.find('=');
    std::uint64_t value = 0;
    std::from_chars(query.data() + equals + 1, query.data() + query.size(), value);
    return value;
  }

  // Not owned: the scenario declares its fixtures before the transport, so they are destroyed
  // after it.
  const WireFixtures& fixtures_;
  std::map<std::string, std::string> devices_;
  std::atomic<std::uint64_t> sent_{0};
};

struct OpenScenario {
  WireFixtures fixtures{"benchmark-dizevu"};
  std::shared_ptr<InMemoryListings> transport;
  std::unique_ptr<RavededWireDirectory> reader;
  Bytes package;

  // Needs at least one epoch, since the package is sealed against the roster numbered epochs and
  // zero would append none.
  explicit OpenScenario(std::uint64_t epochs) {
    fixtures.addDevice("owner", "olga");
    fixtures.addDevice("reader", "rui");
    const std::vector<WireRoster::Member> rows = {
        fixtures.device("owner").member(CorvaneTestSupport::fixtureAIID("olga-codex"), WireRoster::Role::owner),
        fixtures.device("reader").member(CorvaneTestSupport::fixtureAIID("rui-claude"), WireRoster::Role::member)};
    // The same two members are repeated in every epoch, so only the length of the chain varies
    // between runs.
    for (std::uint64_t epoch = 1; epoch <= epochs; ++epoch) fixtures.appendRoster(rows, "owner");

    transport = std::make_shared<InMemoryListings>(fixtures);
    // The .invalid domain is reserved and never resolves; requests are answered by the transport
    // passed beside it.
    auto client = std::make_shared<RavededClient>(RavededEndpoint::fromHost("relay.invalid"), transport);
    DeviceAuthKeyPair key;
    DeviceSession session;
    session.accountID = std::string(32, 'a');
    session.deviceID = Hex::encode(fixtures.device("reader").deviceID);
    // The session carries the id of the key pair generated above, and both are handed over
    // together, so they must stay a matching pair.
    session.cnfAuthKeyID = key.publicKey().keyIDHex(KeyPurpose::deviceAuth);
    session.accessToken = RedactedSecret("access-token");
    session.refreshToken = RedactedSecret("refresh-token");
    session.initialDPoPNonce = Bytes(32, 1);
    session.expiresAt = 4'000'000'000;
    client->adopt(DeviceAuthority(session, key), std::nullopt, nullptr);

    const auto& readerKeys = fixtures.device("reader").keys();
    // The reader and its floor store are built once, so whatever the store keeps carries over from
    // one iteration to the next.
    reader = std::make_unique<RavededWireDirectory>(
        client, fixtures.device("reader").deviceID,
        LocalWireIdentity::fromRawPrivateKeys(readerKeys.encPrivate, readerKeys.signPrivate),
        std::make_shared<InMemoryWireRosterFloorStore>());

    const auto& owner = fixtures.device("owner");
    package = WireCrypto::sealFresh(bytesOf("{}"), fixtures.dizevuID(), owner.deviceID, owner.keys().signPublic,
                                    owner.keys().signPrivate, fixtures.device("reader").deviceID,
                                    readerKeys.encPublic, epochs, fixtures.roster(epochs).rosterHash, 1'800'000'000,
                                    1'800'003'600)
                  .package;
  }
};

// Signing up to 1024 rosters happens here, before the loop, and is not timed.
void BM_WireDirectoryOpen(benchmark::State& state) {
  OpenScenario scenario(static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) {
    // The opening time lies 100 seconds after sealing and within the package's 3600-second
    // lifetime.
    benchmark::DoNotOptimize(scenario.reader->open(scenario.package, scenario.fixtures.dizevuID(), 1'800'000'100));
  }
  // Gives the linear fit its N, the epoch count; 64 epochs fill one page of the listing and 1024
  // fill sixteen.
  state.SetComplexityN(state.range(0));
  state.counters["epochs"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_WireDirectoryOpen)->Arg(1)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
