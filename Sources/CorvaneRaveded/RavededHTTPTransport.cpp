/*
 * Finds and replaces header fields for requests and responses, and builds the error that stands
 * for a failure below HTTP. Every lookup compares names through headerNameEquals, so letter case
 * does not matter. setHeader adds no second field under a name, while a response can hold several.
 */
#include "CorvaneRaveded/RavededHTTPTransport.hpp"

#include <algorithm>

#include "CorvaneRaveded/LibrarySupport.hpp"

namespace CorvaneRaveded {

namespace {


}  // namespace

// The size test must come first: this form of std::equal reads as many characters from right as
// left has, so a shorter right would be read past its end.
bool headerNameEquals(std::string_view left, std::string_view right) {
  return left.size() == right.size() &&
         std::equal(left.begin(), left.end(), right.begin(),
                    [](char a, char b) { return lowerASCIICharacter(a) == lowerASCIICharacter(b); });
}

void RavededHTTPRequest::setHeader(std::string_view name, std::string value) {
  for (auto& field : headers) {
    if (headerNameEquals(field.name, name)) {
      // The new spelling is taken over too: setting "accept" after "Accept" leaves one field,
      // named "accept", in the old position.
      field.name = std::string(name);
      field.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::string(name), std::move(value)});
}

std::optional<std::string> RavededHTTPRequest::header(std::string_view name) const {
  for (const auto& field : headers) {
    if (headerNameEquals(field.name, name)) return field.value;
  }
  return std::nullopt;
}

bool RavededHTTPRequest::hasHeader(std::string_view name) const { return header(name).has_value(); }

std::vector<std::string> RavededHTTPResponse::headerValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& field : headers) {
    if (headerNameEquals(field.name, name)) values.push_back(field.value);
  }
  return values;
}

// Gives the first field received under the name; headerValues shows whether there were more.
std::optional<std::string> RavededHTTPResponse::header(std::string_view name) const {
  for (const auto& field : headers) {
    if (headerNameEquals(field.name, name)) return field.value;
  }
  return std::nullopt;
}

namespace {

int usualURLErrorCode(RavededTransportError::Case errorCase) {
  using Case = RavededTransportError::Case;
  switch (errorCase) {
    case Case::connectionFailed: return URLErrorCode::cannotConnectToHost;
    case Case::tlsFailed: return URLErrorCode::secureConnectionFailed;
    case Case::timedOut: return URLErrorCode::timedOut;
    case Case::responseTooLarge: return URLErrorCode::dataLengthExceedsMaximum;
    case Case::invalidRequest: return URLErrorCode::badURL;
  }
  return URLErrorCode::unknown;
}

}  // namespace

// A given code wins over the usual one. For example, timedOut with the detail "connect" and no
// code yields -1001 and the text "timedOut: connect".
RavededTransportError::RavededTransportError(Case errorCase, std::string detail, std::optional<int> urlErrorCode)
    : case_(errorCase), detail_(std::move(detail)), urlErrorCode_(urlErrorCode.value_or(usualURLErrorCode(errorCase))) {
  what_ = caseName();
  if (!detail_.empty()) what_ += ": " + detail_;
}

const char* RavededTransportError::caseName() const noexcept {
  switch (case_) {
    case Case::connectionFailed: return "connectionFailed";
    case Case::tlsFailed: return "tlsFailed";
    case Case::timedOut: return "timedOut";
    case Case::responseTooLarge: return "responseTooLarge";
    case Case::invalidRequest: return "invalidRequest";
  }
  return "connectionFailed";
}

}  // namespace CorvaneRaveded
