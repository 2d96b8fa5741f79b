/*
 * Checks how tool calls read their arguments and what text they give back. JSON literals are
 * parsed, wrapped in ToolArguments with their required and optional keys, and read through one
 * typed getter; a refusal is caught by argumentRefusal and compared by its reason. Other tests
 * build OperationResult values, render or aggregate them into JSON and compare the whole text, so
 * member order and escaping count too. The rest cover which answers count as accepted and how tool
 * errors compare and print.
 */
#include <gtest/gtest.h>

#include "CorvaneRaveded/StrictJSON.hpp"
#include "ZozoridOziza/RavededMCP.hpp"
#include "ZozoridOziza/RavededToolArguments.hpp"

namespace ZozoridOziza {
namespace {

using CorvaneRaveded::OperationResult;
using Keys = std::set<std::string, std::less<>>;
using OperationStatus = OperationResult::Status;
using Reason = OperationResult::Reason;

ToolArgumentObject args(std::string_view json) { return CorvaneRaveded::StrictJSON::parseObject(json); }

// Two ids that are valid wherever 32 lower-case hex digits are asked for. They differ so that
// order and repeats can be seen in arrays.
const std::string idA(32, 'a');
const std::string idB(32, 'b');

// The reason of the invalidArguments error that `body` raises; "" when it raises nothing.
template <class Body>
std::string argumentRefusal(Body body) {
  // Catches RavededToolError alone: another exception type leaves the function and fails the test
  // instead of passing for a refusal.
  try {
    body();
  } catch (const RavededToolError& error) {
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value; the reason
    // is still returned and compared when the kind is wrong.
    EXPECT_EQ(error.kind(), RavededToolError::Case::invalidArguments);
    return error.text();
  }
  return "";
}

struct KeyCase {
  // Becomes part of the generated test name, so it must be unique in the table and hold only
  // letters, digits or underscores.
  const char* name;
  const char* json;
  Keys required;
  Keys optional;
  const char* expected;  // the reason, or "" for acceptance
};

class ToolArgumentKeyChecks : public testing::TestWithParam<KeyCase> {};

TEST_P(ToolArgumentKeyChecks, RefusesInOrderUnexpectedThenMissingThenContractVersion) {
  const KeyCase& c = GetParam();
  // The object is built just for the checks in its constructor and dropped at once; no getter is
  // called.
  EXPECT_EQ(argumentRefusal([&] { ToolArguments(args(c.json), c.required, c.optional); }), c.expected);
}

// Some rows break several rules at once to fix their order. With contract_version and limit
// required, {"x":1} reports x before either missing key, and {"contract_version":2} reports the
// missing limit before the wrong version. A null value counts as present: it satisfies a required
// key and is still refused under an unexpected one. The version has to be the integer 1, so 1.0,
// true and "1" are refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ToolArgumentKeyChecks,
    testing::Values(
        KeyCase{"OnlyContractVersion", R"({"contract_version":1})", {"contract_version"}, {}, ""},
        KeyCase{"ExtraKey", R"({"contract_version":1,"x":2})", {"contract_version"}, {}, "unexpected argument: x"},
        KeyCase{"NullExtraKeyIsPresent", R"({"contract_version":1,"x":null})", {"contract_version"}, {},
                "unexpected argument: x"},
        KeyCase{"UnexpectedBeforeMissing", R"({"x":1})", {"contract_version", "limit"}, {}, "unexpected argument: x"},
        KeyCase{"MissingBeforeContractVersion", R"({"contract_version":2})", {"contract_version", "limit"}, {},
                "missing argument: limit"},
        KeyCase{"MissingContractVersion", R"({})", {"contract_version"}, {}, "missing argument: contract_version"},
        KeyCase{"NullCountsAsPresent", R"({"contract_version":1,"limit":null})", {"contract_version", "limit"}, {}, ""},
        KeyCase{"ContractVersionText", R"({"contract_version":"1"})", {"contract_version"}, {}, "contract_version"},
        KeyCase{"ContractVersionBoolean", R"({"contract_version":true})", {"contract_version"}, {}, "contract_version"},
        KeyCase{"ContractVersionFraction", R"({"contract_version":1.0})", {"contract_version"}, {}, "contract_version"},
        KeyCase{"ContractVersionTwo", R"({"contract_version":2})", {"contract_version"}, {}, "contract_version"},
        KeyCase{"ContractVersionNull", R"({"contract_version":null})", {"contract_version"}, {}, "contract_version"},
        KeyCase{"OptionalKeyAllowed", R"({"contract_version":1,"request_id":"x"})", {"contract_version"},
                {"request_id"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Passes the key checks for a version 1 object that uses the allowed names, so a refusal seen in
// the tests below comes from the getter and not from the constructor.
ToolArguments accepted(std::string_view json, Keys optional = {"value", "list"}) {
  return ToolArguments(args(json), {"contract_version"}, optional);
}

// The value is pasted in as raw JSON, so a text must bring its own quotes: 3 gives
// {"contract_version":1,"value":3}, while "\"5\"" gives a string.
std::string withValue(const std::string& valueJSON) { return R"({"contract_version":1,"value":)" + valueJSON + "}"; }

TEST(ToolArguments, HexRules) {
  struct Case {
    std::string valueJSON;
    bool passes;
  };
  const Case cases[] = {
      {"\"" + idA + "\"", true},
      {"\"" + std::string(31, 'a') + "A\"", false},  // upper case
      {"\"" + std::string(31, 'a') + "\"", false},
      {"\"" + std::string(33, 'a') + "\"", false},
      {"\"" + std::string(31, 'a') + "g\"", false},
      {"null", false},  // a null optional id is not absent
      {"1", false},
  };
  for (const Case& c : cases) {
    ToolArguments arguments = accepted(withValue(c.valueJSON));
    // Optional excuses a missing key and nothing else: once the key is there, the optional and the
    // required getter refuse the same values, with the argument's name as the reason.
    EXPECT_EQ(argumentRefusal([&] { arguments.optionalHex("value", 32); }), c.passes ? "" : "value") << c.valueJSON;
    EXPECT_EQ(argumentRefusal([&] { arguments.requiredHex("value", 32); }), c.passes ? "" : "value") << c.valueJSON;
  }
  ToolArguments absent = accepted(R"({"contract_version":1})");
  EXPECT_EQ(absent.optionalHex("value", 32), std::nullopt);
  // The reason is the bare name and not "missing argument: value", because the key was optional at
  // construction and it is the getter that refuses.
  EXPECT_EQ(argumentRefusal([&] { absent.requiredHex("value", 32); }), "value");
  // The length must match exactly: 64 digits pass for 64 and fail for 32, so a longer id is not
  // cut down.
  EXPECT_TRUE(ToolArguments::exactLowerHex(std::string(64, 'f'), 64));
  EXPECT_FALSE(ToolArguments::exactLowerHex(std::string(64, 'f'), 32));
}

TEST(ToolArguments, TextRulesCountScalarsNotBytes) {
  // Repeats a whole unit of several bytes, which the count and character constructor of
  // std::string cannot do.
  auto repeated = [](const std::string& unit, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += unit;
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    // boundedString checks the number of scalars and nothing else, so the empty text and control
    // characters pass.
    bool bounded80;
    // displayName has the same limit of 80 but also refuses the empty text and the controls tab,
    // newline and delete. A lone space and U+0085, written as the bytes C2 85, are accepted.
    bool displayName;
  };
  const Case cases[] = {
      {"80 two-byte scalars", repeated("\xC3\xA9", 80), true, true},  // 160 bytes
      {"81 scalars", repeated("a", 81), false, false},
      {"80 four-byte scalars", repeated("\xF0\x9F\x98\x80", 80), true, true},
      {"empty", "", true, false},
      {"tab", "a\tb", true, false},
      {"delete", "a\x7F", true, false},
      {"newline", "a\n", true, false},
      {"space", " ", true, true},
      {"C1 control is allowed", "a\xC2\x85", true, true},
  };
  for (const Case& c : cases) {
    // Writing the text through StrictJSON quotes and escapes it; pasted in raw, the tab and
    // newline would be control characters that JSON does not allow inside a string.
    std::string json = CorvaneRaveded::StrictJSON::write(CorvaneRaveded::JSONValue::string(c.text));
    ToolArguments arguments = accepted(withValue(json));
    EXPECT_EQ(argumentRefusal([&] { arguments.boundedString("value", 80); }), c.bounded80 ? "" : "value") << c.name;
    EXPECT_EQ(argumentRefusal([&] { arguments.displayName("value"); }), c.displayName ? "" : "value") << c.name;
    EXPECT_EQ(argumentRefusal([&] { arguments.optionalDisplayName("value"); }), c.displayName ? "" : "value") << c.name;
  }
  ToolArguments absent = accepted(R"({"contract_version":1})");
  EXPECT_EQ(argumentRefusal([&] { absent.boundedString("value", 10); }), "value");
  EXPECT_EQ(argumentRefusal([&] { absent.displayName("value"); }), "value");
  EXPECT_EQ(absent.optionalDisplayName("value"), std::nullopt);
  // A number is refused where text is expected and is not turned into "3".
  EXPECT_EQ(argumentRefusal([&] { accepted(withValue("3")).boundedString("value", 10); }), "value");
}

TEST(ToolArguments, IntegerRule) {
  struct Case {
    const char* valueJSON;
    const char* reason;
  };
  // Both bounds are inclusive: 1 and 100 pass, 0 and 101 do not. 1.0 is refused although its value
  // is whole, and a wrong type gives the same reason as a value out of range.
  const Case cases[] = {{"1", ""},       {"100", ""},      {"0", "value"},    {"101", "value"}, {"1.0", "value"},
                        {"\"5\"", "value"}, {"true", "value"}, {"null", "value"}, {"-1", "value"}};
  for (const Case& c : cases) {
    ToolArguments arguments = accepted(withValue(c.valueJSON));
    EXPECT_EQ(argumentRefusal([&] { arguments.integer("value", 1, 100); }), c.reason) << c.valueJSON;
  }
  EXPECT_EQ(accepted(withValue("42")).integer("value", 1, 100), 42);
}

TEST(ToolArguments, HexArraysKeepOrderAndNameARepeat) {
  // idB comes before idA on purpose, so a getter that sorted its elements would fail.
  ToolArguments valid = accepted(R"({"contract_version":1,"value":[")" + idB + "\",\"" + idA + "\"]}");
  EXPECT_EQ(valid.hexArray("value", 32, 1, 32), (std::vector<std::string>{idB, idA}));

  ToolArguments repeated = accepted(R"({"contract_version":1,"value":[")" + idA + "\",\"" + idB + "\",\"" + idA + "\"]}");
  // The list is a, b, a: a repeat is found even when it is not next to the first one, and the
  // reason names the id that occurs twice.
  EXPECT_EQ(argumentRefusal([&] { repeated.hexArray("value", 32, 1, 32); }), "value repeats " + idA);

  // A count outside the bounds is refused before the elements are looked at.
  ToolArguments three = accepted(R"({"contract_version":1,"value":[")" + idA + "\",\"" + idB + "\",\"x\"]}");
  EXPECT_EQ(argumentRefusal([&] { three.hexArray("value", 32, 1, 2); }), "value");
  // With 3 allowed the count passes, and the list is refused for "x", which is not 32 hex digits.
  EXPECT_EQ(argumentRefusal([&] { three.hexArray("value", 32, 1, 3); }), "value");

  ToolArguments empty = accepted(withValue("[]"));
  // An empty list is judged by the minimum: refused when at least 1 is asked for, accepted when 0
  // is. The optional getter takes no minimum and accepts it.
  EXPECT_EQ(argumentRefusal([&] { empty.hexArray("value", 32, 1, 3); }), "value");
  EXPECT_TRUE(empty.hexArray("value", 32, 0, 3).empty());
  EXPECT_TRUE(empty.optionalHexArray("value", 32, 3).empty());

  // A single id is not treated as a list of one, even where the minimum is 0.
  EXPECT_EQ(argumentRefusal([&] { accepted(withValue("\"" + idA + "\"")).hexArray("value", 32, 0, 3); }), "value");
  EXPECT_EQ(argumentRefusal([&] { accepted(withValue("null")).optionalHexArray("value", 32, 3); }), "value");
  EXPECT_EQ(argumentRefusal([&] { accepted(withValue("[1]")).optionalHexArray("value", 32, 3); }), "value");
  // A missing key gives an empty vector, so a caller sees the same result as for an explicit [].
  EXPECT_TRUE(accepted(R"({"contract_version":1})").optionalHexArray("value", 32, 3).empty());
}

OperationResult result(OperationStatus status, Reason reason, std::optional<std::string> confirmation = std::nullopt,
                       std::optional<std::string> resource = std::nullopt) {
  OperationResult made;
  // Differs from the request ids that the tests pass in and appears in no expected text, which
  // shows that render writes its own argument instead of this one.
  made.requestID = "relay-request";
  made.status = status;
  made.reason = reason;
  made.confirmationID = std::move(confirmation);
  made.resourceID = std::move(resource);
  return made;
}

TEST(ToolOperation, RenderWritesMembersInKeyOrderWithTheGivenRequestID) {
  // Members without a value are left out and not written as null: confirmation_id appears in the
  // first text, resource_id in the second and neither in the third. The order is alphabetical,
  // which puts confirmation_id ahead of contract_version.
  EXPECT_EQ(ToolOperation::render(result(OperationStatus::confirmationRequired, Reason::confirmationRequired, idB), idA),
            R"({"confirmation_id":")" + idB + R"(","contract_version":1,"reason":"CONFIRMATION_REQUIRED","request_id":")" +
                idA + R"(","status":"CONFIRMATION_REQUIRED"})");
  EXPECT_EQ(ToolOperation::render(result(OperationStatus::completed, Reason::none, std::nullopt, idB), idA),
            R"({"contract_version":1,"reason":"NONE","request_id":")" + idA + R"(","resource_id":")" + idB +
                R"(","status":"COMPLETED"})");
  EXPECT_EQ(ToolOperation::render(result(OperationStatus::rejected, Reason::quotaFull), idA),
            R"({"contract_version":1,"reason":"QUOTA_FULL","request_id":")" + idA + R"(","status":"REJECTED"})");
}

TEST(ToolOperation, RenderEscapesRelayTextsSoTheyCannotBreakTheObject) {
  // The resource id holds quotes that would end its string and add a second status if they were
  // written as they are. In the output each quote gets a backslash, and the one backslash in the
  // request id is doubled.
  std::string rendered = ToolOperation::render(
      result(OperationStatus::waiting, Reason::none, std::nullopt, std::string("x\",\"status\":\"COMPLETED")), "r\\1");
  EXPECT_EQ(rendered,
            R"({"contract_version":1,"reason":"NONE","request_id":"r\\1","resource_id":"x\",\"status\":\"COMPLETED","status":"WAITING"})");
  // Reading the text back finds WAITING, so the COMPLETED inside the resource id stayed plain
  // text.
  auto parsed = CorvaneRaveded::StrictJSON::parseObject(rendered);
  EXPECT_EQ(*parsed.at("status").stringValue(), "WAITING");
}

TEST(ToolOperation, RenderPassesOnTheContractRefusal) {
  // Each result breaks one rule: a completed one carries a confirmation id, a rejected one gives
  // no reason, and the last has contract version 2. The error is RavededError, not the
  // RavededToolError raised for bad arguments.
  EXPECT_THROW(ToolOperation::render(result(OperationStatus::completed, Reason::none, idB), idA), CorvaneRaveded::RavededError);
  EXPECT_THROW(ToolOperation::render(result(OperationStatus::rejected, Reason::none), idA), CorvaneRaveded::RavededError);
  OperationResult version2 = result(OperationStatus::completed, Reason::none);
  version2.contractVersion = 2;
  EXPECT_THROW(ToolOperation::render(version2, idA), CorvaneRaveded::RavededError);
}

TEST(ToolOperation, AggregateTable) {
  // The opening shared by answers without a confirmation. The confirmation row spells out its own
  // text, because confirmation_id sorts before contract_version.
  const std::string head = R"({"contract_version":1,)";
  struct Case {
    const char* name;
    std::vector<OperationResult> results;
    // The id shown for the group as a whole. It appears in the answer when the outcome is waiting
    // and an id was given; the other rows pass idB and it stays out.
    std::optional<std::string> publicResourceID;
    std::string expected;
  };
  // One answer stands for several results. A rejection outranks waiting, and with two rejections
  // the first reason is kept, EXPIRED over QUOTA_FULL. A needed confirmation also outranks waiting
  // and keeps its id. One waiting result is enough to make the group waiting, where idB replaces
  // the completed part's own resource id. An empty list is a rejection with INVALID_STATE, not a
  // success.
  const Case cases[] = {
      {"empty", {}, idB, head + R"("reason":"INVALID_STATE","request_id":")" + idA + R"(","status":"REJECTED"})"},
      {"waiting then rejected",
       {result(OperationStatus::waiting, Reason::none), result(OperationStatus::rejected, Reason::quotaFull)},
       idB,
       head + R"("reason":"QUOTA_FULL","request_id":")" + idA + R"(","status":"REJECTED"})"},
      {"first rejected reason wins",
       {result(OperationStatus::rejected, Reason::expired), result(OperationStatus::rejected, Reason::quotaFull)},
       idB,
       head + R"("reason":"EXPIRED","request_id":")" + idA + R"(","status":"REJECTED"})"},
      {"confirmation unchanged",
       {result(OperationStatus::waiting, Reason::none),
        result(OperationStatus::confirmationRequired, Reason::confirmationRequired, std::string(32, 'c'))},
       idB,
       R"({"confirmation_id":")" + std::string(32, 'c') + R"(","contract_version":1,"reason":"CONFIRMATION_REQUIRED","request_id":")" +
           idA + R"(","status":"CONFIRMATION_REQUIRED"})"},
      {"completed and waiting",
       {result(OperationStatus::completed, Reason::none, std::nullopt, std::string(32, 'd')), result(OperationStatus::waiting, Reason::none)},
       idB,
       head + R"("reason":"NONE","request_id":")" + idA + R"(","resource_id":")" + idB + R"(","status":"WAITING"})"},
      {"waiting without public id",
       {result(OperationStatus::waiting, Reason::none)},
       std::nullopt,
       head + R"("reason":"NONE","request_id":")" + idA + R"(","status":"WAITING"})"},
      {"all completed",
       {result(OperationStatus::completed, Reason::none, std::nullopt, std::string(32, 'd')), result(OperationStatus::completed, Reason::none)},
       idB,
       head + R"("reason":"NONE","request_id":")" + idA + R"(","status":"COMPLETED"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToolOperation::aggregate(c.results, idA, c.publicResourceID), c.expected) << c.name;
  }
}

TEST(ToolOperation, OperationAcceptedTable) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // Accepted means a JSON object whose status is exactly COMPLETED or WAITING; other members are
  // not needed. Lower case, a number, an array and a bare string are refused. Truncated and empty
  // text give false instead of an exception.
  const Case cases[] = {
      {R"({"status":"COMPLETED"})", true},
      {R"({"contract_version":1,"status":"WAITING","reason":"NONE"})", true},
      {R"({"status":"CONFIRMATION_REQUIRED"})", false},
      {R"({"status":"REJECTED"})", false},
      {R"({"status":"completed"})", false},
      {R"({"status":1})", false},
      {R"({"state":"COMPLETED"})", false},
      {R"(["COMPLETED"])", false},
      {R"("COMPLETED")", false},
      {R"({"status":"COMPLETED")", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(RavededMCPServer::operationAccepted(c.text), c.accepted) << c.text;
}

TEST(RavededToolError, EqualityAndDebugForm) {
  // Equality needs both the kind and the text to match: the next two checks change one of them at
  // a time.
  EXPECT_EQ(RavededToolError::unknownTool("a"), RavededToolError::unknownTool("a"));
  EXPECT_FALSE(RavededToolError::unknownTool("a") == RavededToolError::invalidArguments("a"));
  EXPECT_FALSE(RavededToolError::invalidArguments("a") == RavededToolError::invalidArguments("b"));
  // what() gives a debug form, the case name with the text quoted and its inner quotes escaped,
  // while text() returns the bare reason that argumentRefusal compares.
  EXPECT_STREQ(RavededToolError::unknownTool("corvane.x").what(), R"(unknownTool("corvane.x"))");
  EXPECT_STREQ(RavededToolError::invalidArguments("say \"hi\"").what(), R"(invalidArguments("say \"hi\""))");
  EXPECT_STREQ(RavededToolError::invalidArguments("limit").caseName(), "invalidArguments");
}

}  // namespace
}  // namespace ZozoridOziza
