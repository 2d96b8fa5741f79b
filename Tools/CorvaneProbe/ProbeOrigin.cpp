#include <cstdio>
#include <string>

#include "CorvaneRaveded/CanonicalHTU.hpp"
#include "CorvaneRaveded/ContractV1.hpp"
#include "ProbeCommands.hpp"

namespace {

// Pins the base address on standard input (one final line break is not part of it) and prints the
// rendered origin and the host to store, or the refusal text.
int runOrigin(const std::vector<std::string>& arguments) {
  using namespace CorvaneRaveded;
  if (!arguments.empty()) {
    std::fprintf(stderr, "origin: takes no options; the base address comes on standard input\n");
    return 2;
  }
  std::string text = CorvaneProbe::readStandardInput();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  try {
    const auto endpoint = RavededEndpoint::fromPublicAPIBaseURI(text);
    std::printf("%s\n%s\n", endpoint.origin.rendered().c_str(), endpoint.host().c_str());
    return 0;
  } catch (const RavededError& error) {
    std::printf("%s\n", error.text().c_str());
    return 1;
  }
}

const CorvaneProbe::Registration registration(
    "origin", "origin < base address: prints the rendered origin and the host (exit 0), or the refusal text (exit 1)",
    runOrigin);

}  // namespace
