#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace CorvaneRaveded {

// The one origin at which the relay is reached: "https://", a lower-case ASCII DNS host, an optional
// non-default port and the root "/api/v1".
struct PublicOrigin {
  static constexpr std::string_view scheme = "https";
  static constexpr std::string_view basePath = "/api/v1";
  static constexpr std::int64_t defaultPort = 443;

  std::string host;
  std::optional<std::int64_t> port;  // 1 to 65535 except 443; absent means the default port

  bool operator==(const PublicOrigin&) const = default;

  // "https://" + host + (":" + port) + "/api/v1": the prefix of every request URL and of the
  // canonical request URI that each DPoP proof signs.
  std::string rendered() const;
};

// The origin-pinning checks. Every refusal raises RavededError::unsafeURI with the rule's text.
namespace CanonicalHTU {

PublicOrigin pinnedOrigin(std::string_view text);
// (host, port text) split at the last ":" when what follows is a non-empty run of ASCII digits and
// the host holds no other ":"; otherwise the whole authority is the host.
std::pair<std::string, std::optional<std::string>> split(std::string_view authority);
void requireASCIIDNSHost(std::string_view host);
void requireOperationPath(std::string_view path);
// requireOperationPath, then origin.rendered() + path.
std::string uri(const PublicOrigin& origin, std::string_view operationPath);

}  // namespace CanonicalHTU

// One query item of a request URL; a name without a value is written without "=".
struct URLQueryItem {
  std::string name;
  std::optional<std::string> value;

  bool operator==(const URLQueryItem&) const = default;
};

// The relay endpoint a client holds: the pinned origin and URL building under it. No endpoint exists
// without a pinned origin; the factories raise RavededError::unsafeURI instead.
struct RavededEndpoint {
  PublicOrigin origin;

  bool operator==(const RavededEndpoint&) const = default;

  // The configured public API base address; one final "/" is dropped before pinning.
  static RavededEndpoint fromPublicAPIBaseURI(std::string_view text);
  // A URL's absolute text; one final "/" is dropped before pinning.
  static RavededEndpoint fromBaseURL(std::string_view absoluteURL);
  // The stored host text, host with an optional ":" port, as `host()` gives it.
  static RavededEndpoint fromHost(std::string_view host);

  // The host text to store with the device identity: host, and ":" port when it is not 443.
  std::string host() const;

  // The absolute URL text of origin.rendered() + path with the query items (no "?" when there are
  // none), or nothing when the path is not a valid URL path. The path is used as given: the request
  // forms run requireOperationPath themselves.
  std::optional<std::string> url(std::string_view path, const std::vector<URLQueryItem>& query) const;
};

}  // namespace CorvaneRaveded
