/*
 * Checks that a DeviceAuthority accepts a session whose confirmation id is the deviceAuth id of
 * the given key pair, and refuses the id of another key. Private keys built from one repeated byte
 * make the derived ids the same on each run. Each test derives an id, puts it in some spelling
 * into a session or straight into the static checks, and compares the verdict.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "CorvaneRaveded/DeviceAuthority.hpp"

using namespace CorvaneRaveded;

namespace {

DeviceSession sessionBoundTo(std::string cnf) {
  return DeviceSession{"acc", "dev", std::move(cnf), RedactedSecret("access"), RedactedSecret("refresh"),
                       Bytes(32, 1), 100};
}

// std::toupper is undefined for negative values, so the lambda takes unsigned char.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

TEST(DeviceAuthorityTest, AcceptsTheKeysOwnIdInAnyLetterCaseAndKeepsItAsSent) {
  const DeviceAuthKeyPair key = DeviceAuthKeyPair::fromRawPrivateKey(Bytes(32, 9));
  const std::string id = key.publicKey().keyIDHex(KeyPurpose::deviceAuth);
  // Guards the test itself: an id made of digits alone would not change in upper case, and the
  // letter case would go untested.
  ASSERT_NE(upper(id), id);
  const DeviceAuthority authority(sessionBoundTo(upper(id)), key);
  EXPECT_EQ(authority.session().cnfAuthKeyID, upper(id));
  EXPECT_EQ(authority.key().publicKey(), key.publicKey());
  EXPECT_EQ(authority.session().accessToken.revealForAuthorization(), "access");
}

TEST(DeviceAuthorityTest, RefusesAnotherKeysIdWithTheHeldAndDerivedIds) {
  const DeviceAuthKeyPair key = DeviceAuthKeyPair::fromRawPrivateKey(Bytes(32, 9));
  const DeviceAuthKeyPair other = DeviceAuthKeyPair::fromRawPrivateKey(Bytes(32, 10));
  // Upper case here shows that the error carries the session's text as sent, while derived() stays
  // lower case.
  const std::string held = upper(other.publicKey().keyIDHex(KeyPurpose::deviceAuth));
  try {
    DeviceAuthority(sessionBoundTo(held), key);
    ADD_FAILURE() << "accepted a session bound to another key";
  } catch (const RavededError& error) {
    EXPECT_EQ(error, RavededError::sessionKeyMismatch(held, key.publicKey().keyIDHex(KeyPurpose::deviceAuth)));
    EXPECT_EQ(error.cnf(), held);
    EXPECT_EQ(error.derived().size(), 32u);
    EXPECT_EQ(error.derived(), key.publicKey().keyIDHex(KeyPurpose::deviceAuth));
  }
}

// The rule the resume step shares with authority construction.
TEST(DeviceAuthorityTest, ConfirmationKeyMatchTable) {
  const DeviceAuthKeyPair key = DeviceAuthKeyPair::fromRawPrivateKey(Bytes(32, 9));
  const std::string id = key.publicKey().keyIDHex(KeyPurpose::deviceAuth);
  std::string mixed = id;
  for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
  struct Case {
    std::string cnf;
    bool matches;
  };
  // The wireSign row is the same key under another purpose. The leading space must count as a
  // character, not be trimmed.
  const std::vector<Case> cases{
      {id, true},
      {upper(id), true},
      {mixed, true},
      {key.publicKey().keyIDHex(KeyPurpose::wireSign), false},
      {id.substr(0, 31), false},
      {id + "0", false},
      {" " + id, false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeviceAuthority::confirmationKeyMatches(c.cnf, key.publicKey()), c.matches) << c.cnf;
    if (c.matches) {
      EXPECT_NO_THROW(DeviceAuthority::requireConfirmationKey(c.cnf, key.publicKey()));
    } else {
      EXPECT_THROW(DeviceAuthority::requireConfirmationKey(c.cnf, key.publicKey()), RavededError);
    }
  }
}

}  // namespace
