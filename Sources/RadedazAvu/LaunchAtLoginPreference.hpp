#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "ZozoridOziza/ConversationFirstPopover.hpp"
#include "ZozoridOziza/LaunchAtLoginPolicy.hpp"
#include "ZozoridOziza/UserDefaults.hpp"

namespace RadedazAvu {

// The application's login item as the desktop keeps it.
class LaunchAtLoginService {
 public:
  enum class Status { enabled, notRegistered, notFound, requiresApproval };

  virtual ~LaunchAtLoginService() = default;
  virtual Status status() const = 0;
  // Both throw when the item cannot be changed.
  virtual void registerItem() = 0;
  virtual void unregisterItem() = 0;
  // Opens the desktop's settings of the items started at login, where it has such a place.
  virtual void openSettings() = 0;
  // Whether the item starts the executable this application runs. An item left by a copy that was
  // moved or removed starts another file, or none, at the next login.
  virtual bool startsThisCopy() const { return true; }

  static ZozoridOziza::LaunchAtLoginServiceState serviceState(Status status);
};

// The XDG autostart entry "corvane-zedi.desktop" in the user's autostart folder: on while the file
// is there and not hidden ("Hidden=true"), off otherwise. Registering writes the entry for this
// executable (0600, crash-safe), unregistering removes the file. The desktop has no approval step and
// no settings pane of its own to open. The entry starts this copy when the first argument of its "Exec"
// names this executable's file.
class XDGAutostartLoginItem final : public LaunchAtLoginService {
 public:
  static constexpr const char* fileName = "corvane-zedi.desktop";

  XDGAutostartLoginItem(std::filesystem::path autostartDirectory, std::filesystem::path executable);

  // <configuration root>/autostart.
  static std::filesystem::path defaultDirectory();
  const std::filesystem::path& file() const { return file_; }

  Status status() const override;
  void registerItem() override;
  void unregisterItem() override;
  void openSettings() override {}
  bool startsThisCopy() const override;

  // The entry's text for an executable; the path is quoted for the desktop's command line.
  static std::string entry(const std::filesystem::path& executable);
  // The program that an entry's "Exec" value starts: its first argument, unquoted as the desktop's
  // command line rules say; none for an empty value or an unterminated quote.
  static std::optional<std::string> program(const std::string& execValue);

 private:
  std::filesystem::path file_;
  std::filesystem::path executable_;
};

// Launch at login as the account screen shows it: restores the person's choice against the login
// item at launch and at every rebuild of the popover content, and carries out the switch's changes.
// An enabled item that starts another copy (the install moved from ~/.local to /usr/local, say) is
// written again for the running copy when that copy is installed, as the Claude Code prompt hook is.
// Nothing fails outward: every outcome ends in the popover model as the switch's real state and, when
// something is missing, one Spanish line. Only an installed copy of the application touches the item.
class LaunchAtLoginPreference {
 public:
  // A copy outside an installed prefix (a build folder) cannot be started at login: the person is
  // told how Linux installs it, where the Mac would ask to move the bundle to its applications folder.
  static constexpr const char* installFirstText =
      "Instala Corvane con cmake --install en ~/.local o /usr/local y abre esa copia para abrirlo al iniciar sesión.";
  static constexpr const char* approvalText = "Activa Corvane en Ajustes del Sistema → Ítems de inicio.";
  static constexpr const char* enableFailedText = "No hemos podido activar el inicio automático.";
  static constexpr const char* disableFailedText = "No hemos podido desactivar el inicio automático.";

  LaunchAtLoginPreference(std::shared_ptr<LaunchAtLoginService> service,
                          std::shared_ptr<const ZozoridOziza::UserDefaults> defaults, bool installedInApplications);

  void restore(ZozoridOziza::ConversationFirstPopoverModel& flow);
  void set(bool wanted, ZozoridOziza::ConversationFirstPopoverModel& flow);

  const LaunchAtLoginService& service() const { return *service_; }

 private:
  void store(bool actual);

  std::shared_ptr<LaunchAtLoginService> service_;
  std::shared_ptr<const ZozoridOziza::UserDefaults> defaults_;
  bool installedInApplications_;
};

// Whether this copy of the application is installed where the desktop lists it, as `cmake --install`
// lays it out: the executable is <prefix>/bin/RadedazAvu for the prefix /usr, /usr/local or the user's
// ~/.local, whose share/applications holds the launcher entry "corvane-zedi.desktop" and whose
// share/corvane-zedi holds the application's data. A build tree or any other copy is not installed.
bool isInstalledInApplications(const std::filesystem::path& executable, const std::filesystem::path& home);

// This process's executable (/proc/self/exe); none when it cannot be read.
std::optional<std::filesystem::path> currentExecutable();

}  // namespace RadedazAvu
