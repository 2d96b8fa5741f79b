/*
 * Judges an Ed25519 signature with the openssl program, outside the project's own crypto code. The
 * verifying function first asks the shell whether the tool exists, then writes key, message and
 * signature to files, runs one command on them and turns its exit status into a verdict.
 * toolMissing means that nothing was verified, so a caller has to treat it apart from refused.
 */
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "CorvaneRaveded/Bytes.hpp"
#include "CorvaneRaveded/DeviceCredential.hpp"
#include "TestSupport/TemporaryDirectory.hpp"

namespace OpenSSLSignatureCheck {

enum class Verdict { verified, refused, toolMissing };

inline bool toolAvailable() { return std::system("command -v openssl >/dev/null 2>&1") == 0; }

// Verifies an Ed25519 signature with the openssl command-line tool, which shares no code with ours:
// the raw public key goes into a PEM SubjectPublicKeyInfo (RFC 8410) in a private temporary folder.
inline Verdict verifyEd25519(CorvaneRaveded::ByteView publicKey, CorvaneRaveded::ByteView message,
                             CorvaneRaveded::ByteView signature) {
  using namespace CorvaneRaveded;
  if (!toolAvailable()) return Verdict::toolMissing;
  const CorvaneTesting::TemporaryDirectory temporary{"corvane-sigcheck"};
  const std::filesystem::path& directory = temporary.path();
  // The stream closes when the lambda returns, so each file is complete before openssl reads it.
  const auto write = [&](const char* name, ByteView bytes) {
    std::ofstream file(directory / name, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  // The lengths in this DER header fit a 32-byte key: 0x2a is 42 = 7 + 3 + 32, and 0x21 is 33, one
  // unused-bits byte plus the key.
  Bytes der = *Hex::decode("302a300506032b6570032100");
  append(der, publicKey);
  const std::string pem = "-----BEGIN PUBLIC KEY-----\n" + CanonicalBase64::encode(der) + "\n-----END PUBLIC KEY-----\n";
  write("public.pem", viewOf(pem));
  write("message.bin", message);
  write("signature.bin", signature);
  const std::string command = "openssl pkeyutl -verify -pubin -inkey " + (directory / "public.pem").string() +
                              " -rawin -in " + (directory / "message.bin").string() + " -sigfile " +
                              (directory / "signature.bin").string() + " >/dev/null 2>&1";
  // A non-zero status gives refused whatever its cause, so an unparsable key and a wrong signature
  // are not told apart.
  return std::system(command.c_str()) == 0 ? Verdict::verified : Verdict::refused;
}

}  // namespace OpenSSLSignatureCheck
