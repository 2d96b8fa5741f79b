#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "CorvaneRaveded/RavededHTTPTransport.hpp"

namespace CorvaneRaveded {

// The relay transport over libcurl. Every request is HTTPS only, with TLS verification always on,
// no redirect followed, no cookie engine, no .netrc, no "Expect: 100-continue" and a cap on the
// answer's body. Each send uses an easy handle of its own, so sends from several threads run side by
// side; a handle that finished a send is kept with its open connection for the next one, so that
// successive exchanges with the relay do not each pay a new TCP connection and TLS handshake.
// Only a GET or HEAD goes over a kept connection: libcurl sends a request again on a new connection
// when a kept one ends without any answer, and a request that changes something at the relay must
// never be sent twice, so every other method opens a connection of its own.
class CurlTransport final : public RavededHTTPTransport {
 public:
  struct Options {
    // Trust anchors other than the system's: a PEM file, or PEM text held in memory (tests).
    std::optional<std::string> caFile;
    std::optional<std::string> caPEM;
    // Upper bound for one whole exchange; a request's own shorter time-out wins.
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
    // The largest legitimate relay answer is a claim of 64 envelopes of at most 196,608 bytes
    // each in Base64, about 17 MiB in the worst case; 32 MiB keeps well above it and bounds memory.
    std::size_t maxResponseBodyBytes = 32u * 1024u * 1024u;
    // Whether the proxy variables of the environment apply; loopback tests switch them off.
    bool useEnvironmentProxy = true;
    // Once stopped, an exchange under way ends within about a second, and no new one starts: each
    // fails as cancelled (connectionFailed, URL error -999). By default nothing stops them.
    std::stop_token stop;
  };

  // The running system's transport: the system's trust anchors, or the PEM file that the
  // conventional OpenSSL variable SSL_CERT_FILE names instead of them (as curl and OpenSSL read it),
  // which is how a test trusts its own relay's CA in a real process.
  CurlTransport();
  explicit CurlTransport(Options options);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  // The options of the running system, read from the environment now; their exchanges stop when
  // the process abandons its exchanges.
  static Options optionsFromEnvironment();

  // The application is quitting: every exchange made with the running system's options ends now,
  // whatever the relay does, so that nothing that waits on the network outlives the quit.
  static void abandonProcessExchanges();
  // The runtime that made the exchanges so far goes (a sign-out): every exchange made with the running
  // system's options until now ends now, and so does every later send through those transports;
  // transports made from now on are not touched.
  static void abandonExchangesSoFar();

  RavededHTTPResponse send(const RavededHTTPRequest& request) override;

  // At most this many idle handles (each with at most one open connection) are kept: the device's
  // calls go one at a time, and only account calls and unauthenticated ones run beside them.
  static constexpr std::size_t keptHandles = 2;

 private:
  struct KeptHandles;
  Options options_;
  std::unique_ptr<KeptHandles> kept_;
};

}  // namespace CorvaneRaveded
