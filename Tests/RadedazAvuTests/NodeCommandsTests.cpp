/*
 * Checks how the name of a command-line tool becomes the path to run: the place in the home first,
 * then the fixed system places, then the search path, and the bare name when nothing is found. The
 * home and the search path are handed over in a structure, and small scripts in a temporary folder
 * play the tools, so most cases do not hang on the machine's own settings.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "RadedazAvu/NodeCommands.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using RadedazAvu::NodeCommandEnvironment;
namespace Commands = RadedazAvu::NodeCommands;

// The temporary stream closes at the end of its statement, so the script is complete before its
// mode is set. The mode is what makes it a candidate.
void executable(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  ::chmod(path.c_str(), 0755);
}

TEST(NodeCommands, TheHomeCandidateComesFirstAndALinkGivesItsTarget) {
  CorvaneTesting::TemporaryDirectory temp;
  const fs::path target = temp / "versions/claude-2.1";
  executable(target);
  fs::create_directories(temp / "home/.local/bin");
  fs::create_symlink(target, temp / "home/.local/bin/claude");
  // A rival on the search path, which must lose to the link in the home.
  executable(temp / "path/claude");
  const NodeCommandEnvironment environment{temp / "home", (temp / "path").string()};
  EXPECT_EQ(Commands::claudeCommand(environment), target.string());
}

TEST(NodeCommands, TheSearchPathIsTriedInOrderAfterTheFixedPlacesThenTheBareName) {
  CorvaneTesting::TemporaryDirectory temp;
  const std::string tool = "corvane-node-test-tool";
  executable(temp / "second" / tool);
  executable(temp / "third" / tool);
  // The first folder does not exist and the double colon leaves an empty entry; both must be
  // passed over without ending the search.
  const NodeCommandEnvironment environment{temp / "home",
                                           (temp / "first").string() + "::" + (temp / "second").string() + ":" +
                                               (temp / "third").string()};
  EXPECT_EQ(Commands::resolve(tool, environment), (temp / "second" / tool).string());
  EXPECT_EQ(Commands::resolve(tool, {temp / "home", (temp / "first").string()}), tool);
  // A file that cannot be run is no candidate.
  ::chmod((temp / "second" / tool).c_str(), 0644);
  EXPECT_EQ(Commands::resolve(tool, environment), (temp / "third" / tool).string());
}

TEST(NodeCommands, WithoutPATHOnlyUsrBinAndBinAreSearched) {
  EXPECT_EQ(Commands::searchPath(std::nullopt), (std::vector<std::string>{"/usr/bin", "/bin"}));
  // The empty pieces at the start, middle and end are dropped. A shell would take them for the
  // current folder.
  EXPECT_EQ(Commands::searchPath(std::string(":/a::/b:")), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(Commands::resolve("corvane-no-such-tool", {std::nullopt, std::nullopt}), "corvane-no-such-tool");
  const std::string shell = Commands::resolve("sh", {std::nullopt, std::nullopt});
  // Compared with the resolved path, since /bin/sh is often a link and the answer is the link's
  // target.
  EXPECT_EQ(shell, fs::canonical("/bin/sh").string());
}

TEST(NodeCommands, TheFixedPlacesInOrder) {
  EXPECT_EQ(Commands::fixedCandidates("codex", fs::path("/home/ana")),
            (std::vector<fs::path>{"/home/ana/.local/bin/codex", "/usr/local/bin/codex", "/usr/bin/codex"}));
  // Without a home its place drops out and the others keep their order.
  EXPECT_EQ(Commands::fixedCandidates("claude", std::nullopt),
            (std::vector<fs::path>{"/usr/local/bin/claude", "/usr/bin/claude"}));
}

}  // namespace
