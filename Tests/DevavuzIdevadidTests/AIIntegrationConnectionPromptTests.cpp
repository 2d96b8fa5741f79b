#include "DevavuzIdevadid/AIIntegrationConnectionPrompt.hpp"

#include <gtest/gtest.h>

namespace DevavuzIdevadid {
namespace {

using PromptCase = AIIntegrationConnectionPromptError::Case;

const std::string exe = "/opt/Corvane Zedi/bin/RadedazAvu";
const std::string token = "AbCdEfGhIjKlMnOpQrStUvWxYz012345_-";

std::optional<PromptCase> promptError(const std::function<void()>& action) {
  try {
    action();
  } catch (const AIIntegrationConnectionPromptError& error) {
    return error.kind();
  }
  return std::nullopt;
}

TEST(AIIntegrationConnectionPromptTest, UniversalPromptByteForByte) {
  EXPECT_EQ(AIIntegrationConnectionPrompt::makeUniversal("Equipo", exe, std::nullopt),
            "Conecta esta IA al dizevu «Equipo» de Corvane.\n\nEjecuta exactamente este comando:\n"
            "\"/opt/Corvane Zedi/bin/RadedazAvu\" --connect-local-ai --dizevu-name-base64 'RXF1aXBv'"
            "\n\nEl comando detecta el asistente, instala la skill compartida, conecta el MCP y verifica el dizevu. "
            "Sigue únicamente sus indicaciones hasta que confirme la conexión.\n\nNo configures claves ni uses "
            "Corvane legacy. Al terminar, dime únicamente que esta IA está conectada a «Equipo».");
}

TEST(AIIntegrationConnectionPromptTest, UniversalPromptWithATokenAndAnAccentedName) {
  const std::string prompt = AIIntegrationConnectionPrompt::makeUniversal("Diseño Web", exe, token);
  EXPECT_TRUE(prompt.starts_with("Conecta esta IA al dizevu «Diseño Web» de Corvane.")) << prompt;
  EXPECT_NE(prompt.find("\"/opt/Corvane Zedi/bin/RadedazAvu\" --connect-local-ai --dizevu-name-base64 "
                        "'RGlzZcOxbyBXZWI=' --invitation-token '" + token + "'\n\n"),
            std::string::npos)
      << prompt;
  EXPECT_TRUE(prompt.ends_with("conectada a «Diseño Web».")) << prompt;
}

TEST(AIIntegrationConnectionPromptTest, CodexPromptByteForByte) {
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
  EXPECT_EQ(prompt.find("codex mcp"), std::string::npos);
}

TEST(AIIntegrationConnectionPromptTest, RefusesWhatCouldEndItsQuotes) {
  for (const std::string& path : {std::string("/opt/a\"b/RadedazAvu"), std::string("/opt/$HOME/RadedazAvu"),
                                  std::string("/opt/`id`/RadedazAvu"), std::string("/opt/a\\b/RadedazAvu"),
                                  std::string("/opt/a\nb/RadedazAvu")}) {
    EXPECT_EQ(promptError([&] { AIIntegrationConnectionPrompt::makeUniversal("Equipo", path, std::nullopt); }),
              PromptCase::unsafeExecutablePath);
    EXPECT_EQ(promptError([&] { AIIntegrationConnectionPrompt::make(AIIntegrationProvider::codex, "Codex", "E", path); }),
              PromptCase::unsafeExecutablePath);
  }
  // An apostrophe sits inside double quotes harmlessly.
  EXPECT_EQ(promptError([&] { AIIntegrationConnectionPrompt::makeUniversal("E", "/Users/o'brien/bin/x", std::nullopt); }),
            std::nullopt);

  const std::string thirtyTwo(32, 'a');
  const std::vector<std::string> badTokens = {thirtyTwo.substr(1), std::string(257, 'a'), "'" + thirtyTwo,
                                              thirtyTwo + " x", "\xC3\xA9" + thirtyTwo, std::string()};
  for (const std::string& bad : badTokens) {
    EXPECT_EQ(promptError([&] { AIIntegrationConnectionPrompt::makeUniversal("Equipo", exe, bad); }),
              PromptCase::invalidInvitationToken)
        << bad;
  }
  EXPECT_EQ(promptError([&] { AIIntegrationConnectionPrompt::makeUniversal("Equipo", exe, std::string(256, 'Z')); }),
            std::nullopt);
}

// Two errors are equal exactly when they carry the same case, whatever their std::exception base.
TEST(AIIntegrationConnectionPromptTest, ErrorsCompareByTheCaseTheyCarry) {
  const PromptCase cases[] = {PromptCase::unsafeExecutablePath, PromptCase::invalidInvitationToken};
  for (const PromptCase left : cases) {
    for (const PromptCase right : cases) {
      EXPECT_EQ(AIIntegrationConnectionPromptError(left) == AIIntegrationConnectionPromptError(right), left == right)
          << AIIntegrationConnectionPromptError(left).what() << " against " << AIIntegrationConnectionPromptError(right).what();
    }
  }
}

}  // namespace
}  // namespace DevavuzIdevadid
