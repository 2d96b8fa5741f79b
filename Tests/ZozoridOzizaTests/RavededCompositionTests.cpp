/*
 * Checks how the stored device identity decides the composition a launch starts with: no file
 * means not enrolled, a readable identity with a valid host is restored, and anything else is
 * unusable with a reason. Each case prepares the file through a store in its own temporary
 * directory, then composes from that same store. Composing must neither create a missing file nor
 * change or remove one it cannot use.
 */
#include "ZozoridOziza/RavededComposition.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "CorvaneRaveded/OwnerOnlyFileAuthorityStore.hpp"
#include "StoreTestSupport.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace ZozoridOziza {
namespace {

namespace fs = std::filesystem;
using CorvaneRaveded::DeviceAuthKeyPair;
using CorvaneRaveded::OwnerOnlyFileDeviceIdentityStore;
using CorvaneRaveded::RavededEndpoint;
using CorvaneRaveded::StoredDeviceIdentity;

using StoreTesting::contents;

// temp has to be declared before store: members are initialised in declaration order, and the
// store's path is built from temp.path().
struct CompositionFixture {
  CorvaneTesting::TemporaryDirectory temp;
  std::shared_ptr<OwnerOnlyFileDeviceIdentityStore> store =
      std::make_shared<OwnerOnlyFileDeviceIdentityStore>(temp.path() / "credentials");

  // Only the host varies; the two 32-character ids are fixed, so calling this again with the same
  // host gives an equal identity to compare with.
  StoredDeviceIdentity identity(std::string host) const {
    return {std::string(32, 'a'), std::string(32, 'd'), std::move(host)};
  }
  RavededComposition compose() const { return RavededAssembly(store).compose(); }
};

TEST(RavededCompositionTest, NoIdentityFileIsNotEnrolled) {
  CompositionFixture fixture;
  EXPECT_EQ(fixture.compose(), RavededComposition::notEnrolled());
  // Looking for an identity must not leave a file behind, or the next launch would no longer see
  // an unenrolled profile.
  EXPECT_FALSE(fs::exists(fixture.store->url()));
}

TEST(RavededCompositionTest, ReadableIdentityWithAValidHostIsRestoredUnchanged) {
  for (const std::string host : {"relay.example.com", "relay.example.com:8443", "127.0.0.1:4433"}) {
    SCOPED_TRACE(host);
    CompositionFixture fixture;
    fixture.store->save(fixture.identity(host), DeviceAuthKeyPair());
    const auto composed = fixture.compose();
    // An ASSERT, because the lines below dereference restored() and make sense only for this kind.
    ASSERT_EQ(composed.kind(), RavededComposition::Case::identityRestored);
    EXPECT_EQ(composed.restored()->identity, fixture.identity(host));
    EXPECT_EQ(composed.restored()->endpoint, RavededEndpoint::fromHost(host));
    // The port is part of the host text: "relay.example.com:8443" has to come back whole.
    EXPECT_EQ(composed.restored()->endpoint.host(), host);
  }
}

TEST(RavededCompositionTest, UnusableIdentitiesGiveTheirReasonAndLeaveTheFileAlone) {
  struct Case {
    const char* name;
    std::function<void(CompositionFixture&)> prepare;
    const char* reason;
  };
  // The first three cases expect the first reason, as the file cannot be loaded. The other four
  // store a well-formed identity whose host is refused, and expect the second.
  const char* unreadable = "the stored device identity could not be read";
  const char* badEndpoint = "the stored endpoint is not a valid contract-v1 root";
  const Case cases[] = {
      {"group readable",
       [](CompositionFixture& f) {
         f.store->save(f.identity("relay.example.com"), DeviceAuthKeyPair());
         // 0640 adds read access for the group. The content stays valid, so the mode alone makes
         // the identity unusable.
         ASSERT_EQ(::chmod(f.store->url().c_str(), 0640), 0);
       },
       unreadable},
      {"not JSON",
       [](CompositionFixture& f) {
         f.store->save(f.identity("relay.example.com"), DeviceAuthKeyPair());
         // Saving first and then truncating keeps the mode the store gave the file, so the bad
         // content is what fails here and not the permissions.
         std::ofstream(f.store->url(), std::ios::binary | std::ios::trunc) << "{not json";
       },
       unreadable},
      {"a directory in its place",
       [](CompositionFixture& f) { fs::create_directories(f.store->url()); }, unreadable},
      {"empty host", [](CompositionFixture& f) { f.store->save(f.identity(""), DeviceAuthKeyPair()); }, badEndpoint},
      {"host with a path",
       [](CompositionFixture& f) { f.store->save(f.identity("relay.example.com/x"), DeviceAuthKeyPair()); },
       badEndpoint},
      {"host with user information",
       [](CompositionFixture& f) { f.store->save(f.identity("user@relay.example.com"), DeviceAuthKeyPair()); },
       badEndpoint},
      {"host with a space",
       [](CompositionFixture& f) { f.store->save(f.identity("relay example.com"), DeviceAuthKeyPair()); },
       badEndpoint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompositionFixture fixture;
    c.prepare(fixture);
    // The directory case has no text to compare, so for it only the existence check below applies.
    const bool isFile = fs::is_regular_file(fixture.store->url());
    const std::string before = isFile ? contents(fixture.store->url()) : "";
    const auto composed = fixture.compose();
    ASSERT_EQ(composed.kind(), RavededComposition::Case::unusableIdentity);
    EXPECT_EQ(composed.unusable()->reason, c.reason);
    EXPECT_TRUE(fs::exists(fixture.store->url()));
    if (isFile) {
      EXPECT_EQ(contents(fixture.store->url()), before);
    }
  }
}

}  // namespace
}  // namespace ZozoridOziza
