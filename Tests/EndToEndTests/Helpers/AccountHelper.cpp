// What a person does in the application's windows, done from the command line for the end-to-end
// tests: the helper is installed beside the executable in the test's prefix and uses the same code
// the application does (the bundle's Info.json found from /proc/self/exe, the system transport, the
// set-up form's model over the profile's coordinator, the runtime's own operations). Each run does
// one thing, prints one JSON line on standard output and ends with 0, or prints {"error":...} and
// ends with 1.
//
//   corvane-e2e-account relay
//       {"data_folder":..., "address":...} and the status of one unauthenticated request to the
//       relay through the system transport ({"status":401}) or its failure ({"transport":"tlsFailed"})

#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CorvaneRaveded/CurlTransport.hpp"
#include "RadedazAvu/BundleResources.hpp"

namespace {

using nlohmann::json;

int relay() {
  json answer{{"data_folder", RadedazAvu::BundleResources::directory().string()},
              {"address", RadedazAvu::BundleResources::publicAPIBaseURI()}};
  CorvaneRaveded::RavededHTTPRequest request;
  request.method = "GET";
  request.url = answer["address"].get<std::string>() + "/envelopes";
  try {
    answer["status"] = CorvaneRaveded::CurlTransport().send(request).status;
  } catch (const CorvaneRaveded::RavededTransportError& error) {
    answer["transport"] = error.caseName();
  }
  std::cout << answer.dump() << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  try {
    if (!arguments.empty() && arguments[0] == "relay") return relay();
    std::cout << json{{"error", "usage"}}.dump() << std::endl;
  } catch (const std::exception& error) {
    std::cout << json{{"error", error.what()}}.dump() << std::endl;
  }
  return 1;
}
