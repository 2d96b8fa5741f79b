// The installed layout: programs in <prefix>/bin find their data folder and the relay's address
// beside them, and trust the test relay's CA only through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include "EndToEndFixture.hpp"

namespace {

using namespace EndToEnd;

TEST_F(EndToEndTest, TheInstalledProgramsFindTheRelayInInfoJSONAndTrustItOnlyThroughSSLCertFile) {
  Device& device = addDevice("a");

  const json found = device.account({"relay"});
  EXPECT_EQ(found.at("exit"), 0) << found.dump();
  EXPECT_EQ(found.at("data_folder"), prefix_.dataFolder().string());
  EXPECT_EQ(found.at("address"), relay_.address());
  EXPECT_EQ(found.value("status", 0), 401) << found.dump();  // reached: no session, the relay's refusal

  for (const std::string& unset : std::vector<std::string>{"SSL_CERT_FILE=", "SSL_CERT_FILE=" + (device.root() / "missing.pem").string()}) {
    const json refused = device.account({"relay"}, {unset});
    EXPECT_EQ(refused.value("transport", ""), "tlsFailed") << unset << ": " << refused.dump();
  }
  EXPECT_EQ(relay_.requestsMatching("GET", "/envelopes").size(), 1u);

  // The executable runs from the prefix like from the build tree.
  const RunResult help = device.run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.standardOutput.find("usage: RadedazAvu"), std::string::npos);
}

}  // namespace
