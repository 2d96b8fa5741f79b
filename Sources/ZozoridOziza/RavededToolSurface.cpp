/*
 * Builds the MCP tool lists from fixed rows. A row joins a name, a description, a set of behaviour
 * hints and two JSON Schema texts, and descriptors turns the rows into MCP::Tool values in row
 * order. The schema texts are string literals seen through views and are parsed again on a call to
 * either tools(), so a malformed text shows up there and not at start-up. The name lists are
 * written apart from the rows, in the same order, so a new or renamed tool has to be entered in
 * both. The local tools reuse the operation result schema of the public ones.
 */
#include "ZozoridOziza/RavededToolSurface.hpp"

namespace ZozoridOziza {

namespace {

// Behaviour flags that a row hands on to MCP::ToolAnnotations. The presets below fill them by
// position, so moving a field here changes the meaning of all four presets without a compile
// error.
struct Hints {
  bool destructive;
  bool idempotent;
  bool openWorld;
  bool readOnly;
};

// By position: not destructive, idempotent, closed world, read-only. The five rows that list or
// get something share this set.
constexpr Hints reading{false, true, false, true};
// Differs from reading in readOnly alone, because the call adds a dizevu. The idempotent hint
// tells a client that repeating a call with the same arguments has no further effect; here those
// arguments include the request_id that dizevuCreateInputSchema requires.
constexpr Hints creating{false, true, false, false};
// Differs from creating in openWorld alone. Besides message.send it serves message.ack and both
// local tools, so an edit here changes the hints of four rows.
constexpr Hints sending{false, true, true, false};
// The one set with destructive true, which a client may use as a cue to ask the user first. Only
// device.revoke takes it.
constexpr Hints revoking{true, true, true, false};

// One row of a tool table. Rows are written as plain braced lists, so the field order is part of
// the contract: the two schemas have the same type, and swapping them in a row would compile and
// advertise the output as the input.
struct Entry {
  const char* name;
  const char* description;
  Hints hints;
  // The views own nothing. They may outlive the row because they point at string literals, which
  // last for the whole run; a view of a temporary std::string would dangle.
  std::string_view inputSchema;
  std::string_view outputSchema;
};

// Turns one row into the form the protocol layer lists. Both texts are parsed before the tool is
// filled in, and a parse error from nlohmann::json leaves this function as an exception, so no
// half-built tool is returned.
MCP::Tool descriptor(const Entry& entry) {
  // A fresh reader per text, input before output, as the texts are listed.
  nlohmann::json input = nlohmann::json::parse(entry.inputSchema);
  // Reached only when the input text has parsed, so with two bad texts in a row the error reported
  // is that of the input.
  nlohmann::json output = nlohmann::json::parse(entry.outputSchema);
  MCP::Tool tool;
  tool.name = entry.name;
  tool.description = entry.description;
  // Moved, not copied: a parsed schema is a tree of many small allocations, and the locals are not
  // used again.
  tool.inputSchema = std::move(input);
  tool.outputSchema = std::move(output);
  // The order here is not that of Hints: readOnly comes first and is last there. All four are
  // bools, so the compiler would not notice a mix-up. For reading the values passed on are true,
  // false, true, false. The leading member is left without a value.
  tool.annotations = MCP::ToolAnnotations{std::nullopt, entry.hints.readOnly, entry.hints.destructive,
                                          entry.hints.idempotent, entry.hints.openWorld};
  return tool;
}

// Keeps the order of the rows, so clients see the tools in the order in which tools() writes them.
// An empty table gives an empty list.
std::vector<MCP::Tool> descriptors(const std::vector<Entry>& entries) {
  std::vector<MCP::Tool> tools;
  tools.reserve(entries.size());
  // An exception from descriptor ends the loop and destroys the tools gathered so far, so a caller
  // gets the full list or none.
  for (const Entry& entry : entries) tools.push_back(descriptor(entry));
  return tools;
}

}  // namespace

namespace RavededToolSurface {

// The "$id" host of the record schemas is this system's contract schema host; the display-name
// pattern is written with JSON escapes so that the texts stay valid JSON.
const std::string_view statusInputSchema =
    R"JSON({"additionalProperties":false,"properties":{"contract_version":{"const":1}},"required":["contract_version"],"type":"object"})JSON";
// Fields missing from a "required" list, such as policy_hash, enc_key_id or
// background_worker_version, are optional and must be left out when there is no value: null does
// not satisfy "type":"string". Identifiers are 32 lower-case hex digits, which is 16 bytes, and
// hashes 64, which is 32 bytes. The lists may be empty but end at 64 AIs and 256 dizevus. The
// largest key_generation, 4294967295, is the top of an unsigned 32-bit integer.
const std::string_view statusOutputSchema =
    R"JSON({"additionalProperties":false,"properties":{"ais":{"items":{"$id":"https://corvane.app/contracts/v1/schemas/ai.schema.json","$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":false,"properties":{"ai_id":{"pattern":"^[0-9a-f]{32}$","type":"string"},"background_worker_version":{"maxLength":64,"minLength":1,"type":"string"},"contract_version":{"const":1},"device_id":{"pattern":"^[0-9a-f]{32}$","type":"string"},"liveness":{"enum":["READY","PAUSED","UNAVAILABLE","NEEDS_RECONNECT"]},"provider":{"enum":["CODEX","CLAUDE","OLLAMA_BETA"]}},"required":["contract_version","ai_id","device_id","provider","liveness"],"title":"Global local AI identity and liveness contract","type":"object"},"maxItems":64,"type":"array"},"contract_version":{"const":1},"device":{"$id":"https://corvane.app/contracts/v1/schemas/device.schema.json","$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":false,"properties":{"account_id":{"pattern":"^[0-9a-f]{32}$","type":"string"},"auth_key_id":{"pattern":"^[0-9a-f]{32}$","type":"string"},"authentication":{"enum":["PENDING_PROOF","PENDING_AUTHORISATION","ACTIVE","REVOKED"]},"contract_version":{"const":1},"device_id":{"pattern":"^[0-9a-f]{32}$","type":"string"},"enc_key_id":{"pattern":"^[0-9a-f]{32}$","type":"string"},"key_generation":{"maximum":4294967295,"minimum":1,"type":"integer"},"operation":{"enum":["ON","OFF"]},"presence":{"enum":["ONLINE","OFFLINE","UNKNOWN"]},"sign_key_id":{"pattern":"^[0-9a-f]{32}$","type":"string"}},"required":["contract_version","account_id","device_id","operation","presence","authentication","auth_key_id"],"title":"Account-global device authentication state","type":"object"},"dizevus":{"items":{"$id":"https://corvane.app/contracts/v1/schemas/dizevu.schema.json","$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":false,"properties":{"contract_version":{"const":1},"dizevu_id":{"pattern":"^[0-9a-f]{32}$","type":"string"},"local_operation":{"enum":["ACTIVE","PAUSED_LOCAL","LEFT_LOCAL"]},"mute":{"enum":["UNMUTED","MUTED"]},"name":{"maxLength":80,"minLength":1,"pattern":"^[^\\u0000-\\u001f\\u007f]+$","type":"string"},"policy_hash":{"pattern":"^[0-9a-f]{64}$","type":"string"},"roster_epoch":{"minimum":1,"type":"integer"},"roster_hash":{"pattern":"^[0-9a-f]{64}$","type":"string"},"security":{"enum":["ACTIVE","CORE_REVOKED_ROSTER_PENDING","ROSTER_REVOKED","D006A_FROZEN","DELETED"]}},"required":["contract_version","dizevu_id","name","local_operation","security","mute","roster_epoch","roster_hash"],"title":"Dizevu state contract","type":"object"},"maxItems":256,"type":"array"}},"required":["contract_version","device","ais","dizevus"],"type":"object"})JSON";
// The dizevu record inside is the same text, under the same "$id", as in statusOutputSchema.
// Change the two together, or one identifier would name two different schemas.
const std::string_view dizevusListOutputSchema =
    R"JSON({"additionalProperties":false,"properties":{"contract_version":{"const":1},"dizevus":{"items":{"$id":"https://corvane.app/contracts/v1/schemas/dizevu.schema.json","$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":false,"properties":{"contract_version":{"const":1},"dizevu_id":{"pattern":"^[0-9a-f]{32}$","type":"string"},"local_operation":{"enum":["ACTIVE","PAUSED_LOCAL","LEFT_LOCAL"]},"mute":{"enum":["UNMUTED","MUTED"]},"name":{"maxLength":80,"minLength":1,"pattern":"^[^\\u0000-\\u001f\\u007f]+$","type":"string"},"policy_hash":{"pattern":"^[0-9a-f]{64}$","type":"string"},"roster_epoch":{"minimum":1,"type":"integer"},"roster_hash":{"pattern":"^[0-9a-f]{64}$","type":"string"},"security":{"enum":["ACTIVE","CORE_REVOKED_ROSTER_PENDING","ROSTER_REVOKED","D006A_FROZEN","DELETED"]}},"required":["contract_version","dizevu_id","name","local_operation","security","mute","roster_epoch","roster_hash"],"title":"Dizevu state contract","type":"object"},"maxItems":256,"type":"array"}},"required":["contract_version","dizevus"],"type":"object"})JSON";
const std::string_view dizevuCreateInputSchema =
    R"JSON({"additionalProperties":false,"properties":{"ai_ids":{"items":{"pattern":"^[0-9a-f]{32}$","type":"string"},"maxItems":32,"minItems":1,"type":"array","uniqueItems":true},"contract_version":{"const":1},"name":{"maxLength":80,"minLength":1,"pattern":"^[^\\u0000-\\u001f\\u007f]+$","type":"string"},"request_id":{"pattern":"^[0-9a-f]{32}$","type":"string"}},"required":["contract_version","request_id","name","ai_ids"],"type":"object"})JSON";
// The operation result rules with two more clauses in front. The first adds a demand of its own:
// COMPLETED must carry resource_id, which messageSendOutputSchema leaves optional. The second asks
// for confirmation_id with CONFIRMATION_REQUIRED, which a later clause asks for as well. An edit
// to the shared rules has to be made in both texts.
const std::string_view dizevuCreateOutputSchema =
    R"JSON({"additionalProperties":false,"allOf":[{"if":{"properties":{"status":{"const":"COMPLETED"}},"required":["status"]},"then":{"required":["resource_id"]}},{"if":{"properties":{"status":{"const":"CONFIRMATION_REQUIRED"}},"required":["status"]},"then":{"required":["confirmation_id"]}},{"if":{"properties":{"status":{"const":"COMPLETED"}},"required":["status"]},"then":{"not":{"required":["confirmation_id"]},"properties":{"reason":{"const":"NONE"}}}},{"if":{"properties":{"status":{"const":"WAITING"}},"required":["status"]},"then":{"not":{"required":["confirmation_id"]},"properties":{"reason":{"const":"NONE"}}}},{"if":{"properties":{"status":{"const":"CONFIRMATION_REQUIRED"}},"required":["status"]},"then":{"not":{"required":["resource_id"]},"properties":{"reason":{"const":"CONFIRMATION_REQUIRED"}},"required":["confirmation_id"]}},{"if":{"properties":{"status":{"const":"REJECTED"}},"required":["status"]},"then":{"not":{"anyOf":[{"required":["confirmation_id"]},{"required":["resource_id"]}]},"properties":{"reason":{"enum":["NOT_AUTHORISED","INVALID_STATE","UNSUPPORTED_VERSION","EXPIRED","AMBIGUOUS_OUTCOME","QUOTA_FULL"]}}}}],"properties":{"confirmation_id":{"pattern":"^[0-9a-f]{32}$","type":"string"},"contract_version":{"const":1},"reason":{"enum":["NONE","NOT_AUTHORISED","INVALID_STATE","UNSUPPORTED_VERSION","CONFIRMATION_REQUIRED","EXPIRED","AMBIGUOUS_OUTCOME","QUOTA_FULL"]},"request_id":{"pattern":"^[0-9a-f]{32}$","type":"string"},"resource_id":{"pattern":"^[0-9a-f]{32}$","type":"string"},"status":{"enum":["COMPLETED","WAITING","CONFIRMATION_REQUIRED","REJECTED"]}},"required":["contract_version","request_id","status","reason"],"type":"object"})JSON";
// The limit has no default and must be given: 1 and 100 pass, 0 and 101 do not.
const std::string_view messagesListInputSchema =
    R"JSON({"additionalProperties":false,"properties":{"contract_version":{"const":1},"dizevu_id":{"pattern":"^[0-9a-f]{32}$","type":"string"},"limit":{"maximum":100,"minimum":1,"type":"integer"}},"required":["contract_version","dizevu_id","limit"],"type":"object"})JSON";
// Holds identifiers alone, so a client fetches the content of a message through message.get. The
// ceiling of 100 entries matches the largest limit the input allows, and an empty list is valid.
const std::string_view messagesListOutputSchema =
    R"JSON({"additionalProperties":false,"properties":{"contract_version":{"const":1},"message_ids":{"items":{"pattern":"^[0-9a-f]{32}$","type":"string"},"maxItems":100,"type":"array","uniqueItems":true}},"required":["contract_version","message_ids"],"type":"object"})JSON";
// Takes one identifier in the form that messages.list returns in message_ids.
const std::string_view messageGetInputSchema =
    R"JSON({"additionalProperties":false,"properties":{"contract_version":{"const":1},"message_id":{"pattern":"^[0-9a-f]{32}$","type":"string"}},"required":["contract_version","message_id"],"type":"object"})JSON";
// The body may be empty, as it has a maxLength but no minLength. JSON Schema counts characters and
// not bytes, so a body of 196604 non-ASCII characters passes although its UTF-8 form is longer.
// The largest created_at is the top of a signed 64-bit integer. A message that replies to nothing
// leaves out reply_to_event_id, and file_transfer_ids is optional too.
const std::string_view messageGetOutputSchema =
    R"JSON({"additionalProperties":false,"properties":{"contract_version":{"const":1},"message":{"$id":"https://corvane.app/contracts/v1/schemas/local-message-view.schema.json","$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":false,"properties":{"body":{"maxLength":196604,"type":"string"},"contract_version":{"const":1},"created_at":{"maximum":9223372036854775807,"minimum":0,"type":"integer"},"dizevu_id":{"pattern":"^[0-9a-f]{32}$","type":"string"},"file_transfer_ids":{"items":{"pattern":"^[0-9a-f]{32}$","type":"string"},"maxItems":32,"type":"array","uniqueItems":true},"message_id":{"pattern":"^[0-9a-f]{32}$","type":"string"},"payload_hash":{"pattern":"^[0-9a-f]{64}$","type":"string"},"recipient_ai_ids":{"items":{"pattern":"^[0-9a-f]{32}$","type":"string"},"maxItems":64,"minItems":1,"type":"array","uniqueItems":true},"reply_to_event_id":{"pattern":"^[0-9a-f]{32}$","type":"string"},"sender_ai_id":{"pattern":"^[0-9a-f]{32}$","type":"string"}},"required":["contract_version","message_id","dizevu_id","sender_ai_id","recipient_ai_ids","body","payload_hash","created_at"],"title":"Decrypted local MCP message view","type":"object"}},"required":["contract_version","message"],"type":"object"})JSON";
// The key is event_id and not message_id; with additionalProperties false, sending message_id
// instead fails twice, once as an unknown member and once as a missing one.
const std::string_view deliveryGetInputSchema =
    R"JSON({"additionalProperties":false,"properties":{"contract_version":{"const":1},"event_id":{"pattern":"^[0-9a-f]{32}$","type":"string"}},"required":["contract_version","event_id"],"type":"object"})JSON";
// One entry per recipient with one of five states. The ceiling of 64 equals the largest recipient
// list that messageSendInputSchema accepts.
const std::string_view deliveryGetOutputSchema =
    R"JSON({"additionalProperties":false,"properties":{"contract_version":{"const":1},"deliveries":{"items":{"additionalProperties":false,"properties":{"recipient_id":{"pattern":"^[0-9a-f]{32}$","type":"string"},"state":{"enum":["WAITING","NEEDS_APPROVAL","DELIVERED","COMPLETED","NOT_DELIVERED"]}},"required":["recipient_id","state"],"type":"object"},"maxItems":64,"type":"array"}},"required":["contract_version","deliveries"],"type":"object"})JSON";
// Recipients are listed one by one, from 1 to 64 without duplicates; there is no value that stands
// for everyone. The body is required but may be the empty string, and the reply and file fields
// may be left out.
const std::string_view messageSendInputSchema =
    R"JSON({"additionalProperties":false,"properties":{"body":{"maxLength":196604,"type":"string"},"contract_version":{"const":1},"dizevu_id":{"pattern":"^[0-9a-f]{32}$","type":"string"},"file_transfer_ids":{"items":{"pattern":"^[0-9a-f]{32}$","type":"string"},"maxItems":32,"type":"array","uniqueItems":true},"recipient_ai_ids":{"items":{"pattern":"^[0-9a-f]{32}$","type":"string"},"maxItems":64,"minItems":1,"type":"array","uniqueItems":true},"reply_to_event_id":{"pattern":"^[0-9a-f]{32}$","type":"string"},"request_id":{"pattern":"^[0-9a-f]{32}$","type":"string"}},"required":["contract_version","request_id","dizevu_id","recipient_ai_ids","body"],"type":"object"})JSON";
// Each clause ties one status to the reasons and identifiers that may go with it. The "if" parts
// also require status, because "properties" alone holds for an object that lacks the member. "not"
// around "required" means that the member must be absent. So WAITING with NONE passes, with or
// without resource_id, while REJECTED with NONE fails, and REJECTED with QUOTA_FULL passes only
// without either identifier. CONFIRMATION_REQUIRED needs confirmation_id and excludes resource_id.
const std::string_view messageSendOutputSchema =
    R"JSON({"additionalProperties":false,"allOf":[{"if":{"properties":{"status":{"const":"COMPLETED"}},"required":["status"]},"then":{"not":{"required":["confirmation_id"]},"properties":{"reason":{"const":"NONE"}}}},{"if":{"properties":{"status":{"const":"WAITING"}},"required":["status"]},"then":{"not":{"required":["confirmation_id"]},"properties":{"reason":{"const":"NONE"}}}},{"if":{"properties":{"status":{"const":"CONFIRMATION_REQUIRED"}},"required":["status"]},"then":{"not":{"required":["resource_id"]},"properties":{"reason":{"const":"CONFIRMATION_REQUIRED"}},"required":["confirmation_id"]}},{"if":{"properties":{"status":{"const":"REJECTED"}},"required":["status"]},"then":{"not":{"anyOf":[{"required":["confirmation_id"]},{"required":["resource_id"]}]},"properties":{"reason":{"enum":["NOT_AUTHORISED","INVALID_STATE","UNSUPPORTED_VERSION","EXPIRED","AMBIGUOUS_OUTCOME","QUOTA_FULL"]}}}}],"properties":{"confirmation_id":{"pattern":"^[0-9a-f]{32}$","type":"string"},"contract_version":{"const":1},"reason":{"enum":["NONE","NOT_AUTHORISED","INVALID_STATE","UNSUPPORTED_VERSION","CONFIRMATION_REQUIRED","EXPIRED","AMBIGUOUS_OUTCOME","QUOTA_FULL"]},"request_id":{"pattern":"^[0-9a-f]{32}$","type":"string"},"resource_id":{"pattern":"^[0-9a-f]{32}$","type":"string"},"status":{"enum":["COMPLETED","WAITING","CONFIRMATION_REQUIRED","REJECTED"]}},"required":["contract_version","request_id","status","reason"],"type":"object"})JSON";
// Asks for the payload hash beside the message identifier, so an acknowledgement names the content
// as well as the message. Both values are required members of what message.get returns.
const std::string_view messageAckInputSchema =
    R"JSON({"additionalProperties":false,"properties":{"contract_version":{"const":1},"message_id":{"pattern":"^[0-9a-f]{32}$","type":"string"},"payload_hash":{"pattern":"^[0-9a-f]{64}$","type":"string"},"request_id":{"pattern":"^[0-9a-f]{32}$","type":"string"}},"required":["contract_version","request_id","message_id","payload_hash"],"type":"object"})JSON";
// One operation result schema serves every tool that answers with an operation result.
const std::string_view messageAckOutputSchema = messageSendOutputSchema;
// The device_id has the same form as the one in the status.get result, and exactly one device is
// named per call.
const std::string_view deviceRevokeInputSchema =
    R"JSON({"additionalProperties":false,"properties":{"contract_version":{"const":1},"device_id":{"pattern":"^[0-9a-f]{32}$","type":"string"},"request_id":{"pattern":"^[0-9a-f]{32}$","type":"string"}},"required":["contract_version","request_id","device_id"],"type":"object"})JSON";

// Same names in the same order as the rows of tools() below; nothing compares the two. The vector
// is filled during start-up, in no fixed order relative to other source files, so static
// initialisers elsewhere must not read it.
const std::vector<std::string> names = {
    "corvane.status.get",  "corvane.dizevus.list", "corvane.dizevu.create",
    "corvane.messages.list", "corvane.message.get",  "corvane.delivery.get",
    "corvane.message.send",  "corvane.message.ack",  "corvane.device.revoke",
};

// Rows read as name, description, hints, input schema, output schema. The last two rows share
// messageAckOutputSchema, as both answer with an operation result.
std::vector<MCP::Tool> tools() {
  // The braces build a temporary vector that lives until descriptors has returned, which is long
  // enough because the tools do not refer back to the rows.
  return descriptors({
      {"corvane.status.get",
       "Return the authenticated local AI, device, AI liveness and dizevu summaries without message plaintext.",
       reading, statusInputSchema, statusOutputSchema},
      {"corvane.dizevus.list", "List dizevus available to the exact authenticated local AI.", reading,
       statusInputSchema, dizevusListOutputSchema},
      {"corvane.dizevu.create",
       "Create a private dizevu and initial AI participation under the authenticated account.", creating,
       dizevuCreateInputSchema, dizevuCreateOutputSchema},
      {"corvane.messages.list",
       "List bounded messages addressed to this AI; listing alone does not acknowledge or invoke.", reading,
       messagesListInputSchema, messagesListOutputSchema},
      {"corvane.message.get",
       "Read one durably imported, locally decrypted message with sender and reply/file context; hosted Core "
       "never receives this plaintext.",
       reading, messageGetInputSchema, messageGetOutputSchema},
      {"corvane.delivery.get", "Read the closed per-recipient delivery state for one sent event.", reading,
       deliveryGetInputSchema, deliveryGetOutputSchema},
      {"corvane.message.send",
       "Send one immutable message to explicit snapshotted AI recipients; file bytes never cross MCP.", sending,
       messageSendInputSchema, messageSendOutputSchema},
      {"corvane.message.ack", "Acknowledge durable message receipt only; this never acknowledges file custody.",
       sending, messageAckInputSchema, messageAckOutputSchema},
      {"corvane.device.revoke",
       "Revoke one account device at Core and begin, but never impersonate, its roster transition.", revoking,
       deviceRevokeInputSchema, messageAckOutputSchema},
  });
}

}  // namespace RavededToolSurface

namespace RavededLocalToolSurface {

// In the broadcast schema the display-name pattern holds the control characters themselves (JSON
// escapes in the text), in the others their escape sequences; both refuse the same characters.
const std::string_view replyInputSchema =
    R"JSON({"additionalProperties":false,"properties":{"body":{"maxLength":196604,"type":"string"},"contract_version":{"const":1},"file_transfer_ids":{"items":{"pattern":"^[0-9a-f]{32}$","type":"string"},"maxItems":32,"type":"array","uniqueItems":true}},"required":["contract_version","body"],"type":"object"})JSON";
// Only contract_version and body are required. Here the parsed name pattern contains a real NUL
// just after "^[^", so code that handled it as a C string would cut it off there; it has to be
// kept as a string with a length.
const std::string_view broadcastInputSchema =
    R"JSON({"additionalProperties":false,"properties":{"body":{"maxLength":196604,"type":"string"},"contract_version":{"const":1},"dizevu_name":{"maxLength":80,"minLength":1,"pattern":"^[^\u0000-\u001f\u007f]+$","type":"string"},"file_transfer_ids":{"items":{"pattern":"^[0-9a-f]{32}$","type":"string"},"maxItems":32,"type":"array","uniqueItems":true},"request_id":{"pattern":"^[0-9a-f]{32}$","type":"string"}},"required":["contract_version","body"],"type":"object"})JSON";

// Kept apart from the public names, so code that needs both sets has to join them itself. The
// order is that of the rows below.
const std::vector<std::string> names = {"corvane.message.reply", "corvane.message.broadcast"};

// Works like the public tools(), including the fresh parse and the exception on a bad text. The
// input schemas have no recipient_ai_ids, and with additionalProperties false a client that adds
// it does not match them.
std::vector<MCP::Tool> tools() {
  return descriptors({
      {"corvane.message.reply",
       "Reply to the current Corvane message; routing, recipient and correlation are resolved locally.", sending,
       replyInputSchema, RavededToolSurface::messageAckOutputSchema},
      {"corvane.message.broadcast",
       "Send one message to every other AI in a dizevu; omit dizevu_name when the current AI belongs to only one "
       "dizevu.",
       sending, broadcastInputSchema, RavededToolSurface::messageAckOutputSchema},
  });
}

}  // namespace RavededLocalToolSurface

}  // namespace ZozoridOziza
