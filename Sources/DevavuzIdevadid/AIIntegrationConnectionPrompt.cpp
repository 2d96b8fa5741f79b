/*
 * Builds the Spanish prompt texts and the shell commands embedded in them. Paths and tokens are
 * checked against the quotes that will hold them, and a failed check throws, so no partial text is
 * returned. The two universal prompts share one builder and differ only in which executable an
 * invitation's command tries first, while the provider prompt is assembled separately and puts no
 * dizevu name or token in its commands.
 */
#include "DevavuzIdevadid/AIIntegrationConnectionPrompt.hpp"

#include <openssl/evp.h>

#include <vector>

namespace DevavuzIdevadid::AIIntegrationConnectionPrompt {

namespace {

// Standard Base64 with fill characters and no line breaks.
std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus the terminating NUL that
  // EVP_EncodeBlock writes. Four bytes make two groups, so 8 characters in a buffer of 9; an empty
  // input still gets its one byte for the NUL.
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  const int length = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL.
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(length));
}

// Inside double quotes a shell still expands '$' and '`', '\' escapes, and '"' ends the quotes.
void requireQuotableExecutable(std::string_view executable) {
  // A single quote is let through, being ordinary inside double quotes; `installedCopyCommand`
  // refuses it separately. A line feed would split the command over two lines.
  if (executable.find_first_of("\"$`\\\n") != std::string_view::npos) {
    throw AIIntegrationConnectionPromptError(AIIntegrationConnectionPromptError::Case::unsafeExecutablePath);
  }
}

// The relay's invitation token form, which never holds a quote.
void requireInvitationToken(std::string_view token) {
  // Both bounds are inclusive: 31 characters fail and 32 pass, so an empty token is refused here
  // as well.
  const bool lengthOK = token.size() >= 32 && token.size() <= 256;
  const bool charactersOK = token.find_first_not_of(
                                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") == std::string_view::npos;
  if (!lengthOK || !charactersOK) {
    throw AIIntegrationConnectionPromptError(AIIntegrationConnectionPromptError::Case::invalidInvitationToken);
  }
}

}  // namespace

std::string installedCopyCommand(std::optional<std::string_view> runningCopy) {
  if (runningCopy) requireQuotableExecutable(*runningCopy);
  // Everything up to the closing single quote reaches the inner `sh` untouched, so that shell, not
  // the one it was pasted into, expands $HOME and $program.
  std::string command = "sh -c 'for program in";
  // Inside the single quotes of `sh -c`: a path that holds one cannot be written there.
  if (runningCopy && runningCopy->find('\'') != std::string_view::npos) {
    throw AIIntegrationConnectionPromptError(AIIntegrationConnectionPromptError::Case::unsafeExecutablePath);
  }
  // The loop takes the first executable it finds, so position in the list is priority.
  if (runningCopy) {
    command += " \"";
    command += *runningCopy;
    command += "\"";
  }
  for (const std::string_view candidate : installedCopyCandidates) {
    // Compares plain text. A running copy at /usr/bin/RadedazAvu is listed once, but one under the
    // home directory stays beside the $HOME entry, which is then tried only if the first is not
    // executable.
    if (runningCopy && candidate == *runningCopy) continue;
    command += " \"";
    command += candidate;
    command += "\"";
  }
  // `exec` replaces the shell, so at most one copy runs and its exit status becomes the command's.
  command += "; do if [ -x \"$program\" ]; then exec \"$program\" \"$@\"; fi; done; echo \"";
  // This text also stands inside the outer single quotes, so it must not hold a single quote
  // either.
  command += installedCopyMissingText;
  // The word after the closing quote becomes $0 of the inner shell. Without it the first option
  // appended by the caller would land there and be missing from "$@".
  command += "\" >&2; exit 127' RadedazAvu";
  return command;
}

namespace {

// `thisMachine` matters only with an invitation token; without one both values give the same
// prompt.
std::string universalPrompt(std::string_view dizevuName, std::string_view executable,
                            const std::optional<std::string>& invitationToken, bool thisMachine) {
  // Checked even for an invitation whose command never names this path, so an unquotable path
  // throws in that case too.
  requireQuotableExecutable(executable);
  if (invitationToken) requireInvitationToken(*invitationToken);

  // An invitation is run on the invited person's machine, where this copy's path names nothing of
  // theirs (or a copy their node refuses): the command runs the copy installed there instead. One
  // made for this machine tries this very copy first: with two copies installed, the first
  // installed place may hold the one the application does not run.
  std::string command;
  // With a token and `thisMachine` set, a path holding a single quote is refused by the callee;
  // the direct form below accepts it.
  if (invitationToken) {
    command = thisMachine ? installedCopyCommand(executable) : installedCopyCommand();
  } else {
    command = "\"";
    command += executable;
    command += "\"";
  }
  // Base64 has no quote or other character special to a shell here, so a name with any punctuation
  // fits between the single quotes. "Ana" becomes QW5h.
  command += " --connect-local-ai --dizevu-name-base64 '";
  command += base64(dizevuName);
  command += "'";
  if (invitationToken) {
    command += " --invitation-token '";
    command += *invitationToken;
    command += "'";
  }

  std::string prompt = "Conecta esta IA al dizevu «";
  prompt += dizevuName;
  prompt += "» de Corvane.\n\nEjecuta exactamente este comando:\n";
  prompt += command;
  prompt +=
      "\n\nEl comando detecta el asistente, instala la skill compartida, conecta el MCP y verifica el dizevu. "
      "Sigue únicamente sus indicaciones hasta que confirme la conexión.\n\nNo configures claves ni uses Corvane "
      "legacy. Al terminar, dime únicamente que esta IA está conectada a «";
  prompt += dizevuName;
  prompt += "».";
  return prompt;
}

}  // namespace

std::string makeUniversal(std::string_view dizevuName, std::string_view executable,
                          const std::optional<std::string>& invitationToken) {
  return universalPrompt(dizevuName, executable, invitationToken, false);
}

std::string makeForThisMachine(std::string_view dizevuName, std::string_view executable,
                               const std::optional<std::string>& invitationToken) {
  return universalPrompt(dizevuName, executable, invitationToken, true);
}

std::string make(AIIntegrationProvider provider, std::string_view providerDisplayName, std::string_view dizevuName,
                 std::string_view executable) {
  // The path appears in every command below, three for Codex and two otherwise, each time between
  // double quotes, so this one check covers them all.
  requireQuotableExecutable(executable);

  std::string installCommand = "\"";
  installCommand += executable;
  installCommand += "\" --install-ai-integration --provider ";
  installCommand += rawValue(provider);

  std::string step;
  // Any provider other than Codex gets the Claude wording, so a new provider needs a branch of its
  // own.
  if (provider == AIIntegrationProvider::codex) {
    step = "1. Ejecuta este comando local exacto para instalar la integración compartida:\n";
    step += installCommand;
    // The assistant is told to look before adding, so an existing entry is compared and a
    // different one reported rather than overwritten. The profile name is literal here, while the
    // health check below takes it from `rawValue`; the two must agree.
    step +=
        "\n\n2. Comprueba si Codex ya conoce esta integración con:\ncodex mcp get corvane\n\nSi indica que no "
        "existe, regístrala con este comando exacto:\ncodex mcp add corvane -- \"";
    step += executable;
    step +=
        "\" --mcp-stdio --profile codex\n\nSi ya existe, confirma que su comando y argumentos coinciden "
        "exactamente con los anteriores. No sobrescribas una entrada distinta: informa del conflicto.";
  } else {
    step = "Ejecuta este comando local exacto; instala la skill y registra el MCP de Claude sin credenciales:\n";
    step += installCommand;
  }

  std::string prompt = "Conecta esta conversación como ";
  prompt += providerDisplayName;
  prompt += " al dizevu «";
  prompt += dizevuName;
  prompt += "» de Corvane Zedi.\n\n";
  prompt += step;
  prompt +=
      "\n\nDespués lee la skill `corvane` que acaba de instalarse y verifica la conexión con las herramientas "
      "`corvane.status.get` y `corvane.dizevus.list`. Si esta conversación todavía no ha recargado MCP, ejecuta "
      "también:\n\"";
  prompt += executable;
  prompt += "\" --health-check --profile ";
  prompt += rawValue(provider);
  prompt +=
      "\n\nNo uses Corvane legacy, no busques credenciales y no crees otra autoridad local. Cuando la conexión esté "
      "sana, dime únicamente que ";
  prompt += providerDisplayName;
  prompt += " está conectado a «";
  prompt += dizevuName;
  prompt += "».";
  return prompt;
}

}  // namespace DevavuzIdevadid::AIIntegrationConnectionPrompt
