#include "ZozoridOziza/DizevuProfile.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport/TemporaryDirectory.hpp"
#include "ZozoridOziza/RavededRuntimeError.hpp"

namespace ZozoridOziza {
namespace {

namespace fs = std::filesystem;
using CorvaneRaveded::AIProvider;

TEST(DizevuProfileTest, NamesAreOneToThirtyTwoBytesOfLowerCaseLettersDigitsAndHyphens) {
  struct Case {
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {"codex", true},
      {"claude", true},
      {"ollama-beta", true},
      {"-", true},
      {"a", true},
      {std::string(32, 'x'), true},
      {"0123456789-abcdefghijklmnopqrstu", true},  // 32 bytes
      {"", false},
      {std::string(33, 'x'), false},
      {"Codex", false},
      {"codex ", false},
      {"co dex", false},
      {"co.dex", false},
      {"co/dex", false},
      {"..", false},
      {"co_dex", false},
      {"c\xC3\xB3" "dex", false},  // "códex"
      {std::string("co\0dex", 6), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DizevuProfile::isValidName(c.name), c.accepted);
    if (c.accepted) {
      EXPECT_NO_THROW(DizevuProfile(c.name, fs::path("/x")));
    } else {
      try {
        DizevuProfile profile(c.name, fs::path("/x"));
        ADD_FAILURE() << "accepted";
      } catch (const RavededRuntimeError& error) {
        EXPECT_EQ(error, RavededRuntimeError::malformedAuthorityIdentifier());
      }
    }
  }
}

TEST(DizevuProfileTest, ProviderNamesAndMatching) {
  EXPECT_EQ(DizevuProfile::name(AIProvider::codex), "codex");
  EXPECT_EQ(DizevuProfile::name(AIProvider::claude), "claude");
  EXPECT_EQ(DizevuProfile::name(AIProvider::ollamaBeta), "ollama-beta");

  const DizevuProfile codex("codex", fs::path("/x"));
  EXPECT_TRUE(codex.matches(AIProvider::codex));
  EXPECT_FALSE(codex.matches(AIProvider::claude));
  EXPECT_FALSE(codex.matches(AIProvider::ollamaBeta));
  EXPECT_TRUE(DizevuProfile("ollama-beta", fs::path("/x")).matches(AIProvider::ollamaBeta));
  EXPECT_FALSE(DizevuProfile("ollama", fs::path("/x")).matches(AIProvider::ollamaBeta));
}

TEST(DizevuProfileTest, DirectoryTreeUnderTheApplicationDataRoot) {
  const DizevuProfile profile("claude", fs::path("/x"));
  EXPECT_EQ(profile.root(), fs::path("/x/Corvane/profiles/claude"));
  const std::pair<fs::path, const char*> tree[] = {
      {profile.stateRoot(), "/x/Corvane/profiles/claude/v1"},
      {profile.credentialsRoot(), "/x/Corvane/profiles/claude/v1/credentials"},
      {profile.messagesRoot(), "/x/Corvane/profiles/claude/v1/messages"},
      {profile.rostersRoot(), "/x/Corvane/profiles/claude/v1/rosters"},
      {profile.registrationRoot(), "/x/Corvane/profiles/claude/v1/registration"},
      {profile.authorityRoot(), "/x/Corvane/profiles/claude/v1/authority"},
      {profile.conversationRoot(), "/x/Corvane/profiles/claude/v1/conversations"},
      {profile.outboundRequestRoot(), "/x/Corvane/profiles/claude/v1/outbound-requests"},
      {profile.deliveryTrackingRoot(), "/x/Corvane/profiles/claude/v1/deliveries"},
      {profile.deliveryUpdateRoot(), "/x/Corvane/profiles/claude/v1/delivery-updates"},
      {profile.ledgerRoot(), "/x/Corvane/profiles/claude/v1/invocations"},
      {profile.rpcRoot(), "/x/Corvane/profiles/claude/v1/rpc"},
      {profile.replyCustodyRoot(), "/x/Corvane/profiles/claude/v1/reply-custody"},
      {profile.watchersRoot(), "/x/Corvane/profiles/claude/v1/watchers"},
      {profile.workerSandboxesRoot(), "/x/Corvane/profiles/claude/v1/worker-sandboxes"},
      {profile.profilesDirectory(), "/x/Corvane/profiles"},
      {profile.rejectedEnvelopeRoot(), "/x/Corvane/rejected-envelopes"},
      {profile.registrationStore()->root(), "/x/Corvane/profiles/claude/v1/registration"},
  };
  for (const auto& [path, expected] : tree) EXPECT_EQ(path, fs::path(expected));
}

TEST(DizevuProfileTest, EqualityIsNameAndRoot) {
  EXPECT_EQ(DizevuProfile("codex", fs::path("/x")), DizevuProfile("codex", fs::path("/x")));
  EXPECT_NE(DizevuProfile("codex", fs::path("/x")), DizevuProfile("claude", fs::path("/x")));
  EXPECT_NE(DizevuProfile("codex", fs::path("/x")), DizevuProfile("codex", fs::path("/y")));
}

TEST(DizevuProfileTest, TouchesNoFile) {
  CorvaneTesting::TemporaryDirectory temp;
  const DizevuProfile profile("codex", temp.path());
  (void)profile.registrationStore();
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

}  // namespace
}  // namespace ZozoridOziza
