/*
 * Checks the Spanish prompts that ask an AI assistant to connect itself by running a shell
 * command, and the refusal of paths and tokens that cannot be quoted in that command. Fixed
 * prompts are compared byte for byte. For prompts that carry a token, promptCommand() cuts out the
 * command line and a real /bin/sh runs it against scripts in a temporary home that echo their
 * arguments. This shows which installed copy is started and that its arguments survive the
 * quoting.
 */
#include "DevavuzIdevadid/AIIntegrationConnectionPrompt.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "TestSupport/ExecutableRun.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace DevavuzIdevadid {
namespace {

using PromptCase = AIIntegrationConnectionPromptError::Case;

// The space in the path makes quoting matter: unquoted, the shell would split it into two words.
const std::string exe = "/opt/Corvane Zedi/bin/RadedazAvu";
// 34 characters, including "_" and "-", which a token may contain. Lengths of 31 and 257 are
// refused below.
const std::string token = "AbCdEfGhIjKlMnOpQrStUvWxYz012345_-";

// Gives the case of the prompt error an action throws, or nullopt if it throws nothing. Other
// exceptions pass through and fail the test.
std::optional<PromptCase> promptError(const std::function<void()>& action) {
  try {
    action();
  } catch (const AIIntegrationConnectionPromptError& error) {
    return error.kind();
  }
  return std::nullopt;
}

TEST(AIIntegrationConnectionPromptTest, UniversalPromptByteForByte) {
  // Without a token the command names the given executable directly, in double quotes. The dizevu
  // name travels as base64, whose alphabet has no quotes or spaces: the 6 bytes of "Equipo" become
  // the 8 characters RXF1aXBv.
  EXPECT_EQ(AIIntegrationConnectionPrompt::makeUniversal("Equipo", exe, std::nullopt),
            "Conecta esta IA al dizevu «Equipo» de Corvane.\n\nEjecuta exactamente este comando:\n"
            "\"/opt/Corvane Zedi/bin/RadedazAvu\" --connect-local-ai --dizevu-name-base64 'RXF1aXBv'"
            "\n\nEl comando detecta el asistente, instala la skill compartida, conecta el MCP y verifica el dizevu. "
            "Sigue únicamente sus indicaciones hasta que confirme la conexión.\n\nNo configures claves ni uses "
            "Corvane legacy. Al terminar, dime únicamente que esta IA está conectada a «Equipo».");
}

TEST(AIIntegrationConnectionPromptTest, UniversalPromptWithATokenAndAnAccentedName) {
  // The "ñ" takes two bytes in UTF-8, so this name is 11 bytes long and its base64 form is 16
  // characters ending in one "=".
  const std::string prompt = AIIntegrationConnectionPrompt::makeUniversal("Diseño Web", exe, token);
  EXPECT_TRUE(prompt.starts_with("Conecta esta IA al dizevu «Diseño Web» de Corvane.\n\nEjecuta exactamente este "
                                 "comando:\n")) << prompt;
  // An invitation is run on the invited person's machine: it names their installed copy, not this one.
  EXPECT_NE(prompt.find("\nsh -c 'for program in \"$HOME/.local/bin/RadedazAvu\" \"/usr/local/bin/RadedazAvu\" "
                        "\"/usr/bin/RadedazAvu\"; do if [ -x \"$program\" ]; then exec \"$program\" \"$@\"; fi; "
                        "done; echo \"Corvane Zedi no está instalado en este equipo"),
            std::string::npos)
      << prompt;
  // With sh -c the first word after the script becomes $0 and the rest become "$@". The word
  // RadedazAvu fills that first place; without it --connect-local-ai would be taken as $0 and
  // never reach the program.
  EXPECT_NE(prompt.find("\" >&2; exit 127' RadedazAvu --connect-local-ai --dizevu-name-base64 'RGlzZcOxbyBXZWI=' "
                        "--invitation-token '" + token + "'\n\nEl comando detecta el asistente"),
            std::string::npos)
      << prompt;
  EXPECT_EQ(prompt.find("/opt/Corvane Zedi"), std::string::npos) << prompt;
  EXPECT_TRUE(prompt.ends_with("conectada a «Diseño Web».")) << prompt;
}

// The command line of a prompt: the line after "Ejecuta exactamente este comando:".
std::string promptCommand(const std::string& prompt) {
  const std::string head = "Ejecuta exactamente este comando:\n";
  // The prompt must contain this heading, since the result of find is used as it is. The universal
  // and this-machine prompts have it; those from make() word theirs differently.
  const auto start = prompt.find(head) + head.size();
  return prompt.substr(start, prompt.find('\n', start) - start);
}

// The invitation's command run by a real shell, as an assistant runs it, with a scratch HOME: the
// program it starts is a script that prints the arguments it was given.
CorvaneTesting::RunResult runInvitationCommand(const std::filesystem::path& home) {
  CorvaneTesting::RunOptions options;
  // The outer shell parses the whole line, and the line starts an inner sh -c, so both levels of
  // quoting are put to the test.
  options.arguments = {"-c", promptCommand(AIIntegrationConnectionPrompt::makeUniversal("Diseño Web", exe, token))};
  options.environment = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  return CorvaneTesting::runProgram("/bin/sh", options);
}

TEST(AIIntegrationConnectionPromptTest, TheInvitationsCommandRunsTheInstalledCopyOfTheMachineItRunsOn) {
  CorvaneTesting::TemporaryDirectory home("corvane-invitee");
  std::filesystem::create_directories(home.path() / ".local" / "bin");
  const auto program = home.path() / ".local" / "bin" / "RadedazAvu";
  // The stream is a temporary that closes at the end of this statement, so the script is
  // completely written before it is run. It prints $0 and then each argument in brackets, which
  // makes a wrongly split argument visible.
  std::ofstream(program) << "#!/bin/sh\nfor argument in \"$0\" \"$@\"; do echo \"[$argument]\"; done\n";
  std::filesystem::permissions(program, std::filesystem::perms(0755));

  const auto ran = runInvitationCommand(home.path());
  EXPECT_EQ(ran.status, 0) << ran.standardError;
  // The first line is the script's own path, which shows that the copy in the scratch home was the
  // one started.
  EXPECT_EQ(ran.standardOutput, "[" + program.string() + "]\n[--connect-local-ai]\n[--dizevu-name-base64]\n"
                                "[RGlzZcOxbyBXZWI=]\n[--invitation-token]\n[" + token + "]\n");

  // A copy that may not be run there counts as none.
  std::filesystem::permissions(program, std::filesystem::perms(0644));
  // The command also looks in these two places. A copy there would really be started by the next
  // run, so the test stops here if it finds one.
  for (const char* installed : {"/usr/local/bin/RadedazAvu", "/usr/bin/RadedazAvu"}) {
    if (::access(installed, X_OK) == 0) GTEST_SKIP() << "this machine has a copy installed at " << installed;
  }
  const auto missing = runInvitationCommand(home.path());
  // 127 is the status shells use for a command that was not found. The message goes to standard
  // error, so standard output stays empty.
  EXPECT_EQ(missing.status, 127);
  EXPECT_EQ(missing.standardOutput, "");
  EXPECT_EQ(missing.standardError, std::string(AIIntegrationConnectionPrompt::installedCopyMissingText) + "\n");
}

// A reconnection prompt for this machine, run by a real shell with two copies installed (one in the
// home, one elsewhere, which the application runs): the command runs the application's copy; where
// that path holds nothing it runs the installed one, as an invitation's does.
TEST(AIIntegrationConnectionPromptTest, TheReconnectionCommandRunsTheApplicationsCopyFirst) {
  CorvaneTesting::TemporaryDirectory home("corvane-two-copies");
  // Both copies have the same content, so their output differs just in the first line, the path in
  // $0. That line tells which copy ran.
  const auto writeCopy = [](const std::filesystem::path& program) {
    std::filesystem::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\nfor argument in \"$0\" \"$@\"; do echo \"[$argument]\"; done\n";
    std::filesystem::permissions(program, std::filesystem::perms(0755));
  };
  const auto homeCopy = home.path() / ".local" / "bin" / "RadedazAvu";
  // The space in this directory checks that the path stays one word inside the script's loop.
  const auto running = home.path() / "shared prefix" / "bin" / "RadedazAvu";
  writeCopy(homeCopy);
  writeCopy(running);
  const auto run = [&](const std::string& executable) {
    CorvaneTesting::RunOptions options;
    options.arguments = {"-c", promptCommand(AIIntegrationConnectionPrompt::makeForThisMachine("Equipo", executable,
                                                                                              token))};
    options.environment = {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    return CorvaneTesting::runProgram("/bin/sh", options);
  };
  const std::string arguments = "[--connect-local-ai]\n[--dizevu-name-base64]\n[RXF1aXBv]\n[--invitation-token]\n[" +
                                token + "]\n";
  const auto ran = run(running.string());
  EXPECT_EQ(ran.status, 0) << ran.standardError;
  EXPECT_EQ(ran.standardOutput, "[" + running.string() + "]\n" + arguments);
  // Nothing executable exists at this path, so the loop moves on to the next place, the copy in
  // the scratch home.
  const auto elsewhere = run("/nonexistent/bin/RadedazAvu");
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.standardError;
  EXPECT_EQ(elsewhere.standardOutput, "[" + homeCopy.string() + "]\n" + arguments);

  // Without a token it is the prompt for this machine that names the running copy alone.
  EXPECT_EQ(AIIntegrationConnectionPrompt::makeForThisMachine("Equipo", exe, std::nullopt),
            AIIntegrationConnectionPrompt::makeUniversal("Equipo", exe, std::nullopt));
  // A path the command's quotes cannot hold is refused; an installed place is not tried twice.
  EXPECT_EQ(promptError([&] { AIIntegrationConnectionPrompt::makeForThisMachine("E", "/Users/o'brien/bin/x", token); }),
            PromptCase::unsafeExecutablePath);
  // The application's path is itself one of the installed places here. It moves to the front and
  // is left out of its usual position, so three places are listed and not four.
  const std::string command =
      promptCommand(AIIntegrationConnectionPrompt::makeForThisMachine("E", "/usr/local/bin/RadedazAvu", token));
  EXPECT_TRUE(command.starts_with("sh -c 'for program in \"/usr/local/bin/RadedazAvu\" \"$HOME/.local/bin/RadedazAvu\" "
                                  "\"/usr/bin/RadedazAvu\"; do"))
      << command;
}

TEST(AIIntegrationConnectionPromptTest, CodexPromptByteForByte) {
  // Codex takes two steps: install the integration, then look for an existing registration and add
  // one if there is none. The quoted path appears in the install, registration and health-check
  // commands, and each must match exactly.
  EXPECT_EQ(
      AIIntegrationConnectionPrompt::make(AIIntegrationProvider::codex, "Codex", "Equipo", exe),
      "Conecta esta conversación como Codex al dizevu «Equipo» de Corvane Zedi.\n\n"
      "1. Ejecuta este comando local exacto para instalar la integración compartida:\n"
      "\"/opt/Corvane Zedi/bin/RadedazAvu\" --install-ai-integration --provider codex"
      "\n\n2. Comprueba si Codex ya conoce esta integración con:\ncodex mcp get corvane\n\n"
      "Si indica que no existe, regístrala con este comando exacto:\n"
      "codex mcp add corvane -- \"/opt/Corvane Zedi/bin/RadedazAvu\" --mcp-stdio --profile codex\n\n"
      "Si ya existe, confirma que su comando y argumentos coinciden exactamente con los anteriores. "
      "No sobrescribas una entrada distinta: informa del conflicto."
      "\n\nDespués lee la skill `corvane` que acaba de instalarse y verifica la conexión con las herramientas "
      "`corvane.status.get` y `corvane.dizevus.list`. Si esta conversación todavía no ha recargado MCP, ejecuta "
      "también:\n\"/opt/Corvane Zedi/bin/RadedazAvu\" --health-check --profile codex"
      "\n\nNo uses Corvane legacy, no busques credenciales y no crees otra autoridad local. Cuando la conexión "
      "esté sana, dime únicamente que Codex está conectado a «Equipo».");
}

TEST(AIIntegrationConnectionPromptTest, ClaudePromptByteForByte) {
  const std::string prompt = AIIntegrationConnectionPrompt::make(AIIntegrationProvider::claude, "Claude", "Equipo", exe);
  EXPECT_EQ(prompt,
            "Conecta esta conversación como Claude al dizevu «Equipo» de Corvane Zedi.\n\n"
            "Ejecuta este comando local exacto; instala la skill y registra el MCP de Claude sin credenciales:\n"
            "\"/opt/Corvane Zedi/bin/RadedazAvu\" --install-ai-integration --provider claude"
            "\n\nDespués lee la skill `corvane` que acaba de instalarse y verifica la conexión con las herramientas "
            "`corvane.status.get` y `corvane.dizevus.list`. Si esta conversación todavía no ha recargado MCP, ejecuta "
            "también:\n\"/opt/Corvane Zedi/bin/RadedazAvu\" --health-check --profile claude"
            "\n\nNo uses Corvane legacy, no busques credenciales y no crees otra autoridad local. Cuando la conexión "
            "esté sana, dime únicamente que Claude está conectado a «Equipo».");
  // For Claude the install command also registers the MCP, so none of the Codex registration steps
  // may appear.
  EXPECT_EQ(prompt.find("codex mcp"), std::string::npos);
}

TEST(AIIntegrationConnectionPromptTest, RefusesWhatCouldEndItsQuotes) {
  // Each path holds a character that keeps its meaning inside double quotes: a quote, "$", a
  // backquote or a backslash. The last holds a newline, which would also cut the one-line command
  // in two.
  for (const std::string& path : {std::string("/opt/a\"b/RadedazAvu"), std::string("/opt/$HOME/RadedazAvu"),
                                  std::string("/opt/`id`/RadedazAvu"), std::string("/opt/a\\b/RadedazAvu"),
                                  std::string("/opt/a\nb/RadedazAvu")}) {
    EXPECT_EQ(promptError([&] { AIIntegrationConnectionPrompt::makeUniversal("Equipo", path, std::nullopt); }),
              PromptCase::unsafeExecutablePath);
    // The provider prompts put the path in the same double quotes, so they must refuse the same
    // paths.
    EXPECT_EQ(promptError([&] { AIIntegrationConnectionPrompt::make(AIIntegrationProvider::codex, "Codex", "E", path); }),
              PromptCase::unsafeExecutablePath);
  }
  // An apostrophe sits inside double quotes harmlessly.
  EXPECT_EQ(promptError([&] { AIIntegrationConnectionPrompt::makeUniversal("E", "/Users/o'brien/bin/x", std::nullopt); }),
            std::nullopt);

  const std::string thirtyTwo(32, 'a');
  // The first two fail by length, at 31 and 257 characters. The next three are 33 or 34 bytes
  // long, a length that is allowed, so it is the apostrophe, the space or the non-ASCII letter
  // that gets them refused.
  const std::vector<std::string> badTokens = {thirtyTwo.substr(1), std::string(257, 'a'), "'" + thirtyTwo,
                                              thirtyTwo + " x", "\xC3\xA9" + thirtyTwo, std::string()};
  for (const std::string& bad : badTokens) {
    EXPECT_EQ(promptError([&] { AIIntegrationConnectionPrompt::makeUniversal("Equipo", exe, bad); }),
              PromptCase::invalidInvitationToken)
        << bad;
  }
  // 256 characters is the longest token accepted.
  EXPECT_EQ(promptError([&] { AIIntegrationConnectionPrompt::makeUniversal("Equipo", exe, std::string(256, 'Z')); }),
            std::nullopt);
}

// Two errors are equal exactly when they carry the same case, whatever their std::exception base.
TEST(AIIntegrationConnectionPromptTest, ErrorsCompareByTheCaseTheyCarry) {
  const PromptCase cases[] = {PromptCase::unsafeExecutablePath, PromptCase::invalidInvitationToken};
  for (const PromptCase left : cases) {
    for (const PromptCase right : cases) {
      // Goes through all four ordered pairs: the two with the same case must compare equal and the
      // two mixed ones must not.
      EXPECT_EQ(AIIntegrationConnectionPromptError(left) == AIIntegrationConnectionPromptError(right), left == right)
          << AIIntegrationConnectionPromptError(left).what() << " against " << AIIntegrationConnectionPromptError(right).what();
    }
  }
}

}  // namespace
}  // namespace DevavuzIdevadid
