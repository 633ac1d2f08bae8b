// One HTTP GET, redirects included, that streams the final answer's body to a sink. Blocking; runs
// on any thread. THTTPClient waits for it on the main thread; the browser extension runs it on
// its own worker to stream a download into a file.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// A cookie store of its own: empty when made, shared by the transfers that are given it (from
// any thread), gone with the last of them.
class CookieStore;
std::shared_ptr<CookieStore> NewCookieStore();

struct TransferSettings {
  // Follow 300, 301, 302, 303, 307 and 308 answers that carry a non-blank Location, with a GET.
  bool handleRedirects = true;
  // Redirects followed in one transfer; one more fails it.
  int maxRedirects = 5;
  // The transfer fails when no data arrives for this long (milliseconds).
  int idleTimeoutMs = 60000;
  // The longest time for the whole transfer, redirects included (milliseconds).
  int totalTimeoutMs = 60000;
  std::string userAgent;
  // Extra request lines, "Name: Value", sent with every request of the transfer.
  std::vector<std::string> headers;
  // Null: no cookies are kept or sent.
  std::shared_ptr<CookieStore> cookies;
  // When set and it turns true, the transfer stops soon after with Outcome::Aborted.
  const std::atomic<bool>* cancel = nullptr;
  // The most the network layer reads at a time, and so the largest piece handed to the sink;
  // 0 keeps the library's default (16 KiB).
  long receiveBufferSize = 0;
};

using Header = std::pair<std::string, std::string>;

struct Transfer {
  enum class Outcome {
    Answered,          // a final answer, whatever its status code
    InvalidUrl,        // not an absolute address; nothing was sent
    NetworkError,      // errorCode / errorText describe it
    TooManyRedirects,  // one more redirect than maxRedirects
    Aborted,           // the sink refused data, or cancel turned true
  };
  Outcome outcome = Outcome::NetworkError;
  // The address last requested (after a redirect, its target).
  std::string url;
  // The final answer: its status line and headers, in the order received.
  int statusCode = 0;
  std::string statusText;
  std::vector<Header> headers;
  // The network layer's code and description, for NetworkError.
  int errorCode = 0;
  std::string errorText;
};

// Receives the body in pieces; false stops the transfer (Outcome::Aborted).
using BodySink = std::function<bool(const char* data, std::size_t size)>;

// Only the final answer's body reaches `sink`, from its first byte; bodies of redirect answers
// do not. On a failure the sink may have received part of the body.
Transfer PerformGet(const std::string& urlUtf8, const TransferSettings& settings,
                    const BodySink& sink);

// `url` without blanks, tabs, CR, LF and FF at either end.
std::string_view StripUrl(std::string_view url);

// True when `url` (already stripped) starts with a scheme followed by ":" and "//".
bool IsAbsoluteUrl(std::string_view url);

// `url`, absolute or relative, with the bytes that may not stand in a request line as they are
// (blanks, controls, non-ASCII) percent-encoded in its path, query and fragment; a scheme at its
// start and the authority after "//" stay as they are.
std::string EncodeForRequest(std::string_view url);

// The first header of `headers` named `name` (without regard to case), or null.
const std::string* FindHeader(const std::vector<Header>& headers, std::string_view name);

}  // namespace platform::http
