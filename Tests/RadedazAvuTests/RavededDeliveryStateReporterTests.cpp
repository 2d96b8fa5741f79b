/*
 * Checks how delivery states are reported through an injected tool call, with no relay behind it.
 * The fixture hands the reporter two callbacks: one records the tool name and arguments and then
 * returns or throws a scripted answer, the other collects log lines. The tests compare both
 * records with what each report method should produce. The plain reports must swallow a failure
 * and log it, while the staged variant also turns the answer's status into a bool.
 */
#include <gtest/gtest.h>

#include "NodeTestSupport.hpp"
#include "RadedazAvu/RavededDeliveryStateReporter.hpp"

namespace {

using namespace NodeTesting;
using RadedazAvu::RavededDeliveryStateReporter;

struct ReporterFixture {
  std::vector<std::pair<std::string, ZozoridOziza::ToolArgumentObject>> calls;
  std::vector<std::string> lines;
  std::function<std::string()> answer = [] { return std::string("{\"status\":\"COMPLETED\"}"); };

  RavededDeliveryStateReporter reporter() {
    // Both callbacks capture this, so the fixture must outlive the reporter and stay where it is.
    // Since `answer` is looked up at each call, a test may replace it before or after building the
    // reporter.
    return RavededDeliveryStateReporter(
        [this](const std::string& tool, const ZozoridOziza::ToolArgumentObject& arguments) {
          // Recorded before answering, so a call whose answer throws is still kept.
          calls.emplace_back(tool, arguments);
          return answer();
        },
        [this](std::string_view line) { lines.emplace_back(line); });
  }
};

TEST(RavededDeliveryStateReporter, EachReportIsOneUpdateCallWithTheEventIdAsGiven) {
  ReporterFixture fixture;
  auto reporter = fixture.reporter();
  reporter.reportDelivered("e1");
  reporter.reportCompleted("e2");
  reporter.reportNeedsApproval("e3");
  reporter.reportNotDelivered("not even hex");
  ASSERT_EQ(fixture.calls.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"e1", "DELIVERED"}, {"e2", "COMPLETED"}, {"e3", "NEEDS_APPROVAL"}, {"not even hex", "NOT_DELIVERED"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(fixture.calls[i].first, "corvane.internal.delivery.update");
    const ZozoridOziza::ToolArgumentObject arguments{{"contract_version", JSONValue::integer(1)},
                                                     {"message_id", JSONValue::string(expected[i].first)},
                                                     {"state", JSONValue::string(expected[i].second)}};
    // Compares the whole argument object, so an extra or missing argument fails too.
    EXPECT_EQ(fixture.calls[i].second, arguments);
  }
  EXPECT_TRUE(fixture.lines.empty());
}

TEST(RavededDeliveryStateReporter, AFailedReportWritesOneDroppedLineAndNeverThrows) {
  ReporterFixture fixture;
  fixture.answer = []() -> std::string { throw ZozoridOziza::RavededToolError::invalidArguments("state"); };
  auto reporter = fixture.reporter();
  EXPECT_NO_THROW(reporter.reportCompleted("e1"));
  EXPECT_EQ(fixture.lines,
            std::vector<std::string>{"delivery state report dropped state=COMPLETED error_type=ZozoridOziza.RavededToolError"});
}

TEST(RavededDeliveryStateReporter, NotDeliveredIsStagedOnlyWhenTheRelayTookIt) {
  struct Row {
    std::string answer;
    bool staged;
    std::string line;  // the dropped line, if any
  };
  // Only an exact, upper-case COMPLETED or WAITING counts as staged. Well-formed answers with
  // another status, a non-string status, none at all, or an array at the top give false silently.
  // Text that is not JSON, and a bare JSON string, also log a dropped line.
  const std::vector<Row> rows{
      {R"({"status":"COMPLETED"})", true, ""},
      {R"({"status":"WAITING","request_id":"x"})", true, ""},
      {R"({"status":"waiting"})", false, ""},
      {R"({"status":"REJECTED"})", false, ""},
      {R"({"status":"CONFIRMATION_REQUIRED"})", false, ""},
      {R"({"status":1})", false, ""},
      {R"({})", false, ""},
      {R"(["COMPLETED"])", false, ""},
      {"not json", false, "delivery state report dropped state=NOT_DELIVERED error_type=CorvaneRaveded.StrictJSONError"},
      {R"("COMPLETED")", false,
       "delivery state report dropped state=NOT_DELIVERED error_type=CorvaneRaveded.StrictJSONError"},
  };
  for (const auto& row : rows) {
    ReporterFixture fixture;
    fixture.answer = [&row] { return row.answer; };
    EXPECT_EQ(fixture.reporter().reportNotDeliveredEnsuringStaged("e1"), row.staged) << row.answer;
    EXPECT_EQ(fixture.lines, row.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.line})
        << row.answer;
  }
  // A tool call that throws gives false instead of passing the exception on, and the line names
  // the exception's type, not its message "gone".
  ReporterFixture failing;
  failing.answer = []() -> std::string { throw std::runtime_error("gone"); };
  EXPECT_FALSE(failing.reporter().reportNotDeliveredEnsuringStaged("e1"));
  EXPECT_EQ(failing.lines,
            std::vector<std::string>{"delivery state report dropped state=NOT_DELIVERED error_type=std.runtime_error"});
}

}  // namespace
