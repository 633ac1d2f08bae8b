// The HTTP client: a synchronous GET into a stream, with settings of its own.
#pragma once

#include <memory>
#include <vector>

#include "platform/Classes.h"
#include "platform/String.h"

namespace platform {

namespace http {
class CookieStore;
}

struct TNameValuePair {
  String Name;
  String Value;
};
using TNetHeaders = std::vector<TNameValuePair>;

// The final answer of a request.
class IHTTPResponse {
 public:
  IHTTPResponse(int statusCode, String statusText, TNetHeaders headers);

  int StatusCode() const { return statusCode_; }
  const String& StatusText() const { return statusText_; }
  // In the order received; names as the server wrote them.
  const TNetHeaders& Headers() const { return headers_; }
  // The first header named `name` (without regard to case), or an empty text.
  String HeaderValue(const String& name) const;

 private:
  int statusCode_;
  String statusText_;
  TNetHeaders headers_;
};

class THTTPClient {
 public:
  THTTPClient();
  ~THTTPClient();
  THTTPClient(const THTTPClient&) = delete;
  THTTPClient& operator=(const THTTPClient&) = delete;

  // Follow 300, 301, 302, 303, 307 and 308 answers that carry a non-blank Location, with a GET.
  bool HandleRedirects = true;
  // Redirects followed in one request; one more fails it.
  int MaxRedirects = 5;
  // Milliseconds without any data after which a request fails.
  int SendTimeout = 60000;
  // Milliseconds for a whole request, redirects included.
  int ResponseTimeout = 60000;
  // Milliseconds. Kept for callers that set it; not applied here: the wait for data above
  // already bounds connecting.
  int ConnectionTimeout = 60000;
  // Keep the cookies that servers set, in a store of this client's own.
  bool AllowCookies = true;
  String UserAgent;

  // One GET of `url` (blanks, tabs, CR, LF and FF around it are dropped), following redirects.
  // Returns when the transfer has ended, with the final answer's body written to `content`
  // (when not null), whatever the answer's status code. On the main thread it waits serving
  // the event loop, so queued calls run meanwhile. Raises ENetURIException "Invalid URL: "%s""
  // when `url` is not absolute (nothing is sent), ENetHTTPClientException "Error %d accessing
  // to %s: %s" for a network failure or time-out, ENetHTTPRequestException "Maximum number of
  // redirections (%d) exceeded".
  std::shared_ptr<IHTTPResponse> Get(const String& url, TStream* content,
                                     const TNetHeaders& headers = {});

  static const char16_t* const DefaultUserAgent;

 private:
  std::shared_ptr<http::CookieStore> cookies_;
};

}  // namespace platform
