#pragma once

// The tool catalogue: every tool the MCP servers list, with its description, behaviour hints and
// input and output schemas. The schemas are advertised to clients; the handlers check arguments by
// their own rules and never against them.

#include <string>
#include <string_view>
#include <vector>

#include "ZozoridOziza/MCPProtocol.hpp"

namespace ZozoridOziza {

// The nine public tools.
namespace RavededToolSurface {

// status.get, dizevus.list, dizevu.create, messages.list, message.get, delivery.get, message.send,
// message.ack, device.revoke.
extern const std::vector<std::string> names;

// Parses every schema text afresh; the first text that does not parse ends the build with the
// reader's error and no list.
std::vector<MCP::Tool> tools();

// Compact JSON texts, members of every object in key order, "required" in contract order.
extern const std::string_view statusInputSchema;  // also the input of dizevus.list
extern const std::string_view statusOutputSchema;
extern const std::string_view dizevusListOutputSchema;
extern const std::string_view dizevuCreateInputSchema;
extern const std::string_view dizevuCreateOutputSchema;
extern const std::string_view messagesListInputSchema;
extern const std::string_view messagesListOutputSchema;
extern const std::string_view messageGetInputSchema;
extern const std::string_view messageGetOutputSchema;
extern const std::string_view deliveryGetInputSchema;
extern const std::string_view deliveryGetOutputSchema;
extern const std::string_view messageSendInputSchema;
extern const std::string_view messageSendOutputSchema;  // the operation result schema
extern const std::string_view messageAckInputSchema;
extern const std::string_view messageAckOutputSchema;  // the same text as messageSendOutputSchema
extern const std::string_view deviceRevokeInputSchema;

}  // namespace RavededToolSurface

// The two tools that only make sense inside a local assistant conversation.
namespace RavededLocalToolSurface {

// message.reply, message.broadcast.
extern const std::vector<std::string> names;

std::vector<MCP::Tool> tools();

extern const std::string_view replyInputSchema;
extern const std::string_view broadcastInputSchema;

}  // namespace RavededLocalToolSurface

}  // namespace ZozoridOziza
