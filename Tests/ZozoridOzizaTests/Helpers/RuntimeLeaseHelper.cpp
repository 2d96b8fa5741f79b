// A second process of the same profile: builds the profile's coordinator over an application data
// root, resumes the stored authority against a relay whose CA it is given, and reports one line:
// "ACTIVE" (then holds the runtime until its standard input closes) or "ERROR <case>".
//
//   zozorid-runtime-lease-helper <application data root> <profile> <CA PEM file>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "CorvaneRaveded/CurlTransport.hpp"
#include "DevavuzIdevadid/OwnedThread.hpp"
#include "ZozoridOziza/DizevuProfile.hpp"

static int run(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <application data root> <profile> <CA PEM file>\n", argv[0]);
    return 2;
  }
  std::ifstream caFile(argv[3]);
  const std::string caPEM((std::istreambuf_iterator<char>(caFile)), {});
  CorvaneRaveded::CurlTransport::Options transport;
  transport.caPEM = caPEM;
  transport.useEnvironmentProxy = false;

  ZozoridOziza::DizevuProfile profile(argv[2], std::filesystem::path(argv[1]));
  ZozoridOziza::DizevuProfile::RuntimeOptions options;
  options.clientFactory = [transport](const CorvaneRaveded::RavededEndpoint& endpoint) {
    return std::make_shared<CorvaneRaveded::RavededClient>(
        endpoint, std::make_shared<CorvaneRaveded::CurlTransport>(transport));
  };
  options.defaults = std::make_shared<ZozoridOziza::UserDefaults>(std::filesystem::path(argv[1]) / "preferences.json");
  auto coordinator = profile.coordinator({}, options);
  try {
    auto runtime = coordinator->resumePersistedAuthority();
    std::printf("ACTIVE\n");
    std::fflush(stdout);
    std::string ignored((std::istreambuf_iterator<char>(std::cin)), {});
  } catch (const ZozoridOziza::RavededRuntimeError& error) {
    std::printf("ERROR %s\n", error.caseName());
  } catch (const std::exception& error) {
    std::printf("ERROR %s\n", error.what());
  }
  std::fflush(stdout);
  return 0;
}

int main(int argc, char** argv) {
  const int status = run(argc, argv);
  // The helper ends as the application does, once no thread of it runs: a thread that ended during
  // the process's exit would find OpenSSL's cleanup already done and leave its per-thread state
  // (error queue, random generators) as a leak report under the sanitizers.
  DevavuzIdevadid::OwnedThread::awaitEveryOtherThread();
  return status;
}
