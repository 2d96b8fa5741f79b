/*
 * Turns a caught exception into a short text for logs. `safeRuntimeError` rethrows the stored
 * exception so that typed handlers can pick it apart: known types give their case name or code and
 * selected values, the rest fall through to `errorTypeName`, which names only the dynamic type.
 * Free text taken from an error goes through `quotedDebugText`, so its quotes and line breaks come
 * out escaped.
 */
#include "RadedazAvu/SafeRuntimeError.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <vector>

#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/RavededHTTPTransport.hpp"
#include "ZozoridOziza/AccountRecords.hpp"
#include "ZozoridOziza/RavededRuntimeError.hpp"

namespace RadedazAvu {

namespace {

using CorvaneRaveded::RavededError;

// The demangled name with "::" as ".", without the library's inline ABI namespaces ("__cxx11") and
// without anonymous namespaces, so that the text has no spaces and is the same for every build.
std::string readableTypeName(const std::type_info& type) {
  int status = 0;
  // The demangler allocates with `malloc`, hence `free` as the deleter; if it fails, the raw type
  // name is used.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = name.find("::", start);
    // Splits at each `::`: `a::(anonymous namespace)::B` gives three parts, of which the middle
    // one is dropped, and joins to `a.B`.
    std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const bool hidden = part.starts_with("__") || part == "(anonymous namespace)";
    if (!part.empty() && !hidden) parts.push_back(std::move(part));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined.push_back('.');
    joined += part;
  }
  // Template arguments and the like would bring spaces; a log field must not have any.
  for (char& character : joined) {
    if (character == ' ') character = '_';
  }
  return joined.empty() ? "unknown" : joined;
}

std::string relayErrorText(const RavededError& error) {
  using Case = RavededError::Case;
  std::string text = "RavededError.";
  text += error.caseName();
  // A case not listed here adds nothing to its name.
  switch (error.kind()) {
    case Case::unexpectedStatus: text += "(" + std::to_string(error.status()) + ")"; break;
    case Case::api: {
      text += "(status:" + std::to_string(error.status());
      // The envelope may be absent; a status of 429 then reads just `(status:429)`.
      if (const auto& envelope = error.envelope()) {
        text += ",code:" + std::string(CorvaneRaveded::rawValue(envelope->code));
        text += ",retry:" + std::string(CorvaneRaveded::rawValue(envelope->retry));
      }
      text += ")";
      break;
    }
    case Case::unsafeURI:
    case Case::pairResponseInvalidField:
    case Case::malformedResponse:
    case Case::invalidRequest: text += "(" + quotedDebugText(error.text()) + ")"; break;
    case Case::sessionKeyMismatch:
      text += "(cnf: " + quotedDebugText(error.cnf()) + ", derived: " + quotedDebugText(error.derived()) + ")";
      break;
    case Case::unsupportedContractVersion: text += "(" + std::to_string(error.version()) + ")"; break;
    default: break;
  }
  return text;
}

}  // namespace

std::string quotedDebugText(std::string_view text) {
  std::string quoted = "\"";
  for (const char raw : text) {
    // As a signed `char`, a byte from 0x80 up would be negative and pass the `< 0x20` test;
    // unsigned, the bytes of UTF-8 letters go through as they are.
    const auto character = static_cast<unsigned char>(raw);
    switch (character) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      case '\0': quoted += "\\0"; break;
      default:
        if (character < 0x20 || character == 0x7F) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%X}", static_cast<unsigned>(character));
          quoted += escaped;
        } else {
          quoted.push_back(raw);
        }
    }
  }
  quoted.push_back('"');
  return quoted;
}

std::string errorTypeName(const std::exception_ptr& error) {
  if (!error) return "unknown";
  try {
    std::rethrow_exception(error);
  } catch (...) {
    // The type can be read only while the exception is being handled, so the pointer is rethrown
    // first; this also names thrown values not derived from `std::exception`.
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? readableTypeName(*type) : "unknown";
  }
}

std::string safeRuntimeError(const std::exception_ptr& error) {
  if (!error) return "unknown";
  try {
    std::rethrow_exception(error);
  } catch (const ZozoridOziza::RavededRuntimeError& runtime) {
    return std::string("RavededRuntimeError.") + runtime.caseName();
  } catch (const ZozoridOziza::AccountRecords::RecordsNotClaimed& records) {
    // The path is the device's own, and what the person must look at.
    using Cause = ZozoridOziza::AccountRecords::RecordsNotClaimed::Cause;
    // The starting value stands for each cause the two tests below do not name.
    const char* cause = "ownerFileUnreadable";
    if (records.cause() == Cause::folderNotSetAside) cause = "folderNotSetAside";
    if (records.cause() == Cause::folderNotWritable) cause = "folderNotWritable";
    return std::string("AccountRecords.") + cause + "(" + quotedDebugText(records.path().string()) + ", " +
           quotedDebugText(records.detail()) + ")";
  } catch (const RavededError& relay) {
    return relayErrorText(relay);
  } catch (const CorvaneRaveded::RavededTransportError& transport) {
    return "URLError." + std::to_string(transport.urlErrorCode());
  } catch (...) {
  }
  // Reached only from the catch-all, whose empty body lets unrecognised types arrive here with the
  // pointer still valid.
  return errorTypeName(error);
}

}  // namespace RadedazAvu
