#include "DevavuzIdevadid/AIIntegrationInstall.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include "DevavuzIdevadid/AtomicFile.hpp"
#include "DevavuzIdevadid/ConfigFileStore.hpp"
#include "DevavuzIdevadid/DescriptorRead.hpp"
#include "DevavuzIdevadid/MCPInstall.hpp"

namespace DevavuzIdevadid {

namespace {

// A descriptor closed when it goes out of scope.
struct SkillFolderDescriptor {
  explicit SkillFolderDescriptor(int opened) : fd(opened) {}
  SkillFolderDescriptor(const SkillFolderDescriptor&) = delete;
  SkillFolderDescriptor& operator=(const SkillFolderDescriptor&) = delete;
  ~SkillFolderDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  const int fd;
};

// Creates the missing folders from the outermost down, each with exactly `mode` (not narrowed by the
// process's umask). An existing folder, or a link to one, is fine; anything else in the way fails.
void createFolders(const std::filesystem::path& folder, mode_t mode) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path current = folder; !current.empty();) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) == 0) break;
    if (errno != ENOENT) throw POSIXError(errno);
    missing.push_back(current);
    const std::filesystem::path parent = current.parent_path();
    if (parent == current) break;
    current = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      if (errno == EEXIST) continue;
      throw POSIXError(errno);
    }
    if (::chmod(it->c_str(), mode) != 0) throw POSIXError(errno);
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) throw POSIXError(errno);
  if (!S_ISDIR(info.st_mode)) throw POSIXError(EEXIST);
}

std::string readWhole(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw POSIXError(errno);
  return *readToEndAndClose(fd);
}

// A folder path without "." and ".." components and without a trailing separator.
std::filesystem::path standardized(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

// A regular file that this user may execute; a folder with search permission is not one.
bool isExecutableFile(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Makes `link` point to the skill folder. A link that already resolves there is kept; anything else at
// the link's path is never removed or replaced.
void installDiscoveryLink(const std::filesystem::path& link, const std::filesystem::path& target) {
  createFolders(link.parent_path(), 0755);
  struct stat followed {};
  if (::stat(link.c_str(), &followed) != 0) {
    // Absent, or a link whose destination is gone: the link call reports the latter as EEXIST.
    if (::symlink(target.c_str(), link.c_str()) != 0) throw POSIXError(errno);
    return;
  }
  struct stat own {};
  if (::lstat(link.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
    if (length >= 0) {
      std::filesystem::path destination(std::string(buffer.data(), static_cast<std::size_t>(length)));
      // A relative destination is resolved where the system resolves it: from the link's folder.
      if (destination.is_relative()) destination = link.parent_path() / destination;
      if (standardized(destination) == standardized(target)) return;
    }
  }
  throw AIIntegrationInstallError::conflictingSkillPath(link.string());
}

}  // namespace

std::string_view rawValue(AIIntegrationProvider provider) {
  return provider == AIIntegrationProvider::codex ? "codex" : "claude";
}

std::optional<AIIntegrationProvider> aiIntegrationProvider(std::string_view text) {
  if (text == "codex") return AIIntegrationProvider::codex;
  if (text == "claude") return AIIntegrationProvider::claude;
  return std::nullopt;
}

AIIntegrationInstallError::AIIntegrationInstallError(Case kind, std::string path)
    : kind_(kind), path_(std::move(path)), text_(caseName()) {
  if (kind_ == Case::conflictingSkillPath) text_ += "(" + path_ + ")";
}

const char* AIIntegrationInstallError::caseName() const {
  switch (kind_) {
    case Case::conflictingSkillPath: return "conflictingSkillPath";
    case Case::missingSkill: return "missingSkill";
    case Case::invalidExecutable: return "invalidExecutable";
  }
  return "unknown";
}

std::filesystem::path AIIntegrationInstaller::bundledSkillSource(const std::filesystem::path& executable) {
  return (executable.parent_path() / ".." / "share" / "corvane-zedi" / "corvane-skill" / "SKILL.md").lexically_normal();
}

AIIntegrationInstallReport AIIntegrationInstaller::install(AIIntegrationProvider provider,
                                                           const std::filesystem::path& skillSource,
                                                           const std::filesystem::path& executable,
                                                           const AssistantHome& home,
                                                           const std::filesystem::path& supportRoot) const {
  const std::filesystem::path shim = std::filesystem::absolute(executable);
  if (!isExecutableFile(shim)) throw AIIntegrationInstallError::invalidExecutable();
  struct stat source {};
  if (::stat(skillSource.c_str(), &source) != 0) throw AIIntegrationInstallError::missingSkill();

  const std::filesystem::path folder = home.home / skillFolder;
  createFolders(folder, 0755);
  // The skill folder itself, never a link: its mode is set below, and a mode set through a link would
  // open up whatever folder the link names.
  const SkillFolderDescriptor held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (held.fd < 0) throw AIIntegrationInstallError::conflictingSkillPath(folder.string());
  const std::string text = readWhole(skillSource);
  const std::filesystem::path skillFile = folder / "SKILL.md";
  // The folder's mode is set below; the writer only checks that the folder is the user's.
  AtomicFile::write(text, skillFile, AtomicFile::DirectoryMode::keepExisting);
  // The assistants read the skill as the user, and the text is no secret. The modes go on the folder
  // held above and on the file found in it without following a link.
  const SkillFolderDescriptor written(::openat(held.fd, "SKILL.md", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat writtenInfo {};
  if (written.fd < 0 || ::fstat(written.fd, &writtenInfo) != 0 || !S_ISREG(writtenInfo.st_mode) ||
      ::fchmod(held.fd, 0755) != 0 || ::fchmod(written.fd, 0644) != 0) {
    throw AIIntegrationInstallError::conflictingSkillPath(folder.string());
  }

  installDiscoveryLink(home.home / codexLink, folder);
  installDiscoveryLink(home.home / claudeLink, folder);

  if (provider == AIIntegrationProvider::claude) {
    const std::filesystem::path journalRoot = supportRoot / journalFolder;
    AtomicFile::preparePrivateDirectory(journalRoot);
    const MCPShimRegistration registration{shim.string(), {"--mcp-stdio", "--profile", "claude"}};
    const MCPInstallSession session(std::make_shared<RealConfigFileStore>(), MCPInstallJournal(journalRoot));
    session.installAll({MCPConfigTarget::claudeCodeUserScope, MCPConfigTarget::claudeDesktop}, registration, home);
  }

  return {provider, skillFile.string(), provider == AIIntegrationProvider::claude};
}

}  // namespace DevavuzIdevadid
