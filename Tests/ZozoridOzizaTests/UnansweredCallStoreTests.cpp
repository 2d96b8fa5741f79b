#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestSupport/FileModes.hpp"
#include "TestSupport/TemporaryDirectory.hpp"
#include "ZozoridOziza/UnansweredCallStore.hpp"

namespace ZozoridOziza::UnansweredCallStoreTesting {
namespace {

using CorvaneTesting::modeOf;

const std::string anaConversation = "claude:11111111-2222-4333-8444-555555555555";
const std::string otherConversation = "claude:66666666-2222-4333-8444-555555555555";

// Each conversation's calls come back in the order they were left, from any store over the same folder
// (a node served again), in owner-only files; dropping what the model read keeps a call left after
// the model read the rest.
TEST(UnansweredCallStore, KeepsEachConversationsCallsUntilReadAcrossStores) {
  CorvaneTesting::TemporaryDirectory scratch;
  const auto root = scratch / "unanswered-calls";
  const UnansweredCall sent{"El envío interrumpido (request_id " + std::string(32, 'a') + ") sí salió.",
                            std::string(32, 'a')};
  const UnansweredCall replied{"La respuesta interrumpida sí salió.", std::nullopt};
  const UnansweredCall later{"La creación interrumpida del dizevu sí se hizo.", std::string(32, 'c')};
  {
    UnansweredCallStore store(root);
    EXPECT_TRUE(store.pending(anaConversation).empty());
    store.add(anaConversation, sent);
    store.add(anaConversation, replied);
  }
  UnansweredCallStore next(root);
  const std::vector<UnansweredCall> read = next.pending(anaConversation);
  EXPECT_EQ(read, (std::vector<UnansweredCall>{sent, replied}));
  EXPECT_TRUE(next.pending(otherConversation).empty());
  next.add(anaConversation, later);
  next.drop(anaConversation, read);
  EXPECT_EQ(UnansweredCallStore(root).pending(anaConversation), std::vector<UnansweredCall>{later});
  EXPECT_EQ(modeOf(root) & 0777, 0700u);
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    EXPECT_EQ(modeOf(entry.path()) & 0777, 0600u) << entry.path();
  }
  // Nothing left: the conversation's file goes.
  next.drop(anaConversation, {later});
  EXPECT_TRUE(next.pending(anaConversation).empty());
  std::size_t records = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    records += entry.path().extension() == ".json" ? 1 : 0;
  }
  EXPECT_EQ(records, 0u);
}

// A record that does not decode, or names another conversation under this one's file name, holds
// nothing to tell; one another user could write is refused rather than read.
TEST(UnansweredCallStore, ReadsNoForeignOrBrokenRecord) {
  CorvaneTesting::TemporaryDirectory scratch;
  const auto root = scratch / "unanswered-calls";
  UnansweredCallStore store(root);
  store.add(anaConversation, {"El envío interrumpido sí salió.", std::nullopt});
  std::filesystem::path file;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (entry.path().extension() == ".json") file = entry.path();
  }
  ASSERT_FALSE(file.empty());
  for (const std::string& content :
       {std::string("{"), std::string(R"({"version":1,"conversation":")") + otherConversation + R"(","calls":[]})",
        std::string(R"({"version":2,"conversation":")") + anaConversation + R"(","calls":[{"line":"x"}]})"}) {
    std::ofstream(file, std::ios::trunc) << content;
    EXPECT_TRUE(store.pending(anaConversation).empty()) << content;
  }
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_THROW(store.pending(anaConversation), UnansweredCallStoreError);
}

}  // namespace
}  // namespace ZozoridOziza::UnansweredCallStoreTesting
