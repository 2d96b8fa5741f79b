#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneRaveded/AuthControls.hpp"
#include "CorvaneRaveded/StrictJSON.hpp"

// Small helpers that the parts of the tool server (inbound, outbound, reply) share.
namespace ZozoridOziza::RavededMCPSupport {

// The most Unicode scalars a message body may hold.
inline constexpr std::size_t maximumBodyScalars = 196604;

// New proof material for one relay request, stamped with the current time.
inline CorvaneRaveded::ProofMaterial freshMaterial() {
  return CorvaneRaveded::ProofMaterial::fresh(std::chrono::system_clock::now());
}

// The texts as a JSON array of strings, in order.
inline CorvaneRaveded::JSONValue textArray(const std::vector<std::string>& texts) {
  CorvaneRaveded::JSONValue::Array array;
  array.reserve(texts.size());
  for (const auto& text : texts) array.push_back(CorvaneRaveded::JSONValue::string(text));
  return CorvaneRaveded::JSONValue::array(std::move(array));
}

}  // namespace ZozoridOziza::RavededMCPSupport
