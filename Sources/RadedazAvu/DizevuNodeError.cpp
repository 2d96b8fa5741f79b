#include "RadedazAvu/DizevuNodeError.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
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
  return (status == 0 && demangled) ? std::string(demangled.get()) : std::string(mangled);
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
