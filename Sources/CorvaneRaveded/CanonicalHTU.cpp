/*
 * Turns a configured address or a stored host text into one checked HTTPS origin and builds
 * request addresses under it. The factories hand their text to pinnedOrigin, which cuts it into
 * authority and path, has split and requireASCIIDNSHost check the authority, and returns a
 * normalised PublicOrigin. uri and url then append a path to that origin's rendered text: uri
 * throws on a bad path, while url returns nothing and also encodes query items. The first failed
 * rule decides the error text.
 */
#include "CorvaneRaveded/CanonicalHTU.hpp"

#include <charconv>

#include "CorvaneRaveded/ContractV1.hpp"
#include "CorvaneRaveded/LibrarySupport.hpp"

namespace CorvaneRaveded {

namespace {

// These texts become the payload of the unsafeURI error, and RavededError compares payloads for
// equality, so rewording one changes which errors compare equal.
constexpr std::string_view carriesExtras = "origin carries userinfo, query or fragment";
constexpr std::string_view schemeNotHTTPS = "origin scheme must be https";
constexpr std::string_view noPath = "origin has no path";
constexpr std::string_view wrongRoot = "origin root must be /api/v1";
constexpr std::string_view hostNotASCII = "origin host is not ASCII";
constexpr std::string_view hostNotDNS = "origin host is not an ASCII DNS name";
constexpr std::string_view portNotCanonical = "origin port is not canonical";
constexpr std::string_view pathNotExact = "operation path is not an exact expanded path";
constexpr std::string_view pathDotSegment = "operation path carries a dot segment";

[[noreturn]] void refuseUnsafeURI(std::string_view rule) { throw RavededError::unsafeURI(std::string(rule)); }

// Plain range checks do not depend on the locale and, unlike the <cctype> functions, are defined
// for negative char values.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 3986 unreserved characters.
bool isUnreserved(char c) { return isLetter(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool isSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// A path that a URL parser takes whole as the path: pchar and "/" only, "%" only before two hex
// digits. A "?" or "#" would silently turn part of the path into a query or fragment, so it fails.
bool isURLPath(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/') continue;
    // i + 2 is the index of the second hex digit, so the bound refuses a cut-off escape: "/a%4"
    // fails, "/a%4F" passes.
    if (c == '%' && i + 2 < path.size() && isHexDigit(path[i + 1]) && isHexDigit(path[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// Query item names and values: the query's own characters less the item delimiters "&" and "=", and
// less "+", which many servers read as a space.
void appendQueryComponent(std::string& out, std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  for (const char c : text) {
    const bool keep = isUnreserved(c) || (isSubDelim(c) && c != '&' && c != '=' && c != '+') || c == ':' ||
                      c == '@' || c == '/' || c == '?';
    if (keep) {
      out.push_back(c);
    } else {
      // The cast keeps the table index in range where char is signed. Byte 0xC3 gives digits[12]
      // and digits[3], so "%C3"; a "+" becomes "%2B".
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(digits[byte >> 4]);
      out.push_back(digits[byte & 0x0F]);
    }
  }
}

// Only one slash goes: a root ending in "//" keeps one, and pinnedOrigin then refuses it because
// its path is no longer exactly "api/v1".
std::string_view dropOneFinalSlash(std::string_view text) {
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string PublicOrigin::rendered() const {
  std::string text = std::string(scheme) + "://" + host;
  if (port) text += ":" + std::to_string(*port);
  text += basePath;
  return text;
}

namespace CanonicalHTU {

PublicOrigin pinnedOrigin(std::string_view text) {
  // Runs on the whole text before it is cut, so none of the three characters can shift where the
  // host or the path seems to end.
  if (text.find_first_of("@?#") != std::string_view::npos) refuseUnsafeURI(carriesExtras);
  constexpr std::string_view prefix = "https://";
  if (text.size() < prefix.size() || lowerASCII(text.substr(0, prefix.size())) != prefix)
    refuseUnsafeURI(schemeNotHTTPS);

  const std::string_view rest = text.substr(prefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) refuseUnsafeURI(noPath);
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = rest.substr(slash + 1);
  // The match is exact and case-sensitive. For "h:8443/api/v1" after the scheme, authority is
  // "h:8443" and path is "api/v1", without its leading slash.
  if (authority.empty() || path != "api/v1") refuseUnsafeURI(wrongRoot);

  auto [host, portText] = split(authority);
  requireASCIIDNSHost(host);

  PublicOrigin origin;
  if (portText) {
    // "0443" is refused here, so a port has one spelling. A lone "0" gets past this line and fails
    // the range check below.
    if (portText->size() > 1 && portText->front() == '0') refuseUnsafeURI(portNotCanonical);
    std::int64_t port = 0;
    const char* first = portText->data();
    const char* last = first + portText->size();
    const auto [end, status] = std::from_chars(first, last, port);
    // A digit run too long for 64 bits sets status and is refused like a port out of range.
    if (status != std::errc() || end != last || port < 1 || port >= 65536) refuseUnsafeURI(portNotCanonical);
    // Leaving out 443 makes "h:443" and "h" yield equal origins with the same rendered text.
    if (port != PublicOrigin::defaultPort) origin.port = port;
  }
  origin.host = lowerASCII(host);
  return origin;
}

std::pair<std::string, std::optional<std::string>> split(std::string_view authority) {
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return {std::string(authority), std::nullopt};
  const std::string_view host = authority.substr(0, colon);
  const std::string_view port = authority.substr(colon + 1);
  bool digitsOnly = !port.empty();
  for (const char c : port) digitsOnly = digitsOnly && isDigit(c);
  // A text that does not split cleanly comes back whole, colon included. "h:" or a bracketed IPv6
  // address therefore reaches requireASCIIDNSHost with its ":" and is refused there.
  if (host.find(':') != std::string_view::npos || !digitsOnly) return {std::string(authority), std::nullopt};
  return {std::string(host), std::string(port)};
}

void requireASCIIDNSHost(std::string_view host) {
  if (host.empty()) refuseUnsafeURI(hostNotASCII);
  for (const char c : host) {
    if (static_cast<unsigned char>(c) > 127) refuseUnsafeURI(hostNotASCII);
  }
  // Walks the labels between dots. A final dot leaves start at the end of the text, where substr
  // gives an empty label, so "h." is refused.
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      refuseUnsafeURI(hostNotDNS);
    for (const char c : label) {
      if (!isLetter(c) && !isDigit(c) && c != '-') refuseUnsafeURI(hostNotDNS);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
}

// Stricter than isURLPath: it refuses "%" altogether, so an escaped dot segment cannot get past
// the check for "." and "..". A single final slash is allowed.
void requireOperationPath(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find_first_of("?#%") != std::string_view::npos ||
      path.find("//") != std::string_view::npos) {
    refuseUnsafeURI(pathNotExact);
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view piece =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece == "." || piece == "..") refuseUnsafeURI(pathDotSegment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
}

std::string uri(const PublicOrigin& origin, std::string_view operationPath) {
  requireOperationPath(operationPath);
  return origin.rendered() + std::string(operationPath);
}

}  // namespace CanonicalHTU

RavededEndpoint RavededEndpoint::fromPublicAPIBaseURI(std::string_view text) {
  return RavededEndpoint{CanonicalHTU::pinnedOrigin(dropOneFinalSlash(text))};
}

RavededEndpoint RavededEndpoint::fromBaseURL(std::string_view absoluteURL) {
  return RavededEndpoint{CanonicalHTU::pinnedOrigin(dropOneFinalSlash(absoluteURL))};
}

// Running the stored text through pinnedOrigin again repeats the full check. A "/" inside it moves
// the first slash, so the path no longer equals "api/v1" and the text is refused.
RavededEndpoint RavededEndpoint::fromHost(std::string_view host) {
  const std::string text = std::string(PublicOrigin::scheme) + "://" + std::string(host) +
                           std::string(PublicOrigin::basePath);
  return RavededEndpoint{CanonicalHTU::pinnedOrigin(text)};
}

std::string RavededEndpoint::host() const {
  std::string text = origin.host;
  if (origin.port) text += ":" + std::to_string(*origin.port);
  return text;
}

std::optional<std::string> RavededEndpoint::url(std::string_view path, const std::vector<URLQueryItem>& query) const {
  if (!isURLPath(path)) return std::nullopt;
  std::string text = origin.rendered() + std::string(path);
  // The first item written gets "?" and later ones "&". A present but empty value still writes
  // "=", which keeps it distinct from an absent one.
  char separator = '?';
  for (const auto& item : query) {
    text.push_back(separator);
    separator = '&';
    appendQueryComponent(text, item.name);
    if (item.value) {
      text.push_back('=');
      appendQueryComponent(text, *item.value);
    }
  }
  return text;
}

}  // namespace CorvaneRaveded
