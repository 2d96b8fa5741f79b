/*
 * Turns the launch-at-login switch into an autostart file on disk and reads that file back as the
 * switch's state. The entry writer and the parser are a pair: what execArgument escapes, program
 * undoes, in reverse order, so a registered path can be compared with the running executable.
 * LaunchAtLoginPreference sits above them: restore reconciles the stored choice with the item and
 * hands changes to set, which acts, asks the service for its status again, and then shows and
 * stores that answer, not the wish. The installed check gates changes to the item in both methods.
 */
#include "RadedazAvu/LaunchAtLoginPreference.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>

#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <vector>

#include "CorvaneRaveded/PlatformPaths.hpp"
#include "DevavuzIdevadid/AtomicFile.hpp"
#include "DevavuzIdevadid/MCPEntryCommand.hpp"

namespace RadedazAvu {

using ZozoridOziza::LaunchAtLoginServiceState;

LaunchAtLoginServiceState LaunchAtLoginService::serviceState(Status status) {
  switch (status) {
    case Status::enabled: return LaunchAtLoginServiceState::enabled;
    case Status::requiresApproval: return LaunchAtLoginServiceState::requiresApproval;
    // A missing item and an unregistered one both count as off for the policy, while set still
    // tells the four states apart.
    case Status::notRegistered:
    case Status::notFound: return LaunchAtLoginServiceState::disabled;
  }
  return LaunchAtLoginServiceState::disabled;
}

// MARK: - XDG autostart entry

XDGAutostartLoginItem::XDGAutostartLoginItem(std::filesystem::path autostartDirectory, std::filesystem::path executable)
    : file_(std::move(autostartDirectory) / fileName), executable_(std::move(executable)) {}

std::filesystem::path XDGAutostartLoginItem::defaultDirectory() {
  return CorvaneRaveded::PlatformPaths::configurationDirectory() / "autostart";
}

namespace {

// The carriage return is in the set because std::getline removes only the newline, so a file with
// CRLF endings would otherwise compare unequal to "[Desktop Entry]" or "true". Text made of blanks
// alone gives an empty string.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The executable as one argument of the entry's "Exec" key: double-quoted with the characters that
// quoting reserves escaped, "%" doubled (field codes), and then written as a desktop-entry string.
std::string execArgument(const std::string& path) {
  // Two layers, and their order matters: first the command line's quoting, then the string escapes
  // over that result. A path /opt/a$b becomes "/opt/a\$b" in quotes, and the second pass doubles
  // the backslash to give "/opt/a\\$b". One backslash in a path therefore ends up as four, and 50%
  // is written as 50%%.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

}  // namespace

std::string XDGAutostartLoginItem::entry(const std::filesystem::path& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Corvane Zedi\n"
         "Comment=Corvane Zedi\n"
         "Exec=" + execArgument(executable.string()) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

namespace {

// The value of a key in the entry's main group, as written (a later line of the same key wins); none
// when the entry holds no such key.
std::optional<std::string> autostartValue(std::istream& in, std::string_view key) {
  std::optional<std::string> value;
  std::string line;
  // Starts false so that keys before the first group header are ignored. Each header sets it
  // again, so keys in a later group, such as an action's own Exec, can't replace the main one.
  bool inMainGroup = false;
  while (std::getline(in, line)) {
    const std::string text = trimmed(line);
    if (text.empty() || text[0] == '#') continue;
    if (text[0] == '[') {
      inMainGroup = text == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    const auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    // The whole key must match, so a localized key such as Name[es] is not taken for Name. The
    // split is at the first equals sign, which leaves later ones inside the value.
    if (trimmed(text.substr(0, equals)) == key) value = trimmed(text.substr(equals + 1));
  }
  return value;
}

// A desktop-entry string value read back: "\s", "\n", "\t", "\r" and "\\" stand for their characters.
std::string unescapedEntryString(const std::string& value) {
  std::string text;
  for (std::size_t index = 0; index < value.size(); ++index) {
    // A backslash at the very end has nothing to escape and is kept as it stands; the check also
    // keeps the ++index below within the string.
    if (value[index] != '\\' || index + 1 == value.size()) {
      text += value[index];
      continue;
    }
    switch (value[++index]) {
      case 's': text += ' '; break;
      case 'n': text += '\n'; break;
      case 't': text += '\t'; break;
      case 'r': text += '\r'; break;
      case '\\': text += '\\'; break;
      // Not an escape of the string type: left for the command line's quoting to read.
      default:
        text += '\\';
        text += value[index];
    }
  }
  return text;
}

}  // namespace

// Undoes execArgument from the outside in: string escapes, then quoting, then doubled percent
// signs. For "/opt/a\\$b" --x in the file, the first step gives "/opt/a\$b" --x, the quoted scan
// stops at the closing quote with /opt/a$b, and the rest of the line is ignored.
std::optional<std::string> XDGAutostartLoginItem::program(const std::string& execValue) {
  const std::string command = unescapedEntryString(execValue);
  std::string argument;
  std::size_t index = 0;
  if (!command.empty() && command[0] == '"') {
    for (index = 1; index < command.size() && command[index] != '"'; ++index) {
      // Steps over the backslash so that the next character is taken literally. An escaped quote
      // is thus added to the argument here and is not seen by the loop's end test.
      if (command[index] == '\\' && index + 1 < command.size()) ++index;
      argument += command[index];
    }
    // The loop stops either on a closing quote or past the end; the latter means the quote was
    // never closed.
    if (index == command.size()) return std::nullopt;
  } else {
    argument = command.substr(0, command.find_first_of(" \t"));
  }
  std::string unescaped;
  for (index = 0; index < argument.size(); ++index) {
    unescaped += argument[index];
    // Skips the second sign of a pair, so %% yields one %. A single % with another letter after it
    // is left unchanged.
    if (argument[index] == '%' && index + 1 < argument.size() && argument[index + 1] == '%') ++index;
  }
  if (unescaped.empty()) return std::nullopt;
  return unescaped;
}

LaunchAtLoginService::Status XDGAutostartLoginItem::status() const {
  std::ifstream in(file_);
  // A file that can't be opened counts as off. Hidden must be exactly "true"; a missing key or
  // another value leaves the item on. This service reports just these two states.
  if (!in || autostartValue(in, "Hidden") == "true") return Status::notRegistered;
  return Status::enabled;
}

bool XDGAutostartLoginItem::startsThisCopy() const {
  std::ifstream in(file_);
  // An unreadable file yields no lines and so no Exec value, and the answer is then false without
  // a separate check of the stream.
  const auto exec = autostartValue(in, "Exec");
  const auto started = exec ? program(*exec) : std::nullopt;
  return started && DevavuzIdevadid::MCPEntryCommand::names(*started, executable_);
}

void XDGAutostartLoginItem::registerItem() {
  // The autostart folder belongs to the desktop: its mode is left as it is.
  DevavuzIdevadid::AtomicFile::write(std::string_view(entry(executable_)), file_,
                                     DevavuzIdevadid::AtomicFile::DirectoryMode::keepExisting);
}

void XDGAutostartLoginItem::unregisterItem() {
  std::error_code error;
  // Removing a file that is already gone sets no error, so turning the item off twice succeeds.
  // Other failures throw, which set turns into a message.
  std::filesystem::remove(file_, error);
  if (error) throw std::system_error(error);
}

// MARK: - The preference

LaunchAtLoginPreference::LaunchAtLoginPreference(std::shared_ptr<LaunchAtLoginService> service,
                                                 std::shared_ptr<const ZozoridOziza::UserDefaults> defaults,
                                                 bool installedInApplications)
    : service_(std::move(service)), defaults_(std::move(defaults)), installedInApplications_(installedInApplications) {}

void LaunchAtLoginPreference::restore(ZozoridOziza::ConversationFirstPopoverModel& flow) {
  // Presence is read apart from the value because flag falls back to false, which would make
  // "never chosen" look like "chosen off" to the policy.
  const bool hasStored = defaults_->value(ZozoridOziza::UserDefaults::launchAtLoginEnabledKey).has_value();
  const bool storedEnabled = defaults_->flag(ZozoridOziza::UserDefaults::launchAtLoginEnabledKey, false);
  const LaunchAtLoginService::Status status = service_->status();
  const auto restoration =
      ZozoridOziza::LaunchAtLoginPolicy::restore(hasStored, storedEnabled, LaunchAtLoginService::serviceState(status));
  flow.setLaunchAtLoginEnabled(restoration.displayedEnabled);
  // The switch has been shown by now, so a copy that isn't installed still displays a state but
  // changes nothing.
  if (!installedInApplications_) return;
  if (restoration.requiresApproval) {
    flow.setPreferenceError(std::string(approvalText));
    return;
  }
  // Goes through set instead of calling the service directly, so the outcome is read back, shown
  // and stored. The last branch only rewrites an item that is already on, which set(true) would
  // skip because it registers only from an off state.
  if (restoration.action == ZozoridOziza::LaunchAtLoginAction::registerItem) set(true, flow);
  else if (restoration.action == ZozoridOziza::LaunchAtLoginAction::unregisterItem) set(false, flow);
  else if (restoration.displayedEnabled && status == LaunchAtLoginService::Status::enabled &&
           !service_->startsThisCopy()) {
    try {
      service_->registerItem();
    } catch (...) {
      flow.setPreferenceError(std::string(enableFailedText));
    }
  }
}

void LaunchAtLoginPreference::store(bool actual) {
  try {
    defaults_->set(ZozoridOziza::UserDefaults::launchAtLoginEnabledKey, actual);
  } catch (...) {
    // The switch shows the item's real state either way; the preference is written again at the
    // next change.
  }
}

// Clears the old message first, so one left from an earlier try doesn't outlast a success.
void LaunchAtLoginPreference::set(bool wanted, ZozoridOziza::ConversationFirstPopoverModel& flow) {
  flow.setPreferenceError(std::nullopt);
  if (!installedInApplications_) {
    flow.setLaunchAtLoginEnabled(false);
    flow.setPreferenceError(std::string(installFirstText));
    return;
  }
  using Status = LaunchAtLoginService::Status;
  // Asks for the status afresh, since a call that threw says nothing about which state the item is
  // in now.
  const auto failed = [&](const char* text) {
    const bool actual = service_->status() == Status::enabled;
    flow.setLaunchAtLoginEnabled(actual);
    store(actual);
    flow.setPreferenceError(std::string(text));
  };
  const Status status = service_->status();
  if (wanted) {
    if (status == Status::notRegistered || status == Status::notFound) {
      try {
        service_->registerItem();
      } catch (...) {
        failed(enableFailedText);
        return;
      }
    }
    // Registering may succeed and still leave the item awaiting approval. The switch then shows
    // off and the stored choice is left untouched, because this path returns before store.
    if (service_->status() == Status::requiresApproval) {
      flow.setLaunchAtLoginEnabled(false);
      flow.setPreferenceError(std::string(approvalText));
      service_->openSettings();
      return;
    }
  } else if (status != Status::notRegistered) {
    try {
      service_->unregisterItem();
    } catch (...) {
      failed(disableFailedText);
      return;
    }
  }
  // A call that didn't throw is still not taken as success. If wanted is true but the status reads
  // notRegistered, the switch shows off, false is stored and the enable message appears.
  const bool actual = service_->status() == Status::enabled;
  flow.setLaunchAtLoginEnabled(actual);
  store(actual);
  if (actual != wanted) flow.setPreferenceError(std::string(wanted ? enableFailedText : disableFailedText));
}

// MARK: - Installation

bool isInstalledInApplications(const std::filesystem::path& executable, const std::filesystem::path& home) {
  // Normalizing is purely textual and follows no symlinks: /usr/local/lib/../bin/app becomes
  // /usr/local/bin/app, whose prefix is /usr/local.
  const auto program = executable.lexically_normal();
  if (program.parent_path().filename() != "bin") return false;
  const auto prefix = program.parent_path().parent_path();
  std::vector<std::filesystem::path> listed = {"/usr", "/usr/local"};
  // An empty or relative home is left out, since it would yield a prefix that depends on the
  // working directory.
  if (home.is_absolute()) listed.push_back((home / ".local").lexically_normal());
  if (std::find(listed.begin(), listed.end(), prefix) == listed.end()) return false;
  std::error_code error;
  // The overloads with an error code return false on failure, so an unreadable folder means not
  // installed instead of an exception.
  return std::filesystem::is_regular_file(prefix / "share" / "applications" / XDGAutostartLoginItem::fileName, error) &&
         std::filesystem::is_directory(prefix / "share" / "corvane-zedi", error);
}

std::optional<std::filesystem::path> currentExecutable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

}  // namespace RadedazAvu
