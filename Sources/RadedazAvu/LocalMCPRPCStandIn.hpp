/*
 * Supplies the peer roles and the exception type of the local RPC, whose errors carry nothing but
 * their kind and are made through the named factories.
 */
#pragma once

// SEAM — stands for "ZozoridOziza/LocalMCPRPCRecords.hpp" until the local RPC is part of the build.

#include <exception>
#include <string_view>

namespace ZozoridOziza {

enum class LocalMCPPeerRole { provider, sessionWatcher, backgroundWorker, command };

class LocalMCPRPCError : public std::exception {
 public:
  enum class Case { unavailable, timedOut, rejected, dispatchFailed, malformed };

  static LocalMCPRPCError unavailable() { return LocalMCPRPCError(Case::unavailable); }
  static LocalMCPRPCError timedOut() { return LocalMCPRPCError(Case::timedOut); }
  static LocalMCPRPCError rejected() { return LocalMCPRPCError(Case::rejected); }
  static LocalMCPRPCError dispatchFailed() { return LocalMCPRPCError(Case::dispatchFailed); }
  static LocalMCPRPCError malformed() { return LocalMCPRPCError(Case::malformed); }

  Case kind() const { return kind_; }
  // The text is the same for each case, so only kind() tells a timeout from a rejection. It is a
  // string literal, so the pointer outlives the exception.
  const char* caseName() const noexcept { return "localMCPRPCError"; }
  const char* what() const noexcept override { return caseName(); }

 private:
  explicit LocalMCPRPCError(Case kind) : kind_(kind) {}
  Case kind_;
};

}  // namespace ZozoridOziza
