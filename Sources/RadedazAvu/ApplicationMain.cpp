#include "RadedazAvu/ApplicationMain.hpp"

#include <cstring>
#include <string>

#include <QApplication>

#include "CorvaneRaveded/PlatformPaths.hpp"
#include "RadedazAvu/AppDelegate.hpp"
#include "RadedazAvu/BundleResources.hpp"
#include "RadedazAvu/LaunchShellController.hpp"

namespace RadedazAvu {

namespace {

// The value that follows the first occurrence of the flag.
std::string option(int argc, char** argv, const char* flag, const char* fallback) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) return i + 1 < argc ? argv[i + 1] : fallback;
  }
  return fallback;
}

}  // namespace

int runApplication(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName("Corvane Zedi");
  QApplication::setApplicationDisplayName("Corvane");
  QApplication::setDesktopFileName("corvane-zedi");

  const std::string profile = option(argc, argv, "--profile", "codex");
  std::filesystem::path dataRoot;
  try {
    dataRoot = CorvaneRaveded::PlatformPaths::applicationSupportDirectory();
  } catch (const std::exception&) {
    // No home directory: the composition finds no stored identity and offers a first set-up.
  }
  // SEAM — the application shell's controller takes the place of LaunchShellController once the
  // runtime is part of this executable.
  AppDelegate delegate([&](std::shared_ptr<ZozoridOziza::ConversationFirstPopoverModel> flow) {
    return std::make_unique<LaunchShellController>(std::move(flow), profile, dataRoot,
                                                   BundleResources::publicAPIBaseURI());
  });
  delegate.applicationDidFinishLaunching();
  return application.exec();
}

}  // namespace RadedazAvu
