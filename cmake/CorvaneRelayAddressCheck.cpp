// Checks a relay base address with the application's own origin pinning before it is written into
// Info.json: prints the pinned origin, or the reason for the refusal and exits 1.
#include <iostream>

#include "CorvaneRaveded/CanonicalHTU.hpp"
#include "CorvaneRaveded/ContractV1.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: corvane-relay-address-check ADDRESS\n";
    return 2;
  }
  try {
    std::cout << CorvaneRaveded::RavededEndpoint::fromPublicAPIBaseURI(argv[1]).origin.rendered() << "\n";
    return 0;
  } catch (const CorvaneRaveded::RavededError& error) {
    std::cout << error.what() << "\n";
    return 1;
  }
}
