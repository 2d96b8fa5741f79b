// The commands of the connection prompts inside the real Codex's sandbox (`codex sandbox`, as Codex
// runs a model's command by default): with its network closed it forbids connecting to the node's
// socket, and with it open it still hides every process outside it, so the node can be neither
// reached nor checked. The commands then name the sandbox and ask for what gets them through: the
// same command run outside it, which then connects. With the application closed, the connect command
// says so inside the sandbox as well, since the sandbox is then not what stands in the way.
#include <gtest/gtest.h>

#include "EndToEndFixture.hpp"
#include "RealAssistants.hpp"

namespace {

using namespace EndToEnd;
namespace fs = std::filesystem;

const std::string sandboxedHealthCheck =
    "profile node health check failed\nEste comando se ejecuta en un entorno aislado (sandbox) que no le deja llegar "
    "a la app. Pide permiso para ejecutar este mismo comando fuera del entorno aislado.\n";
const std::string closedApplication =
    "Corvane no puede autorizar esta conversación ahora. La app de Corvane está cerrada: ábrela y vuelve a "
    "intentarlo.\n";
const std::string sandboxedConnect =
    "Corvane no puede autorizar esta conversación ahora. Este comando se ejecuta en un entorno aislado (sandbox) que "
    "no le deja llegar a la app. Pide permiso para ejecutar este mismo comando fuera del entorno aislado y vuelve a "
    "intentarlo.\n";

class CodexSandboxTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    if (IsSkipped()) return;
    const ToolLookup codex = findCodex();
    if (!codex.unavailableReason.empty()) GTEST_SKIP() << codex.unavailableReason;
    ASSERT_TRUE(codex.installation.has_value()) << codex.missingReason;
    codex_ = codex.installation->folder / "node_modules" / "@openai" / "codex" / "bin" / "codex.js";
  }

  // `codex sandbox [configuration] -- <command>` from the device's home (as the test sees it, so
  // that the sandbox's own namespaces are the only ones), offline; its result.
  RunResult inSandbox(const Device& device, const std::vector<std::string>& configuration,
                      const std::vector<std::string>& command) const {
    ChildOptions options;
    options.program = "/usr/bin/node";
    options.arguments = {codex_.string(), "sandbox"};
    options.arguments.insert(options.arguments.end(), configuration.begin(), configuration.end());
    options.arguments.push_back("--");
    options.arguments.insert(options.arguments.end(), command.begin(), command.end());
    for (const std::string& entry : device.environment()) {
      if (!entry.starts_with("HOME=")) options.environment.push_back(entry);
    }
    options.environment.push_back("HOME=" + device.home().string());
    options.workingDirectory = device.root();
    return runToEnd(options, {}, std::chrono::seconds(120));
  }

  fs::path codex_;
};

TEST_F(CodexSandboxTest, TheConnectCommandAndTheHealthCheckNameTheSandboxAndConnectOutsideIt) {
  Device& ana = addDevice("ana");
  ASSERT_EQ(ana.account({"enrol", "--email", "ana@example.com", "--password", "correct horse battery"}).value("phase", ""),
            "activated");
  auto app = ana.startApplication();
  const RunResult works = inSandbox(ana, {}, {"/bin/true"});
  if (works.status != 0) GTEST_SKIP() << "codex sandbox cannot run here: " << works.standardError;

  const std::string exe = ana.executable().string();
  const fs::path rpc = ana.profile("codex") / "v1" / "rpc";
  const auto modeBefore = fs::status(rpc).permissions();
  const std::vector<std::string> connect = {exe, "--connect-local-ai", "--dizevu-name-base64", base64("Equipo")};
  // Codex's default sandbox, and the one that opens the network (which lets the socket be reached).
  for (const std::vector<std::string>& configuration :
       {std::vector<std::string>{},
        std::vector<std::string>{"-c", "sandbox_mode=\"workspace-write\"", "-c",
                                 "sandbox_workspace_write.network_access=true"}}) {
    const std::string which = configuration.empty() ? "default sandbox" : "sandbox with network";
    const RunResult health = inSandbox(ana, configuration, {exe, "--health-check", "--profile", "codex"});
    EXPECT_EQ(health.status, 1) << which;
    EXPECT_NE(health.standardError.find(sandboxedHealthCheck), std::string::npos) << which << health.standardError;
    EXPECT_EQ(health.standardOutput, "") << which;

    const RunResult connected = inSandbox(ana, configuration, connect);
    EXPECT_EQ(connected.status, 1) << which;
    EXPECT_NE(connected.standardError.find(sandboxedConnect), std::string::npos) << which << connected.standardError;
    EXPECT_EQ(connected.standardError.find("Comprueba que la app esté abierta"), std::string::npos) << which;
  }
  // The node's folder is as the node left it.
  EXPECT_EQ(fs::status(rpc).permissions(), modeBefore);
  EXPECT_EQ(catalogRegistrations(ana).size(), 0u);

  // The same command, run outside the sandbox (what an approval does), connects.
  const RunResult outside = ana.runAsAssistant(ana.codex(), {"--connect-local-ai", "--dizevu-name-base64", base64("Equipo")});
  EXPECT_EQ(outside.status, 0) << outside.standardError << ana.log("application");
  EXPECT_NE(outside.standardOutput.find("Corvane ha conectado esta IA a «Equipo»."), std::string::npos)
      << outside.standardOutput;

  ASSERT_EQ(app->quit(), 0) << ana.log("application");
  const RunResult closed = inSandbox(ana, {}, connect);
  EXPECT_EQ(closed.status, 1);
  EXPECT_NE(closed.standardError.find(closedApplication), std::string::npos) << closed.standardError;
  EXPECT_EQ(closed.standardError.find("entorno aislado"), std::string::npos) << closed.standardError;
}

}  // namespace
