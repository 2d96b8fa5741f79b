/*
 * Pins the AuthDomain byte constants to labels written out here as text. One table feeds both
 * tests: the first rebuilds each constant from its text and compares bytes, the second compares
 * the table's constants pairwise, bare and as SHA-256 input. A constant missing from the table is
 * checked by neither test.
 */
#include <gtest/gtest.h>

#include <string>

#include "CorvaneRaveded/AuthDomain.hpp"
#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"

namespace CorvaneRaveded {
namespace {

struct LabelCase {
  const char* name;
  ByteView constant;
  // The label alone; the first test adds the closing zero byte.
  std::string text;
};

const LabelCase labelCases[] = {
    {"pairRequest", AuthDomain::pairRequest, "CORVANE-PAIR-REQUEST-V1"},
    {"binding", AuthDomain::binding, "CORVANE-DEVICE-AUTH-BINDING-V1"},
    {"bindingHash", AuthDomain::bindingHash, "CORVANE-DEVICE-AUTH-BINDING-HASH-V1"},
    {"pairProof", AuthDomain::pairProof, "CORVANE-DEVICE-AUTH-PAIR-PROOF-V1"},
    {"claim", AuthDomain::claim, "CORVANE-DEVICE-AUTH-CLAIM-V1"},
    {"session", AuthDomain::session, "CORVANE-DEVICE-AUTH-SESSION-V1"},
    {"dpop", AuthDomain::dpop, "CORVANE-DEVICE-AUTH-DPOP-V1"},
    {"keyID", AuthDomain::keyID, "CORVANE-KEY-ID-V1"},
    {"bootstrapAuthorisationHash", AuthDomain::bootstrapAuthorisationHash,
     "CORVANE-FIRST-DEVICE-BOOTSTRAP-AUTHORISATION-HASH-V1"},
    {"deviceCodeHash", AuthDomain::deviceCodeHash, "CORVANE-DEVICE-CODE-HASH-V1"},
    {"wireDeviceCode", AuthDomain::wireDeviceCode, "CORVANE-DEVICE-CODE-V1"},
};

TEST(AuthDomainTest, EachConstantIsItsLabelFollowedByOneZeroByte) {
  for (const auto& label : labelCases) {
    SCOPED_TRACE(label.name);
    Bytes expected = bytesOf(label.text);
    expected.push_back(0);
    EXPECT_EQ(Bytes(label.constant.begin(), label.constant.end()), expected);
  }
  // A fixed number apart from the table: CORVANE-KEY-ID-V1 has 17 characters, and the zero byte
  // makes 18.
  EXPECT_EQ(AuthDomain::keyID.size(), 18u);
}

TEST(AuthDomainTest, NoTwoLabelsShareAConstantOrAHash) {
  const Bytes data = bytesOf("same data");
  for (std::size_t i = 0; i < std::size(labelCases); ++i) {
    // Starting at i + 1 visits each pair once and never compares a label with itself: 11 rows give
    // 55 pairs.
    for (std::size_t j = i + 1; j < std::size(labelCases); ++j) {
      SCOPED_TRACE(std::string(labelCases[i].name) + " vs " + labelCases[j].name);
      Bytes first(labelCases[i].constant.begin(), labelCases[i].constant.end());
      Bytes second(labelCases[j].constant.begin(), labelCases[j].constant.end());
      EXPECT_NE(first, second);
      // The bare constants are compared first, because appending changes both buffers.
      append(first, data);
      append(second, data);
      EXPECT_NE(WireCrypto::sha256(first), WireCrypto::sha256(second));
    }
  }
}

}  // namespace
}  // namespace CorvaneRaveded
