// Enrolment through the set-up form's path, by programs of the installed prefix, against the
// relay double process.
#include <gtest/gtest.h>

#include "EndToEndFixture.hpp"

namespace {

using namespace EndToEnd;

TEST_F(EndToEndTest, TwoDevicesOfTwoAccountsEnrolThroughTheSetUpForm) {
  Device& ana = addDevice("ana");
  Device& bruno = addDevice("bruno");

  const json anaEnrolled = ana.account({"enrol", "--email", "ana@example.com", "--password", "correct horse battery"});
  // An answer without a phase, such as the helper's error object, reads as an empty string and
  // fails here with the whole answer printed.
  ASSERT_EQ(anaEnrolled.value("phase", ""), "activated") << anaEnrolled.dump();
  const json brunoEnrolled =
      bruno.account({"enrol", "--email", "bruno@example.com", "--password", "correct horse battery"});
  ASSERT_EQ(brunoEnrolled.value("phase", ""), "activated") << brunoEnrolled.dump();
  EXPECT_NE(anaEnrolled.at("account_id"), brunoEnrolled.at("account_id"));

  // No --profile was passed, so the helper enrolled each device under its default, codex, and the
  // identity file must be there.
  for (const Device* device : {&ana, &bruno}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(device->profile("codex") / "v1/credentials/device-identity.json"));
  }
  // Exactly one device per enrolment: a lost or doubled registration changes the count.
  const auto devices = relay_.state().at("devices");
  EXPECT_EQ(devices.size(), 2u);
}

}  // namespace
