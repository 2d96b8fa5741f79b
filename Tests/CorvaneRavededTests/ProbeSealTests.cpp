/*
 * Runs the corvane-probe program as a child process and checks its seal and open commands from the
 * outside, through arguments, standard input, standard output and exit status. Keys are built from
 * fixed bytes, so the public values handed to one command match the private ones handed to the
 * other. What seal prints is fed back to open, so the two commands have to agree on the text form
 * of a package.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "CorvaneRaveded/DeviceCredential.hpp"
#include "CorvaneRaveded/WireCrypto.hpp"
#include "ProbeRun.hpp"

namespace CorvaneRaveded {
namespace {

// status is the exit code, or -1 when the program was not run to a normal exit; output holds
// standard output only.
struct SealProbeRun {
  int status;
  std::string output;
};

// Runs the probe with `input` on standard input. The arguments are fixed hex and decimal texts
// separated by single spaces.
SealProbeRun runSealProbe(const std::string& arguments, const std::string& input) {
  std::vector<std::string> words;
  std::istringstream stream(arguments);
  for (std::string word; stream >> word;) words.push_back(word);
  const ProbeRun::Result result = ProbeRun::run(words, input);
  return {result.exitStatus, result.output};
}

// std::getline drops the newlines, and a final newline adds no empty last element, so two printed
// packages give exactly two.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) out.push_back(line);
  return out;
}

TEST(ProbeSealTest, SealsForEachRecipientAndOpensUnderTheTimeWindow) {
  const Bytes firstPrivate(32, 0x51), secondPrivate(32, 0x52);
  const std::string seed = Hex::encode(Bytes(32, 0x0c));
  const std::string senderPublic = Hex::encode(WireCrypto::ed25519PublicKey(Bytes(32, 0x0c)));
  const std::string sealArguments =
      "seal --dizevu-id " + Hex::encode(Bytes(16, 1)) + " --sender-device-id " +
      Hex::encode(Bytes(16, 3)) + " --signing-seed " + seed + " --roster-epoch 4 --roster-hash " +
      Hex::encode(Bytes(32, 4)) + " --not-before 1000 --not-after 2000 --recipient " +
      Hex::encode(Bytes(16, 0x21)) + ":" + Hex::encode(WireCrypto::x25519PublicKey(firstPrivate)) +
      " --recipient " + Hex::encode(Bytes(16, 0x22)) + ":" +
      Hex::encode(WireCrypto::x25519PublicKey(secondPrivate));
  // Sealed exactly as given, surrounding white space included.
  const std::string json = " {\"body\":\"hola\"}\n";
  const SealProbeRun sealed = runSealProbe(sealArguments, json);
  ASSERT_EQ(sealed.status, 0) << sealed.output;
  const std::vector<std::string> packages = lines(sealed.output);
  ASSERT_EQ(packages.size(), 2u);

  const auto open = [&](const Bytes& recipientPrivate, const std::string& now, const std::string& package) {
    return runSealProbe("open --recipient-private " + Hex::encode(recipientPrivate) +
                        " --sender-sign-public " + senderPublic + " --now " + now,
                    package);
  };
  // The window is 1000 to 2000, and the rows show a tolerance of 300 on both sides: 700 still
  // opens and 699 does not, while 2300 is already too late. They also show that packages come out
  // in the order of the --recipient arguments.
  const struct {
    const char* name;
    const Bytes& key;
    const char* now;
    std::size_t package;
    int status;
    std::string output;
  } cases[] = {
      {"first", firstPrivate, "1500", 0, 0, json + "\n"},
      {"second", secondPrivate, "700", 1, 0, json + "\n"},
      {"too early", firstPrivate, "699", 0, 1, "invalidTime\n"},
      {"too late", firstPrivate, "2300", 0, 1, "invalidTime\n"},
      {"other device's key", secondPrivate, "1500", 0, 1, "decryptFailed\n"},
  };
  for (const auto& c : cases) {
    const SealProbeRun run = open(c.key, c.now, packages[c.package]);
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.output, c.output) << c.name;
  }
  // 80 and a0 are the hex texts of an empty CBOR array and an empty CBOR map, so the first fails
  // the map test and the second passes it and fails the field test.
  EXPECT_EQ(open(firstPrivate, "1500", "80").output, "malformed: package is not a map\n");
  EXPECT_EQ(open(firstPrivate, "1500", "a0").output,
            "malformed: package has an unexpected or missing field\n");
}

// Whatever bytes are sealed come back from opening unchanged, a zero byte included.
TEST(ProbeSealTest, OpenPrintsTheSealedBytesExactly) {
  const Bytes recipientPrivate(32, 0x51);
  // The explicit length is needed because the text holds a zero byte at index 7, where a plain C
  // string would end.
  const std::string input("\t{\"a\":\"\0\"}\r\n\n", 12);
  const SealProbeRun sealed = runSealProbe(
      "seal --dizevu-id " + Hex::encode(Bytes(16, 1)) + " --sender-device-id " + Hex::encode(Bytes(16, 3)) +
          " --signing-seed " + Hex::encode(Bytes(32, 0x0c)) + " --roster-epoch 4 --roster-hash " +
          Hex::encode(Bytes(32, 4)) + " --not-before 1000 --not-after 2000 --recipient " +
          Hex::encode(Bytes(16, 0x21)) + ":" + Hex::encode(WireCrypto::x25519PublicKey(recipientPrivate)),
      input);
  ASSERT_EQ(sealed.status, 0) << sealed.output;
  const SealProbeRun opened =
      runSealProbe("open --recipient-private " + Hex::encode(recipientPrivate) + " --sender-sign-public " +
                   Hex::encode(WireCrypto::ed25519PublicKey(Bytes(32, 0x0c))) + " --now 1500",
               sealed.output);
  EXPECT_EQ(opened.status, 0);
  // open adds one newline of its own after the content, so its output is one byte longer than the
  // input.
  EXPECT_EQ(opened.output, input + "\n");
}

// Only standard output is captured, so the help text has to be written there to be found.
TEST(ProbeSealTest, HelpSaysWhatOpenChecks) {
  const SealProbeRun help = runSealProbe("--help", "");
  EXPECT_NE(help.output.find("read from the package's own header and not checked"), std::string::npos) << help.output;
  EXPECT_NE(help.output.find("byte for byte (nothing trimmed)"), std::string::npos) << help.output;
}

TEST(ProbeSealTest, SealRefusalsAreReportedWithTheirText) {
  // The id 01 decodes to one byte where 16 are needed. The refusal text arrives on standard
  // output, where packages are printed on success, so a caller must look at the status first.
  const SealProbeRun run = runSealProbe(
      "seal --dizevu-id 01 --sender-device-id " + Hex::encode(Bytes(16, 3)) + " --signing-seed " +
          Hex::encode(Bytes(32, 0x0c)) + " --roster-epoch 1 --roster-hash " + Hex::encode(Bytes(32, 4)) +
          " --not-before 0 --not-after 10 --recipient " + Hex::encode(Bytes(16, 0x21)) + ":" +
          Hex::encode(Bytes(32, 9)),
      "{}");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "invalid: dizevuID must be 16 bytes\n");
}

}  // namespace
}  // namespace CorvaneRaveded
