#include "ZozoridOziza/LocalMCPRPCRecords.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "DevavuzIdevadid/Cancellation.hpp"
#include "LocalMCPRPCTestSupport.hpp"

namespace ZozoridOziza {
namespace {

using nlohmann::json;

using RPCTesting::kRequestID;

json baseRequest() {
  return json{{"version", 2},
              {"requestID", kRequestID},
              {"role", "provider"},
              {"tool", "corvane.status.get"},
              {"arguments", {{"contract_version", 1}}}};
}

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
  for (const char* text : {"watcher", "Provider", "session_watcher", ""}) {
    EXPECT_EQ(localMCPPeerRoleFromRaw(text), std::nullopt) << text;
  }
}

TEST(LocalMCPRPCRecordsTest, RequestDecodingByTable) {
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
    if (request) {
      EXPECT_EQ(request->capability, row.capability) << row.name;
    }
  }
  for (const char* text : {"", "[]", "not json", "{\"version\":2", "\"text\""}) {
    EXPECT_THROW(LocalMCPRPCRequest::decode(text), LocalMCPRPCJSONError) << text;
  }
}

TEST(LocalMCPRPCRecordsTest, RequestRoundTripKeepsArgumentsAndLeavesOutAbsentCapability) {
  LocalMCPRPCRequest request;
  request.requestID = kRequestID;
  request.role = LocalMCPPeerRole::sessionWatcher;
  request.tool = "corvane.messages.list";
  request.arguments = json{{"contract_version", 1}, {"limit", 100}, {"ratio", 1.0}, {"nested", {{"a", {1, "b"}}}}};
  const std::string text = request.encode();
  EXPECT_EQ(text.find("capability"), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const auto decoded = LocalMCPRPCRequest::decode(text);
  EXPECT_EQ(decoded.arguments, request.arguments);
  EXPECT_TRUE(decoded.arguments["limit"].is_number_integer());
  EXPECT_TRUE(decoded.arguments["ratio"].is_number_float());
  EXPECT_EQ(decoded.role, LocalMCPPeerRole::sessionWatcher);

  request.capability = "c";
  EXPECT_EQ(LocalMCPRPCRequest::decode(request.encode()).capability, "c");
  request.arguments = json::array();
  EXPECT_THROW(request.encode(), LocalMCPRPCJSONError);
  request.arguments = json::object();
  request.tool = "\xff";
  EXPECT_THROW(request.encode(), LocalMCPRPCJSONError);
}

TEST(LocalMCPRPCRecordsTest, ResponseWritesOnlyTheMembersItHas) {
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
  EXPECT_EQ(localMCPErrorTypeName(std::make_exception_ptr(std::runtime_error("secret text"))), "std.exception");
  EXPECT_EQ(localMCPErrorTypeName(std::make_exception_ptr(42)), "unknown");
  EXPECT_EQ(std::string(LocalMCPRPCError::malformed().caseName()), "malformed");
}

}  // namespace
}  // namespace ZozoridOziza
