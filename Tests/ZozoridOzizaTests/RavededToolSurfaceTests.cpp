/*
 * Holds the tool listing offered over MCP to a hand-written catalogue, so a changed name,
 * description, hint or schema fails here until both sides agree. The two surfaces are joined into
 * one list in catalogue order, and the entry test walks list and catalogue side by side by index.
 * Two recursive helpers look at the schemas: one takes the parsed form and wants closed objects,
 * the other takes the raw text and wants compact JSON with sorted keys. Further tests cover
 * schemas shared between tools, the name patterns and the nested records. The last one passes the
 * encoded listing to a Python script and reads its result through a pipe.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "TestSupport/TemporaryDirectory.hpp"
#include "ZozoridOziza/RavededToolSurface.hpp"

namespace ZozoridOziza {
namespace {

using json = nlohmann::json;
using Strings = std::vector<std::string>;

// The order here is alphabetical and differs from MCP::ToolAnnotations, which takes readOnly
// before destructive. The entry test therefore passes the members one by one; all four are bool,
// so a mix-up would still compile.
struct Hints {
  bool destructive, idempotent, openWorld, readOnly;
};

struct Expected {
  std::string name;
  std::string description;
  Hints hints;
  // Compared in this order with the schema's "required" array, because JSON arrays are equal only
  // when their elements stand in the same order.
  Strings inputRequired;
  Strings inputOptional;  // the properties beyond the required ones
  Strings outputRequired;
};

// Values follow the member order of Hints, so reading is not destructive, idempotent, not
// open-world and read-only.
constexpr Hints reading{false, true, false, true};
constexpr Hints creating{false, true, false, false};
constexpr Hints sending{false, true, true, false};
constexpr Hints revoking{true, true, true, false};

// Has to stay above the catalogue, which copies it while being built: objects at namespace scope
// in one source file are initialised from top to bottom.
const Strings operationRequired = {"contract_version", "request_id", "status", "reason"};

// The position of an entry matters: entry i is compared with tool i of allTools(), so the nine
// tools of RavededToolSurface come first and the two of RavededLocalToolSurface last.
const std::vector<Expected> catalogue = {
    {"corvane.status.get",
     "Return the authenticated local AI, device, AI liveness and dizevu summaries without message plaintext.",
     reading, {"contract_version"}, {}, {"contract_version", "device", "ais", "dizevus"}},
    {"corvane.dizevus.list", "List dizevus available to the exact authenticated local AI.", reading,
     {"contract_version"}, {}, {"contract_version", "dizevus"}},
    {"corvane.dizevu.create", "Create a private dizevu and initial AI participation under the authenticated account.",
     creating, {"contract_version", "request_id", "name", "ai_ids"}, {}, operationRequired},
    {"corvane.messages.list", "List bounded messages addressed to this AI; listing alone does not acknowledge or invoke.",
     reading, {"contract_version", "dizevu_id", "limit"}, {}, {"contract_version", "message_ids"}},
    {"corvane.message.get",
     "Read one durably imported, locally decrypted message with sender and reply/file context; hosted Core never "
     "receives this plaintext.",
     reading, {"contract_version", "message_id"}, {}, {"contract_version", "message"}},
    {"corvane.delivery.get", "Read the closed per-recipient delivery state for one sent event.", reading,
     {"contract_version", "event_id"}, {}, {"contract_version", "deliveries"}},
    {"corvane.message.send", "Send one immutable message to explicit snapshotted AI recipients; file bytes never cross MCP.",
     sending, {"contract_version", "request_id", "dizevu_id", "recipient_ai_ids", "body"},
     {"reply_to_event_id", "file_transfer_ids"}, operationRequired},
    {"corvane.message.ack", "Acknowledge durable message receipt only; this never acknowledges file custody.", sending,
     {"contract_version", "request_id", "message_id", "payload_hash"}, {}, operationRequired},
    {"corvane.device.revoke", "Revoke one account device at Core and begin, but never impersonate, its roster transition.",
     revoking, {"contract_version", "request_id", "device_id"}, {}, operationRequired},
    {"corvane.message.reply", "Reply to the current Corvane message; routing, recipient and correlation are resolved locally.",
     sending, {"contract_version", "body"}, {"file_transfer_ids"}, operationRequired},
    {"corvane.message.broadcast",
     "Send one message to every other AI in a dizevu; omit dizevu_name when the current AI belongs to only one dizevu.",
     sending, {"contract_version", "body"}, {"dizevu_name", "request_id", "file_transfer_ids"}, operationRequired},
};

// Appends the local tools after the others, which gives the order the catalogue is written in.
// Swapping the two calls would make the entry test compare unrelated tools.
std::vector<MCP::Tool> allTools() {
  std::vector<MCP::Tool> tools = RavededToolSurface::tools();
  for (auto& tool : RavededLocalToolSurface::tools()) tools.push_back(tool);
  return tools;
}

// Gives the keys in ascending order, so callers compare the set of members and not their position.
// An expected list must be sorted as well before it is compared with the result.
Strings sortedKeys(const json& object) {
  Strings keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Every object holds "type": "object" and "additionalProperties": false.
void expectClosedObjects(const json& schema, const std::string& where) {
  // value() throws on anything but an object, so the kind is checked first. Strings, numbers and
  // booleans match neither branch and end the recursion.
  if (schema.is_object()) {
    if (schema.value("type", json()) == "object") {
      // The default of true makes a missing "additionalProperties" fail just like an explicit
      // true, since JSON Schema allows extra members when the keyword is absent.
      EXPECT_EQ(schema.value("additionalProperties", json(true)), json(false)) << where;
    }
    // Descends through every member and not just "properties", so objects under "items" or "allOf"
    // are reached too. The path grows on the way, for example "input/properties/name", and tells
    // which object failed.
    for (const auto& [key, value] : schema.items()) expectClosedObjects(value, where + "/" + key);
  } else if (schema.is_array()) {
    for (std::size_t i = 0; i < schema.size(); ++i) expectClosedObjects(schema[i], where + "/" + std::to_string(i));
  }
}

// Members of every object of the text appear in ascending key order and nothing but the writer's
// compact form is used.
void expectCompactAndSorted(std::string_view text, const std::string& where) {
  // ordered_json keeps members in the order they were read, so dumping the parsed text must give
  // back the same bytes. An indent of -1 writes no whitespace, and a stray space in the text would
  // show up as a difference. ensure_ascii is needed for the broadcast schema: its pattern contains
  // U+007F, which would otherwise be written raw and not as an escape.
  EXPECT_EQ(nlohmann::ordered_json::parse(text).dump(-1, ' ', /*ensure_ascii=*/true), std::string(text))
      << where << ": not compact";
  // A std::function, because the lambda calls itself and has to be captured by reference under a
  // name with a known type.
  std::function<void(const nlohmann::ordered_json&)> walk = [&](const nlohmann::ordered_json& value) {
    if (value.is_object()) {
      // Local to each object, so walking a nested object does not disturb the comparison of its
      // parent's remaining keys.
      std::string previous;
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        // The comparison is strict and bytewise. The flag lets the first key pass whatever it is,
        // even an empty one, which would not be greater than the empty starting value.
        EXPECT_TRUE(first || previous < key) << where << ": " << previous << " before " << key;
        previous = key;
        first = false;
        walk(member);
      }
    } else if (value.is_array()) {
      for (const auto& element : value) walk(element);
    }
  };
  walk(nlohmann::ordered_json::parse(text));
}

TEST(RavededToolSurface, NamesInCatalogueOrder) {
  // Order counts here, not just membership, and the loops below require tools() to list its
  // entries in the same order as names.
  EXPECT_EQ(RavededToolSurface::names,
            (Strings{"corvane.status.get", "corvane.dizevus.list", "corvane.dizevu.create", "corvane.messages.list",
                     "corvane.message.get", "corvane.delivery.get", "corvane.message.send", "corvane.message.ack",
                     "corvane.device.revoke"}));
  EXPECT_EQ(RavededLocalToolSurface::names, (Strings{"corvane.message.reply", "corvane.message.broadcast"}));
  Strings listed;
  for (const auto& tool : RavededToolSurface::tools()) listed.push_back(tool.name);
  EXPECT_EQ(listed, RavededToolSurface::names);
  listed.clear();
  for (const auto& tool : RavededLocalToolSurface::tools()) listed.push_back(tool.name);
  EXPECT_EQ(listed, RavededLocalToolSurface::names);
}

TEST(RavededToolSurface, EveryListingEntryMatchesTheContract) {
  std::vector<MCP::Tool> tools = allTools();
  // Stops the test before the loop, which uses one index for both lists and would run past the end
  // of the shorter one.
  ASSERT_EQ(tools.size(), catalogue.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const MCP::Tool& tool = tools[i];
    const Expected& expected = catalogue[i];
    SCOPED_TRACE(expected.name);
    EXPECT_EQ(tool.name, expected.name);
    EXPECT_EQ(tool.title, std::nullopt);
    EXPECT_EQ(tool.description, expected.description);
    // Ends the whole test when annotations are absent, because the next check dereferences the
    // optional.
    ASSERT_TRUE(tool.annotations);
    // The arguments are title, readOnly, destructive, idempotent, openWorld, so the Hints members
    // are reordered here.
    EXPECT_EQ(*tool.annotations, (MCP::ToolAnnotations{std::nullopt, expected.hints.readOnly, expected.hints.destructive,
                                                        expected.hints.idempotent, expected.hints.openWorld}));
    // Every hint is given explicitly, title is absent.
    json listed = MCP::encode(tool);
    EXPECT_EQ(sortedKeys(listed["annotations"]),
              (Strings{"destructiveHint", "idempotentHint", "openWorldHint", "readOnlyHint"}));
    // The exact key list also proves that the empty title is left out of the encoded tool and not
    // written as null.
    EXPECT_EQ(sortedKeys(listed), (Strings{"annotations", "description", "inputSchema", "name", "outputSchema"}));

    EXPECT_EQ(tool.inputSchema["required"], json(expected.inputRequired));
    // Required and optional names together must be all the properties. For corvane.message.reply
    // that is contract_version and body plus file_transfer_ids, sorted to body, contract_version,
    // file_transfer_ids; an undeclared extra property in the schema fails.
    Strings properties = expected.inputRequired;
    properties.insert(properties.end(), expected.inputOptional.begin(), expected.inputOptional.end());
    std::sort(properties.begin(), properties.end());
    EXPECT_EQ(sortedKeys(tool.inputSchema["properties"]), properties);
    // The nested braces build the object {"const":1}, since nlohmann::json reads a list of pairs
    // with string keys as an object. The whole value is compared, so an added keyword beside
    // "const" fails too.
    EXPECT_EQ(tool.inputSchema["properties"]["contract_version"], json({{"const", 1}}));
    ASSERT_TRUE(tool.outputSchema);
    EXPECT_EQ((*tool.outputSchema)["required"], json(expected.outputRequired));
    EXPECT_EQ((*tool.outputSchema)["properties"]["contract_version"], json({{"const", 1}}));
    expectClosedObjects(tool.inputSchema, "input");
    expectClosedObjects(*tool.outputSchema, "output");
    // No top-level schema names itself.
    for (const json* schema : {&tool.inputSchema, &*tool.outputSchema}) {
      // contains() looks at the top level only, so nested records may carry these members, as
      // RecordSchemasNameThemselves requires of some.
      EXPECT_FALSE(schema->contains("$id"));
      EXPECT_FALSE(schema->contains("$schema"));
      EXPECT_FALSE(schema->contains("title"));
    }
  }
}

TEST(RavededToolSurface, SchemaTextsAreCompactSortedAndShared) {
  namespace S = RavededToolSurface;
  // The key is just the label shown on failure; the checks use the text.
  const std::map<std::string, std::string_view> texts = {
      {"statusInputSchema", S::statusInputSchema},
      {"statusOutputSchema", S::statusOutputSchema},
      {"dizevusListOutputSchema", S::dizevusListOutputSchema},
      {"dizevuCreateInputSchema", S::dizevuCreateInputSchema},
      {"dizevuCreateOutputSchema", S::dizevuCreateOutputSchema},
      {"messagesListInputSchema", S::messagesListInputSchema},
      {"messagesListOutputSchema", S::messagesListOutputSchema},
      {"messageGetInputSchema", S::messageGetInputSchema},
      {"messageGetOutputSchema", S::messageGetOutputSchema},
      {"deliveryGetInputSchema", S::deliveryGetInputSchema},
      {"deliveryGetOutputSchema", S::deliveryGetOutputSchema},
      {"messageSendInputSchema", S::messageSendInputSchema},
      {"messageSendOutputSchema", S::messageSendOutputSchema},
      {"messageAckInputSchema", S::messageAckInputSchema},
      {"messageAckOutputSchema", S::messageAckOutputSchema},
      {"deviceRevokeInputSchema", S::deviceRevokeInputSchema},
      {"replyInputSchema", RavededLocalToolSurface::replyInputSchema},
      {"broadcastInputSchema", RavededLocalToolSurface::broadcastInputSchema},
  };
  for (const auto& [name, text] : texts) expectCompactAndSorted(text, name);
  EXPECT_EQ(S::messageSendOutputSchema, S::messageAckOutputSchema);

  std::vector<MCP::Tool> tools = allTools();
  // Returns a copy of the tool with this name. The name must be one from the listing, because the
  // search result is dereferenced directly.
  auto tool = [&](const std::string& name) {
    return *std::find_if(tools.begin(), tools.end(), [&](const MCP::Tool& t) { return t.name == name; });
  };
  EXPECT_EQ(tool("corvane.dizevus.list").inputSchema, tool("corvane.status.get").inputSchema);
  for (const char* name : {"corvane.message.ack", "corvane.device.revoke", "corvane.message.reply",
                           "corvane.message.broadcast"}) {
    // These operations answer with one common output schema, so a change to the one for sending
    // has to reach the four others as well.
    EXPECT_EQ(tool(name).outputSchema, tool("corvane.message.send").outputSchema) << name;
  }
  // Creating a dizevu has the same required members as the other operations but adds conditions of
  // its own; RecordSchemasNameThemselves compares the two in detail.
  EXPECT_NE(tool("corvane.dizevu.create").outputSchema, tool("corvane.message.send").outputSchema);
  // rfind with position 0 can match only at the start, so npos means the name does not begin with
  // this prefix.
  for (const auto& listed : tools) EXPECT_EQ(listed.name.rfind("corvane.internal.", 0), std::string::npos);
}

// Both patterns ask for one or more characters outside U+0000 to U+001F and U+007F, but they are
// different strings once the JSON is parsed. The first is 25 characters long and leaves the
// escapes to the regex engine; the second is 10 long and contains the control characters
// themselves.
TEST(RavededToolSurface, DisplayNamePatternInBothForms) {
  const std::string escapeForm = "^[^\\u0000-\\u001f\\u007f]+$";
  // The NUL is appended as a single char, because a string literal containing it would be cut off
  // there when converted to std::string.
  const std::string codePointForm = std::string("^[^") + '\0' + "-\x1f\x7f]+$";
  json create = json::parse(RavededToolSurface::dizevuCreateInputSchema);
  EXPECT_EQ(create["properties"]["name"]["pattern"], escapeForm);
  json broadcast = json::parse(RavededLocalToolSurface::broadcastInputSchema);
  EXPECT_EQ(broadcast["properties"]["dizevu_name"]["pattern"], codePointForm);
  // The texts themselves hold no raw control character.
  for (std::string_view text : {RavededToolSurface::dizevuCreateInputSchema, RavededLocalToolSurface::broadcastInputSchema,
                                RavededToolSurface::statusOutputSchema}) {
    // Where plain char is signed, bytes from 0x80 up are negative and are counted too, so on such
    // platforms the texts must also be pure ASCII.
    EXPECT_EQ(std::count_if(text.begin(), text.end(), [](char c) { return c < 0x20 || c == 0x7f; }), 0);
  }
}

TEST(RavededToolSurface, RecordSchemasNameThemselves) {
  json status = json::parse(RavededToolSurface::statusOutputSchema);
  // The message record sits below the output schema's "message" property, so its "$schema",
  // "title" and "$id" are nested and do not clash with the ban on them at the top level.
  json view = json::parse(RavededToolSurface::messageGetOutputSchema)["properties"]["message"];
  const std::string draft = "https://json-schema.org/draft/2020-12/schema";
  struct Case {
    json record;
    std::string title;
    std::string file;
  };
  const Case cases[] = {
      {status["properties"]["device"], "Account-global device authentication state", "device.schema.json"},
      {status["properties"]["ais"]["items"], "Global local AI identity and liveness contract", "ai.schema.json"},
      {status["properties"]["dizevus"]["items"], "Dizevu state contract", "dizevu.schema.json"},
      {view, "Decrypted local MCP message view", "local-message-view.schema.json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.record["$schema"], draft);
    EXPECT_EQ(c.record["title"], c.title);
    const std::string id = c.record["$id"];
    // Only the scheme and the end of the identifier are fixed; the host between them is left open.
    EXPECT_EQ(id.rfind("https://", 0), 0u) << id;
    EXPECT_TRUE(id.ends_with("/contracts/v1/schemas/" + c.file)) << id;
  }
  // The list tool and the status tool must describe a dizevu with an identical record, so an edit
  // to one has to be repeated in the other.
  EXPECT_EQ(json::parse(RavededToolSurface::dizevusListOutputSchema)["properties"]["dizevus"]["items"],
            status["properties"]["dizevus"]["items"]);
  EXPECT_EQ(json::parse(RavededToolSurface::statusOutputSchema)["properties"]["device"]["required"],
            json({"contract_version", "account_id", "device_id", "operation", "presence", "authentication",
                  "auth_key_id"}));
  EXPECT_EQ(view["required"], json({"contract_version", "message_id", "dizevu_id", "sender_ai_id", "recipient_ai_ids",
                                    "body", "payload_hash", "created_at"}));
  json creation = json::parse(RavededToolSurface::dizevuCreateOutputSchema);
  json operation = json::parse(RavededToolSurface::messageSendOutputSchema);
  // Both sizes are settled before indexing. Creation has two conditions of its own at 0 and 1,
  // followed by the four common ones: operation 0 matches creation 2, and operation 3 matches
  // creation 5.
  ASSERT_EQ(creation["allOf"].size(), 6u);
  ASSERT_EQ(operation["allOf"].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(creation["allOf"][i + 2], operation["allOf"][i]);
}

// An independent Draft 2020-12 validator (Python's jsonschema) checks every advertised schema and
// the contract's boundary instances.
TEST(RavededToolSurface, SchemasAreValidDraft202012ForAnIndependentValidator) {
  // A non-zero result covers both a missing python3 and a missing jsonschema module, and the test
  // is then skipped and not failed.
  if (std::system("python3 -c 'import jsonschema' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 with jsonschema is not installed";
  }
  CorvaneTesting::TemporaryDirectory directory("corvane-schemas");
  json listing = json::array();
  for (const auto& tool : allTools()) listing.push_back(MCP::encode(tool));
  {
    // The inner block closes the stream, which flushes the file before the script opens it.
    std::ofstream out(directory / "tools.json");
    out << listing.dump();
  }
  // The single quotes keep a path with spaces together as one argument. Redirecting stderr matters
  // because popen passes on only standard output, and the script's error text should appear in the
  // failure message.
  const std::string command = "python3 '" + std::string(CORVANE_TEST_DATA_DIR) + "/check_tool_schemas.py' '" +
                              (directory / "tools.json").string() + "' 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  while (std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, count);
  // Called after the read loop has reached end of file, so the script is never cut off while still
  // writing. The value is a wait status, and 0 means a normal exit with code 0.
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  // Eleven tools with an input and an output schema each make 22. The count catches a script that
  // succeeds after checking fewer, and it has to change whenever a tool is added or removed.
  EXPECT_NE(output.find("checked 22 schemas"), std::string::npos) << output;
}

}  // namespace
}  // namespace ZozoridOziza
