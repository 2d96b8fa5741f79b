#include "RadedazAvu/DizevuNodeError.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <typeinfo>

namespace RadedazAvu {

const char* DizevuNodeError::caseName() const noexcept {
  switch (case_) {
    case Case::malformedLocalMessage: return "malformedLocalMessage";
    case Case::unsupportedProvider: return "unsupportedProvider";
    case Case::workerStopped: return "workerStopped";
  }
  return "workerStopped";
}

std::string errorTypeName(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  const std::string_view name = (status == 0 && demangled) ? std::string_view(demangled.get()) : std::string_view(mangled);
  // Module, a dot, type: the form every log line of the system names an error in.
  std::string dotted;
  for (std::size_t at = 0; at < name.size(); ++at) {
    if (name[at] == ':' && at + 1 < name.size() && name[at + 1] == ':') {
      dotted.push_back('.');
      ++at;
    } else {
      dotted.push_back(name[at]);
    }
  }
  return dotted;
}

std::string errorTypeName(const std::exception_ptr& error) {
  if (!error) return "unknown";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& thrown) {
    return errorTypeName(thrown);
  } catch (...) {
  }
  return "unknown";
}

}  // namespace RadedazAvu
