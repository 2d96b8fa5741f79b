#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace RadedazAvu {

// The short structured text of an error, for log and failure lines: a runtime error's case
// ("RavededRuntimeError.runtimeAlreadyActive"), a relay error's case with its values
// ("RavededError.api(status:429,code:RATE_LIMITED,retry:AFTER_HINT)"), a transport failure's URL
// error code ("URLError.-1001"), and of any other error only its type
// ("ZozoridOziza.LocalMCPRPCError"). Never the error's own message, which may quote outside input.
std::string safeRuntimeError(const std::exception_ptr& error);

// The qualified name of the error's dynamic type: the library's namespace, ".", the type's name
// (nested names joined by "."), for example "DevavuzIdevadid.POSIXError". A standard library type
// reads "std.<name>"; a thrown value of no class type its plain type name.
std::string errorTypeName(const std::exception_ptr& error);

// A text as the default rendering of a value writes it: in double quotes, with '"', '\' and control
// characters escaped.
std::string quotedDebugText(std::string_view text);

}  // namespace RadedazAvu
