#include "CorvaneRaveded/CurlTransport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace CorvaneRaveded {

namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw RavededTransportError(RavededTransportError::Case::connectionFailed, "libcurl did not initialise");
    }
  });
}

// The stop of the exchanges made with the running system's options: replaced by a fresh one when
// the exchanges made so far are abandoned (a sign-out), stopped for good by the quit.
struct ProcessExchanges {
  std::mutex mutex;
  std::stop_source current;
  bool ended = false;
};

ProcessExchanges& processExchanges() {
  static ProcessExchanges exchanges;
  return exchanges;
}

struct Exchange {
  std::size_t maxBody = 0;
  std::stop_token stop;
  bool bodyTooLarge = false;
  RavededHTTPResponse response;
};

std::string trimOWS(std::string_view text) {
  auto isOWS = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isOWS(text[begin])) ++begin;
  while (end > begin && isOWS(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

extern "C" std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* context) {
  auto* exchange = static_cast<Exchange*>(context);
  const std::size_t length = size * count;
  if (exchange->response.body.size() + length > exchange->maxBody) {
    exchange->bodyTooLarge = true;
    return 0;  // makes libcurl stop with a write error
  }
  exchange->response.body.insert(exchange->response.body.end(), data, data + length);
  return length;
}

extern "C" std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* context) {
  auto* exchange = static_cast<Exchange*>(context);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (an interim 1xx answer came first): only the final answer's fields count.
    exchange->response.headers.clear();
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return length;
  exchange->response.headers.push_back(
      {std::string(line.substr(0, colon)), trimOWS(line.substr(colon + 1))});
  return length;
}

// libcurl calls it often while data moves and about once a second while it waits for an answer.
extern "C" int checkStop(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* exchange = static_cast<const Exchange*>(context);
  return exchange->stop.stop_requested() ? 1 : 0;  // non-zero: CURLE_ABORTED_BY_CALLBACK
}

bool appendHeader(HeaderList& list, const std::string& line) {
  curl_slist* extended = curl_slist_append(list.get(), line.c_str());
  if (extended == nullptr) return false;
  list.release();
  list.reset(extended);
  return true;
}

// The failures of the TLS handshake and of the certificates on either side.
bool tlsFailure(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED: return true;
    default: return false;
  }
}

// The URL loading system's code for each libcurl failure (docs/platform.md lists the table).
int urlErrorCode(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return URLErrorCode::timedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return URLErrorCode::cannotFindHost;
    case CURLE_COULDNT_CONNECT: return URLErrorCode::cannotConnectToHost;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return URLErrorCode::networkConnectionLost;
    case CURLE_PEER_FAILED_VERIFICATION: return URLErrorCode::serverCertificateUntrusted;
    case CURLE_SSL_CERTPROBLEM: return URLErrorCode::clientCertificateRejected;
    case CURLE_URL_MALFORMAT: return URLErrorCode::badURL;
    case CURLE_UNSUPPORTED_PROTOCOL: return URLErrorCode::unsupportedURL;
    case CURLE_TOO_MANY_REDIRECTS: return URLErrorCode::httpTooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return URLErrorCode::badServerResponse;
    case CURLE_BAD_CONTENT_ENCODING: return URLErrorCode::cannotDecodeContentData;
    case CURLE_FILESIZE_EXCEEDED: return URLErrorCode::dataLengthExceedsMaximum;
    case CURLE_ABORTED_BY_CALLBACK: return URLErrorCode::cancelled;
    default: return tlsFailure(code) ? URLErrorCode::secureConnectionFailed : URLErrorCode::unknown;
  }
}

RavededTransportError failure(CURLcode code, bool bodyTooLarge) {
  using Case = RavededTransportError::Case;
  const std::string detail = curl_easy_strerror(code);
  if (bodyTooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    return {Case::responseTooLarge, detail, URLErrorCode::dataLengthExceedsMaximum};
  }
  const int urlCode = urlErrorCode(code);
  if (tlsFailure(code)) return {Case::tlsFailed, detail, urlCode};
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return {Case::timedOut, detail, urlCode};
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {Case::invalidRequest, detail, urlCode};
    default: return {Case::connectionFailed, detail, urlCode};
  }
}

}  // namespace

CurlTransport::CurlTransport() : CurlTransport(optionsFromEnvironment()) {}

CurlTransport::Options CurlTransport::optionsFromEnvironment() {
  Options options;
  // An empty value counts as unset, as it does for OpenSSL. A file that is named but cannot be
  // read fails every exchange (tlsFailed); nothing falls back to the system's anchors.
  const char* certificateFile = std::getenv("SSL_CERT_FILE");
  if (certificateFile != nullptr && *certificateFile != '\0') options.caFile = certificateFile;
  ProcessExchanges& exchanges = processExchanges();
  std::lock_guard lock(exchanges.mutex);
  options.stop = exchanges.current.get_token();
  return options;
}

void CurlTransport::abandonProcessExchanges() {
  ProcessExchanges& exchanges = processExchanges();
  std::lock_guard lock(exchanges.mutex);
  exchanges.ended = true;
  exchanges.current.request_stop();
}

void CurlTransport::abandonExchangesSoFar() {
  ProcessExchanges& exchanges = processExchanges();
  std::lock_guard lock(exchanges.mutex);
  exchanges.current.request_stop();
  if (!exchanges.ended) exchanges.current = std::stop_source();
}

// Idle easy handles, most recently used last. A handle is used by one send at a time: libcurl lets a
// handle and its connections be used by one thread only.
struct CurlTransport::KeptHandles {
  std::mutex mutex;
  std::vector<EasyHandle> idle;

  EasyHandle take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        EasyHandle handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    return EasyHandle(curl_easy_init());
  }

  // Cleared of this send's options first, its connection left open: nothing of the ended send (its
  // callbacks' data, its header list) stays reachable from a kept handle.
  void giveBack(EasyHandle handle) {
    curl_easy_reset(handle.get());
    std::lock_guard lock(mutex);
    if (idle.size() < keptHandles) idle.push_back(std::move(handle));
  }
};

CurlTransport::CurlTransport(Options options) : options_(std::move(options)), kept_(std::make_unique<KeptHandles>()) {
  initialiseCurlOnce();
}

CurlTransport::~CurlTransport() = default;

RavededHTTPResponse CurlTransport::send(const RavededHTTPRequest& request) {
  using Case = RavededTransportError::Case;
  if (options_.stop.stop_requested()) {
    throw RavededTransportError(Case::connectionFailed, "cancelled", URLErrorCode::cancelled);
  }
  EasyHandle easy = kept_->take();
  if (!easy) throw RavededTransportError(Case::connectionFailed, "no libcurl handle");
  CURL* handle = easy.get();
  // Back to the kept ones however the send ends; a send stopped by the quit leaves its connection
  // closed, as libcurl closes the connection of every transfer it aborts.
  struct Return {
    KeptHandles& kept;
    EasyHandle& easy;
    ~Return() { kept.giveBack(std::move(easy)); }
  } giveBack{*kept_, easy};

  Exchange exchange;
  exchange.maxBody = options_.maxResponseBodyBytes;
  exchange.stop = options_.stop;

  HeaderList headers;
  bool listOK = true;
  for (const auto& field : request.headers) {
    if (field.name.empty() || field.name.find_first_of(":\r\n") != std::string::npos ||
        field.value.find_first_of("\r\n") != std::string::npos) {
      throw RavededTransportError(Case::invalidRequest, "header field not sendable");
    }
    listOK = listOK && appendHeader(headers, field.name + ": " + field.value);
  }
  // libcurl would add fields of its own; the relay sees exactly the builder's fields.
  if (!request.hasHeader("Accept")) listOK = listOK && appendHeader(headers, "Accept:");
  if (!request.hasHeader("Content-Type")) listOK = listOK && appendHeader(headers, "Content-Type:");
  listOK = listOK && appendHeader(headers, "Expect:");
  if (!listOK) throw RavededTransportError(Case::connectionFailed, "out of memory");

  const auto requestTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout);
  const auto timeout = std::min(options_.timeout, requestTimeout.count() > 0 ? requestTimeout : options_.timeout);

  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 0L);
  curl_easy_setopt(handle, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.maxResponseBodyBytes));
  if (options_.caFile) curl_easy_setopt(handle, CURLOPT_CAINFO, options_.caFile->c_str());
  curl_blob caBlob{};
  if (options_.caPEM) {
    caBlob.data = const_cast<char*>(options_.caPEM->data());
    caBlob.len = options_.caPEM->size();
    caBlob.flags = CURL_BLOB_COPY;
    curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &caBlob);
  }
  if (!options_.useEnvironmentProxy) curl_easy_setopt(handle, CURLOPT_PROXY, "");
  // One connection per handle: a request sent over a new one leaves no second one behind it.
  curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, 1L);
  const bool repeatable = (request.method == "GET" || request.method == "HEAD") && !request.body;
  if (!repeatable) curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);

  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else {
    const Bytes empty;
    const Bytes& body = request.body ? *request.body : empty;
    if (request.body || request.method == "POST" || request.method == "PUT") {
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
    }
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
  if (options_.stop.stop_possible()) {
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, checkStop);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) throw failure(code, exchange.bodyTooLarge);

  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  exchange.response.status = static_cast<int>(status);
  return std::move(exchange.response);
}

}  // namespace CorvaneRaveded
