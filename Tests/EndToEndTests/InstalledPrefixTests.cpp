// The installed layout: programs in <prefix>/bin find their data folder and the relay's address
// beside them, and trust the test relay's CA only through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "EndToEndFixture.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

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

std::string contents(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

RunResult runProgram(const std::filesystem::path& program, std::vector<std::string> arguments,
                     std::vector<std::string> environment = {"PATH=/usr/bin:/bin"}) {
  ChildOptions options;
  options.program = program;
  options.arguments = std::move(arguments);
  options.environment = std::move(environment);
  return runToEnd(options, "", std::chrono::seconds(120));
}

// `cmake --install` into a person's ~/.local (a home whose path needs quoting): the program, its data
// folder, and the launcher entry and icon through which the desktop lists "Corvane Zedi"; launch at
// login counts exactly that copy as installed.
TEST(InstalledTreeTest, CMakeInstallLaysOutTheProgramItsDataAndTheDesktopsLauncher) {
  namespace fs = std::filesystem;
  CorvaneTesting::TemporaryDirectory temp("corvane-install");
  const fs::path home = temp.path() / "home of ana";
  const fs::path prefix = home / ".local";
  fs::create_directories(home);

  const RunResult install = runProgram(CORVANE_E2E_CMAKE, {"--install", CORVANE_E2E_BUILD_FOLDER, "--prefix", prefix.string()});
  ASSERT_EQ(install.status, 0) << install.standardOutput << install.standardError;

  const fs::path data = prefix / "share" / "corvane-zedi";
  EXPECT_EQ(contents(data / "Info.json"), contents(fs::path(CORVANE_E2E_BUILD_FOLDER) / "share" / "corvane-zedi" / "Info.json"));
  for (const fs::path& file : {data / "corvane-skill" / "SKILL.md", data / "MenuBarIcon.svg",
                               prefix / "share" / "icons" / "hicolor" / "scalable" / "apps" / "corvane-zedi.svg"}) {
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
  }
  const fs::path entry = prefix / "share" / "applications" / "corvane-zedi.desktop";
  const std::string text = contents(entry);
  EXPECT_NE(text.find("\nName=Corvane Zedi\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"" + (prefix / "bin" / "RadedazAvu").string() + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=corvane-zedi\n"), std::string::npos) << text;
  const RunResult validated = runProgram("/usr/bin/desktop-file-validate", {entry.string()});
  EXPECT_EQ(validated.status, 0) << validated.standardOutput << validated.standardError;
  EXPECT_EQ(validated.standardOutput + validated.standardError, "");

  // Another install after it, into another prefix (as root's into /usr/local and a person's into
  // ~/.local): each launcher names its own copy, and the launcher entry is written only into the
  // destination, never into the build folder that both installs read.
  const fs::path other = temp.path() / "usr local";
  const RunResult second = runProgram(CORVANE_E2E_CMAKE, {"--install", CORVANE_E2E_BUILD_FOLDER, "--prefix", other.string()});
  ASSERT_EQ(second.status, 0) << second.standardOutput << second.standardError;
  const std::string otherText = contents(other / "share" / "applications" / "corvane-zedi.desktop");
  EXPECT_NE(otherText.find("\nExec=\"" + (other / "bin" / "RadedazAvu").string() + "\"\n"), std::string::npos) << otherText;
  EXPECT_EQ(contents(entry), text);
  const std::string inBuild = contents(fs::path(CORVANE_E2E_BUILD_FOLDER) / "Resources" / "corvane-zedi.desktop");
  EXPECT_EQ(inBuild.find(temp.path().string()), std::string::npos) << inBuild;

  const RunResult help = runProgram(prefix / "bin" / "RadedazAvu", {"--help"}, {"PATH=/usr/bin:/bin", "HOME=" + home.string()});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.standardOutput.find("usage: RadedazAvu"), std::string::npos);

  // The application's own decision, made by a program of the same code placed beside it: run from
  // the person's home (this tree mounted over the password database's home, as the application finds
  // it), the copy is installed; the same files seen from anywhere else are not. The mount needs a
  // private mount namespace, which a chroot or a container may not give: without one, the install and
  // launcher checks above still count, and only this part is skipped.
  const fs::path decider = prefix / "bin" / "corvane-e2e-account";
  fs::copy_file(builtAccountHelper(), decider);
  const RunResult elsewhere = runProgram(decider, {"installed"}, {"PATH=/usr/bin:/bin", "HOME=" + databaseHome().string()});
  EXPECT_EQ(elsewhere.standardOutput, "{\"installed\":false}\n") << elsewhere.standardError;
  if (const std::string reason = CorvaneTesting::homeOverlayUnavailableReason(); !reason.empty()) {
    GTEST_SKIP() << "the copy seen from the person's home: " << reason;
  }
  ChildOptions fromHome;
  fromHome.program = databaseHome() / ".local" / "bin" / "corvane-e2e-account";
  fromHome.arguments = {"installed"};
  fromHome.environment = {"PATH=/usr/bin:/bin", "HOME=" + databaseHome().string()};
  fromHome.homeOverlay = home;
  const RunResult inHome = runToEnd(fromHome, "");
  EXPECT_EQ(inHome.standardOutput, "{\"installed\":true}\n") << inHome.standardError;
}

}  // namespace
