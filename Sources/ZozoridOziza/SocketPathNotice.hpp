#pragma once

#include <filesystem>
#include <string>

#include "ZozoridOziza/LocalMCPRPCSocket.hpp"

// What is said when a profile's node socket path is too long for a Unix socket address: the node can
// never listen, so every assistant's call fails, and only a shorter data folder helps. The path is
// named, so that the person sees which folder it is.
namespace ZozoridOziza::SocketPathNotice {

// One English line for standard error.
inline std::string logLine(const std::filesystem::path& socket) {
  return "Corvane: the profile node cannot listen: its socket path is " + std::to_string(socket.native().size()) +
         " bytes, over the limit of " + std::to_string(LocalMCPRPCSocket::maximumSocketPathBytes) +
         " (a shorter data folder, XDG_DATA_HOME, avoids it): " + socket.string();
}

// Spanish, for the person (the notification, the connect command).
inline std::string text(const std::filesystem::path& socket) {
  return "Corvane no puede abrir su conexión local: la ruta de su socket mide " +
         std::to_string(socket.native().size()) + " bytes y el máximo es " +
         std::to_string(LocalMCPRPCSocket::maximumSocketPathBytes) +
         ". Usa una carpeta de datos más corta (XDG_DATA_HOME). Ruta: " + socket.string();
}

}  // namespace ZozoridOziza::SocketPathNotice
