/*
 * Pins the JSON form of the request, response and ready records, and the lenient readers that pull
 * a caller's thread and tool use id out of a call's metadata. Most tests follow one pattern: build
 * a valid JSON object or record, change one thing, then check that decoding gives the expected
 * value or fails with LocalMCPRPCJSONError. Request tables start from baseRequest() and go through
 * decodedRequest(), which turns a refusal into an empty optional. The metadata readers drop what
 * they can't use, while the same values inside a request frame make the whole request fail to
 * decode.
 */
#include "ZozoridOziza/LocalMCPRPCRecords.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "DevavuzIdevadid/Cancellation.hpp"
#include "LocalMCPRPCTestSupport.hpp"

namespace ZozoridOziza {
namespace {

using nlohmann::json;

using RPCTesting::kRequestID;

// A request that decodes as it stands, without capability, callerThread or toolUseId. Callers take
// a fresh copy and alter one member, so a changed result can only come from that member.
json baseRequest() {
  return json{{"version", 2},
              {"requestID", kRequestID},
              {"role", "provider"},
              {"tool", "corvane.status.get"},
              {"arguments", {{"contract_version", 1}}}};
}

// Dumps the object and decodes the text, so the real parser runs. Only LocalMCPRPCJSONError
// becomes nullopt, and its kind must be decoding; another exception type escapes and fails the
// test. The kind is checked with EXPECT because gtest's ASSERT macros return void and can't be
// used in a function that returns a value.
std::optional<LocalMCPRPCRequest> decodedRequest(const json& object) {
  try {
    return LocalMCPRPCRequest::decode(object.dump());
  } catch (const LocalMCPRPCJSONError& error) {
    EXPECT_EQ(error.kind(), LocalMCPRPCJSONError::Case::decoding);
    return std::nullopt;
  }
}

TEST(LocalMCPRPCRecordsTest, RolesAreTheFourExactValues) {
  for (auto role : {LocalMCPPeerRole::provider, LocalMCPPeerRole::sessionWatcher, LocalMCPPeerRole::backgroundWorker,
                    LocalMCPPeerRole::command}) {
    EXPECT_EQ(localMCPPeerRoleFromRaw(rawValue(role)), role);
  }
  // Matching is exact: a shortened name, a different case, an added underscore and the empty text
  // all give nullopt rather than a nearest or default role.
  for (const char* text : {"watcher", "Provider", "session_watcher", ""}) {
    EXPECT_EQ(localMCPPeerRoleFromRaw(text), std::nullopt) << text;
  }
}

TEST(LocalMCPRPCRecordsTest, RequestDecodingByTable) {
  // In each row, change edits a copy of the base request, decodes says whether the result is
  // accepted, and capability is compared only for accepted rows. The version rows show that
  // decoding checks the type but not the value: "2" and 2.5 are refused, while 1 passes. A null
  // capability counts as absent, but null arguments are refused.
  struct Row {
    const char* name;
    std::function<void(json&)> change;
    bool decodes;
    std::optional<std::string> capability;
  };
  const std::vector<Row> rows = {
      {"complete without capability", [](json&) {}, true, std::nullopt},
      {"capability null reads as absent", [](json& o) { o["capability"] = nullptr; }, true, std::nullopt},
      {"capability text", [](json& o) { o["capability"] = "abc"; }, true, "abc"},
      {"capability number", [](json& o) { o["capability"] = 5; }, false, std::nullopt},
      {"role watcher", [](json& o) { o["role"] = "watcher"; }, false, std::nullopt},
      {"no arguments", [](json& o) { o.erase("arguments"); }, false, std::nullopt},
      {"arguments array", [](json& o) { o["arguments"] = json::array(); }, false, std::nullopt},
      {"arguments null", [](json& o) { o["arguments"] = nullptr; }, false, std::nullopt},
      {"no tool", [](json& o) { o.erase("tool"); }, false, std::nullopt},
      {"no requestID", [](json& o) { o.erase("requestID"); }, false, std::nullopt},
      {"version text", [](json& o) { o["version"] = "2"; }, false, std::nullopt},
      {"version fraction", [](json& o) { o["version"] = 2.5; }, false, std::nullopt},
      {"version 1 still decodes", [](json& o) { o["version"] = 1; }, true, std::nullopt},
      {"unknown member ignored", [](json& o) { o["extra"] = {1, 2}; }, true, std::nullopt},
  };
  for (const auto& row : rows) {
    json object = baseRequest();
    row.change(object);
    const auto request = decodedRequest(object);
    EXPECT_EQ(request.has_value(), row.decodes) << row.name;
    // The check above doesn't stop the test on a mismatch, so this guard keeps an empty optional
    // from being dereferenced and lets the remaining rows run.
    if (request) {
      EXPECT_EQ(request->capability, row.capability) << row.name;
    }
  }
  // These go straight to decode because decodedRequest() takes a json value and couldn't hold
  // broken text. They cover empty input, a cut-off object, and valid JSON whose top level is an
  // array or a string.
  for (const char* text : {"", "[]", "not json", "{\"version\":2", "\"text\""}) {
    EXPECT_THROW(LocalMCPRPCRequest::decode(text), LocalMCPRPCJSONError) << text;
  }
}

TEST(LocalMCPRPCRecordsTest, RequestRoundTripKeepsArgumentsAndLeavesOutAbsentCapability) {
  LocalMCPRPCRequest request;
  request.requestID = kRequestID;
  request.role = LocalMCPPeerRole::sessionWatcher;
  request.tool = "corvane.messages.list";
  // The mix of integer, float and nested array checks that arguments pass through unchanged. The
  // float 1.0 must be written with its fraction, since a plain 1 would be read back as an integer.
  request.arguments = json{{"contract_version", 1}, {"limit", 100}, {"ratio", 1.0}, {"nested", {{"a", {1, "b"}}}}};
  const std::string text = request.encode();
  EXPECT_EQ(text.find("capability"), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const auto decoded = LocalMCPRPCRequest::decode(text);
  EXPECT_EQ(decoded.arguments, request.arguments);
  // nlohmann compares numbers by value across types, so 1 equals 1.0 and the equality check above
  // would miss a changed number type. These two lines check the stored types themselves.
  EXPECT_TRUE(decoded.arguments["limit"].is_number_integer());
  EXPECT_TRUE(decoded.arguments["ratio"].is_number_float());
  EXPECT_EQ(decoded.role, LocalMCPPeerRole::sessionWatcher);

  request.capability = "c";
  EXPECT_EQ(LocalMCPRPCRequest::decode(request.encode()).capability, "c");
  request.arguments = json::array();
  EXPECT_THROW(request.encode(), LocalMCPRPCJSONError);
  // Arguments go back to an object first, so the next failure can only come from the tool name.
  // The byte 0xff never occurs in valid UTF-8, and encode must report it as its own error type,
  // not as nlohmann's.
  request.arguments = json::object();
  request.tool = "\xff";
  EXPECT_THROW(request.encode(), LocalMCPRPCJSONError);
}

// What Codex 0.171.0 puts in a tools/call's "_meta" for a person's own thread.
json codexMeta(const std::string& thread, const std::string& session) {
  // Both ids appear twice, at the top level and inside the turn metadata. Rows that change only
  // one copy therefore produce a mismatch, which the reader treats as metadata belonging to
  // another thread or session.
  return json{{"threadId", thread},
              {"sessionId", session},
              {"x-codex-turn-metadata",
               {{"thread_id", thread},
                {"session_id", session},
                {"turn_id", "019b2c4e-aaaa-7bbb-8ccc-ddddeeeeffff"},
                {"thread_source", "user"},
                {"turn_trigger", "user"}}}};
}

TEST(LocalMCPRPCRecordsTest, CallerThreadIsReadFromTheMetaOnlyWhereItsIdsAreUUIDs) {
  // The input id is upper case and the expected one lower case, so each accepted row also checks
  // that ids are normalised.
  const std::string thread = "019B2C4E-1111-7222-8333-444455556666";
  const std::string lower = "019b2c4e-1111-7222-8333-444455556666";
  const std::string other = "019b2c4e-9999-7222-8333-444455556666";
  struct Row {
    const char* name;
    std::function<void(json&)> change;
    std::optional<LocalMCPCallerThread> expected;
  };
  const LocalMCPCallerThread root{lower, lower, "user", "user"};
  // Two kinds of bad input are told apart. Unusable metadata, or a source or trigger that is no
  // short word, costs only those optional fields: "us er" gives no source but keeps both ids and
  // the trigger. A missing, malformed or contradicting id makes the whole result nullopt. The
  // sub-agent row changes both copies of the session id together, since changing one alone would
  // be refused.
  const std::vector<Row> rows = {
      {"a person's thread, ids kept in lower case", [](json&) {}, root},
      {"metadata as the JSON text of an object",
       [](json& m) { m["x-codex-turn-metadata"] = m["x-codex-turn-metadata"].dump(); }, root},
      {"a sub-agent: its session differs",
       [&](json& m) {
         m["sessionId"] = other;
         m["x-codex-turn-metadata"]["session_id"] = other;
         m["x-codex-turn-metadata"]["thread_source"] = "subagent";
       },
       LocalMCPCallerThread{lower, other, "subagent", "user"}},
      {"an exec turn", [](json& m) { m["x-codex-turn-metadata"]["turn_trigger"] = "exec"; },
       LocalMCPCallerThread{lower, lower, "user", "exec"}},
      {"no metadata", [](json& m) { m.erase("x-codex-turn-metadata"); },
       LocalMCPCallerThread{lower, lower, std::nullopt, std::nullopt}},
      {"metadata that is no object", [](json& m) { m["x-codex-turn-metadata"] = "[1]"; },
       LocalMCPCallerThread{lower, lower, std::nullopt, std::nullopt}},
      {"a source that is no short word", [](json& m) { m["x-codex-turn-metadata"]["thread_source"] = "us er"; },
       LocalMCPCallerThread{lower, lower, std::nullopt, "user"}},
      {"a trigger of another type", [](json& m) { m["x-codex-turn-metadata"]["turn_trigger"] = 1; },
       LocalMCPCallerThread{lower, lower, "user", std::nullopt}},
      {"metadata of another thread", [&](json& m) { m["x-codex-turn-metadata"]["thread_id"] = other; }, std::nullopt},
      {"metadata of another session", [&](json& m) { m["x-codex-turn-metadata"]["session_id"] = "x"; },
       std::nullopt},
      {"no thread id", [](json& m) { m.erase("threadId"); }, std::nullopt},
      {"no session id", [](json& m) { m.erase("sessionId"); }, std::nullopt},
      {"a thread id that is no UUID", [](json& m) { m["threadId"] = "../../etc/passwd"; }, std::nullopt},
      {"a thread id of another type", [](json& m) { m["threadId"] = 7; }, std::nullopt},
  };
  for (const auto& row : rows) {
    json meta = codexMeta(thread, thread);
    row.change(meta);
    EXPECT_EQ(LocalMCPCallerThread::fromMeta(meta), row.expected) << row.name;
  }
  // Null and array metadata must give nullopt without throwing, since a call may carry no usable
  // metadata at all.
  EXPECT_EQ(LocalMCPCallerThread::fromMeta(json()), std::nullopt);
  EXPECT_EQ(LocalMCPCallerThread::fromMeta(json::array()), std::nullopt);
}

TEST(LocalMCPRPCRecordsTest, CallerThreadTravelsInTheRequestFrameAndIsCheckedThere) {
  const std::string thread = "019b2c4e-1111-7222-8333-444455556666";
  LocalMCPRPCRequest request;
  request.requestID = kRequestID;
  request.role = LocalMCPPeerRole::provider;
  request.tool = "corvane.message.send";
  EXPECT_EQ(request.encode().find("callerThread"), std::string::npos);
  EXPECT_EQ(LocalMCPRPCRequest::decode(request.encode()).callerThread, std::nullopt);
  // The trigger is left empty on purpose, to show that a partly filled thread survives the round
  // trip with the gap still a gap.
  request.callerThread = LocalMCPCallerThread{thread, thread, "user", std::nullopt};
  EXPECT_EQ(LocalMCPRPCRequest::decode(request.encode()).callerThread, request.callerThread);

  const std::vector<std::pair<const char*, json>> refused = {
      {"not an object", json::array()},
      {"no session", json{{"threadId", thread}}},
      {"a thread id that is no UUID", json{{"threadId", "x"}, {"sessionId", thread}}},
      {"a source with a blank", json{{"threadId", thread}, {"sessionId", thread}, {"threadSource", "a b"}}},
  };
  // Here a source with a blank refuses the whole request, whereas fromMeta would just drop that
  // field. A frame is expected to hold values that were already filtered.
  for (const auto& [name, member] : refused) {
    json object = baseRequest();
    object["callerThread"] = member;
    EXPECT_EQ(decodedRequest(object), std::nullopt) << name;
  }
  json object = baseRequest();
  object["callerThread"] = nullptr;
  // ASSERT ends the test here on failure, so the next line never dereferences an empty optional.
  ASSERT_TRUE(decodedRequest(object).has_value());
  EXPECT_EQ(decodedRequest(object)->callerThread, std::nullopt);
}

// Claude Code 2.1.346 names the model's tool use in every tools/call's "_meta":
// {"claudecode/toolUseId": "toolu_…", "progressToken": 2}. Only an id of a plain form is passed on,
// and the frame carries it to the node, which reads the call's own turn by it.
TEST(LocalMCPRPCRecordsTest, AClaudeCallsToolUseIdIsReadFromTheMetaAndTravelsInTheFrame) {
  // Letters, digits, hyphen and underscore pass. The empty text, an id containing a quote and
  // brace, a 129-character id and a number all read as no id, as does null metadata.
  const std::vector<std::pair<json, std::optional<std::string>>> metas = {
      {json{{"claudecode/toolUseId", "toolu_01AbC-9_z"}, {"progressToken", 2}}, "toolu_01AbC-9_z"},
      {json{{"progressToken", 2}}, std::nullopt},
      {json{{"claudecode/toolUseId", ""}}, std::nullopt},
      {json{{"claudecode/toolUseId", "toolu_1\"}"}}, std::nullopt},
      {json{{"claudecode/toolUseId", std::string(129, 'a')}}, std::nullopt},
      {json{{"claudecode/toolUseId", 7}}, std::nullopt},
      {json(), std::nullopt},
  };
  for (const auto& [meta, expected] : metas) EXPECT_EQ(ZozoridOziza::claudeToolUseID(meta), expected) << meta.dump();

  LocalMCPRPCRequest request;
  request.requestID = kRequestID;
  request.tool = "corvane.message.reply";
  EXPECT_EQ(request.encode().find("toolUseId"), std::string::npos);
  request.toolUseID = "toolu_01AbC";
  EXPECT_EQ(LocalMCPRPCRequest::decode(request.encode()).toolUseID, request.toolUseID);
  // Values the metadata reader would turn into nullopt are errors once they sit in a frame: a
  // blank, a number or an empty text fails the decode. Only null, checked below, counts as absent.
  for (const json& member : {json("a b"), json(7), json("")}) {
    json object = baseRequest();
    object["toolUseId"] = member;
    EXPECT_EQ(decodedRequest(object), std::nullopt) << member.dump();
  }
  json object = baseRequest();
  object["toolUseId"] = nullptr;
  ASSERT_TRUE(decodedRequest(object).has_value());
  EXPECT_EQ(decodedRequest(object)->toolUseID, std::nullopt);
}

TEST(LocalMCPRPCRecordsTest, ResponseWritesOnlyTheMembersItHas) {
  // The result is JSON held as text, so it stays a quoted string inside the response and isn't
  // unfolded into a nested object. The rejected flag is written even when false, while an empty
  // result or failureStage is left out.
  const LocalMCPRPCResponse success{2, kRequestID, "{\"ok\":true}", false, std::nullopt};
  const json written = json::parse(success.encode());
  EXPECT_EQ(written, (json{{"version", 2}, {"requestID", kRequestID}, {"result", "{\"ok\":true}"}, {"rejected", false}}));
  EXPECT_EQ(LocalMCPRPCResponse::decode(success.encode()), success);

  const LocalMCPRPCResponse failure{2, std::string(LocalMCPRPCResponse::unreadableRequestID), std::nullopt, true,
                                    "request"};
  EXPECT_EQ(json::parse(failure.encode()), (json{{"version", 2},
                                                 {"requestID", "00000000-0000-0000-0000-000000000000"},
                                                 {"rejected", true},
                                                 {"failureStage", "request"}}));
  EXPECT_EQ(LocalMCPRPCResponse::decode(failure.encode()), failure);
  // The rejected flag is required and must be a boolean; both a response without it and one with
  // the text "no" are refused.
  EXPECT_THROW(LocalMCPRPCResponse::decode(R"({"version":2,"requestID":"x"})"), LocalMCPRPCJSONError);
  EXPECT_THROW(LocalMCPRPCResponse::decode(R"({"version":2,"requestID":"x","rejected":"no"})"), LocalMCPRPCJSONError);
}

TEST(LocalMCPRPCRecordsTest, ReadyRecordFieldsAndRanges) {
  const LocalMCPNodeReadyRecord record{3, 4242, 1700000000, 250000};
  EXPECT_EQ(json::parse(record.encode()), (json{{"version", 3},
                                                {"pid", 4242},
                                                {"process_start_seconds", 1700000000},
                                                {"process_start_microseconds", 250000}}));
  EXPECT_EQ(LocalMCPNodeReadyRecord::decode(record.encode()), record);
  // The first pid is 2147483648, one above the largest signed 32-bit value, so it must be refused
  // and not wrapped to a negative number. The others are a negative start time, a missing
  // microseconds member and a fractional pid.
  const std::vector<std::string> refused = {
      R"({"version":3,"pid":2147483648,"process_start_seconds":1,"process_start_microseconds":0})",
      R"({"version":3,"pid":5,"process_start_seconds":-1,"process_start_microseconds":0})",
      R"({"version":3,"pid":5,"process_start_seconds":1})",
      R"({"version":3,"pid":5.5,"process_start_seconds":1,"process_start_microseconds":0})",
  };
  for (const auto& text : refused) EXPECT_THROW(LocalMCPNodeReadyRecord::decode(text), LocalMCPRPCJSONError) << text;
}

TEST(LocalMCPRPCRecordsTest, ErrorTypeNamesAreFixedTexts) {
  EXPECT_EQ(localMCPErrorTypeName(std::make_exception_ptr(LocalMCPRPCError::timedOut())),
            "ZozoridOziza.LocalMCPRPCError");
  EXPECT_EQ(localMCPErrorTypeName(std::make_exception_ptr(LocalMCPRPCJSONError::decoding("x"))),
            "ZozoridOziza.LocalMCPRPCJSONError");
  EXPECT_EQ(localMCPErrorTypeName(std::make_exception_ptr(RavededToolError::unknownTool("corvane.x"))),
            "ZozoridOziza.RavededToolError");
  EXPECT_EQ(localMCPErrorTypeName(std::make_exception_ptr(DevavuzIdevadid::CancellationError())),
            "DevavuzIdevadid.CancellationError");
  // For other standard exceptions only a general name comes back, so the message "secret text"
  // never reaches the result. A thrown int isn't a std::exception and falls through to "unknown".
  EXPECT_EQ(localMCPErrorTypeName(std::make_exception_ptr(std::runtime_error("secret text"))), "std.exception");
  EXPECT_EQ(localMCPErrorTypeName(std::make_exception_ptr(42)), "unknown");
  EXPECT_EQ(std::string(LocalMCPRPCError::malformed().caseName()), "malformed");
}

}  // namespace
}  // namespace ZozoridOziza
