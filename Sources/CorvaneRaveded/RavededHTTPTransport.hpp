#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneRaveded/Bytes.hpp"

namespace CorvaneRaveded {

// Header names compare without regard to ASCII letter case (RFC 9110).
bool headerNameEquals(std::string_view left, std::string_view right);

struct RavededHTTPHeader {
  std::string name;
  std::string value;
  bool operator==(const RavededHTTPHeader&) const = default;
};

// One relay request as the request builders make it: the header fields keep the order in which
// they were set, so tests can compare a whole request.
struct RavededHTTPRequest {
  std::string method;
  std::string url;
  std::vector<RavededHTTPHeader> headers;
  std::optional<Bytes> body;
  std::chrono::seconds timeout{60};

  // Sets a header; a field already set under the same name (in any letter case) is replaced in place.
  void setHeader(std::string_view name, std::string value);
  std::optional<std::string> header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;

  bool operator==(const RavededHTTPRequest&) const = default;
};

struct RavededHTTPResponse {
  int status = 0;
  std::vector<RavededHTTPHeader> headers;  // in the order received, duplicates kept
  Bytes body;

  // Every value received under `name`, compared without regard to letter case.
  std::vector<std::string> headerValues(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const;

  bool operator==(const RavededHTTPResponse&) const = default;
};

// The error codes of the URL loading system that transport failures are reported by.
namespace URLErrorCode {
inline constexpr int unknown = -1;
inline constexpr int cancelled = -999;
inline constexpr int badURL = -1000;
inline constexpr int timedOut = -1001;
inline constexpr int unsupportedURL = -1002;
inline constexpr int cannotFindHost = -1003;
inline constexpr int cannotConnectToHost = -1004;
inline constexpr int networkConnectionLost = -1005;
inline constexpr int httpTooManyRedirects = -1007;
inline constexpr int notConnectedToInternet = -1009;
inline constexpr int badServerResponse = -1011;
inline constexpr int cannotDecodeContentData = -1016;
inline constexpr int dataLengthExceedsMaximum = -1103;
inline constexpr int secureConnectionFailed = -1200;
inline constexpr int serverCertificateHasBadDate = -1201;
inline constexpr int serverCertificateUntrusted = -1202;
inline constexpr int clientCertificateRejected = -1205;
}  // namespace URLErrorCode

// A failure below HTTP: no connection, TLS refused, time-out, or an answer too large to accept.
// The detail never holds the request's URL or body: an invitation token can sit in a path.
class RavededTransportError : public std::exception {
 public:
  enum class Case { connectionFailed, tlsFailed, timedOut, responseTooLarge, invalidRequest };

  // `urlErrorCode`: the error code of the URL loading system that this failure stands for (the
  // negative NSURLError numbers, -1001 for a time-out); without one, the usual code of the case.
  RavededTransportError(Case errorCase, std::string detail, std::optional<int> urlErrorCode = std::nullopt);

  Case errorCase() const noexcept { return case_; }
  const std::string& detail() const noexcept { return detail_; }
  // Log lines name a transport failure by this number, as they name it on the Mac.
  int urlErrorCode() const noexcept { return urlErrorCode_; }
  const char* caseName() const noexcept;
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  Case case_;
  std::string detail_;
  int urlErrorCode_;
  std::string what_;
};

// The one ability the relay client needs from the network: send one request, get its answer.
// Implementations are safe to call from several threads at once.
class RavededHTTPTransport {
 public:
  virtual ~RavededHTTPTransport() = default;
  // Throws RavededTransportError when no HTTP answer arrives; every status is an answer.
  virtual RavededHTTPResponse send(const RavededHTTPRequest& request) = 0;
};

}  // namespace CorvaneRaveded
