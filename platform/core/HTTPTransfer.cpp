/*
 * Runs one HTTP or HTTPS GET with libcurl and follows redirects itself. PerformGet trims and
 * encodes the URL, then sets up one easy handle whose header and body callbacks fill a
 * RequestState. It drives that handle through a multi handle in a loop that checks for
 * cancellation and an idle limit between steps. After each response the collected Answer decides
 * whether a Location is resolved and requested next, or the result is returned; every failure
 * becomes a Transfer outcome, not an exception. CookieStore wraps a curl share handle, so
 * transfers given the same store see the same cookies.
 */
#include "platform/HTTPTransfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace platform::http {

namespace {

using Clock = std::chrono::steady_clock;

// NewCookieStore and PerformGet both call this from any thread; call_once makes curl_global_init
// run once, before the first handle is made.
void InitializeCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsUrlBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
}

// Only space, tab, CR and LF are trimmed, at both ends.
std::string TrimHeaderValue(std::string_view value) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && isSpace(value.front())) value.remove_prefix(1);
  while (!value.empty() && isSpace(value.back())) value.remove_suffix(1);
  return std::string(value);
}

// The length of the scheme with its ":" when `url` starts with one ("http:" gives 5), else 0.
// Only the start counts, and only by the syntax of a scheme: a letter, then letters, digits,
// "+", "-" or "."; a ":" further on belongs to a path or query.
std::size_t SchemeLength(std::string_view url) {
  // "http:" gives 5, "a+b.c-d:x" gives 8, while "1http:" and "a b:" give 0.
  if (url.empty() || !IsAsciiAlpha(url.front())) return 0;
  std::size_t i = 1;
  while (i < url.size() && (IsAsciiAlpha(url[i]) || (url[i] >= '0' && url[i] <= '9') ||
                            url[i] == '+' || url[i] == '-' || url[i] == '.'))
    ++i;
  // Scheme characters with no ":" after them, as in "http//x", give 0.
  return i < url.size() && url[i] == ':' ? i + 1 : 0;
}

// Only these six codes count, so 304 and the other 3xx codes are returned as answers.
bool IsRedirectStatus(int code) {
  return code == 300 || code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// One request's answer as its header lines arrive; a new status line (after an interim 1xx
// answer) starts it afresh.
struct Answer {
  int statusCode = 0;
  std::string statusText;
  std::vector<Header> headers;

  // Line endings are stripped first. The blank line that closes a header block is ignored, and a
  // status line drops everything gathered so far.
  void AddHeaderLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) return;
    if (line.substr(0, 5) == "HTTP/") {
      statusCode = 0;
      statusText.clear();
      headers.clear();
      const auto space = line.find(' ');
      if (space == std::string_view::npos) return;
      auto rest = line.substr(space + 1);
      int code = 0;
      std::size_t i = 0;
      // At most three digits are read after the first space. "HTTP/1.1 404 Not Found" gives 404
      // with the text "Not Found"; "HTTP/2 200" gives 200 with an empty text.
      for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
        code = code * 10 + (rest[i] - '0');
      statusCode = code;
      statusText = TrimHeaderValue(rest.substr(i));
      return;
    }
    // A line starting with a blank is joined to the previous header's value with one space. With
    // no previous header it falls through and is parsed as an ordinary line.
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      headers.back().second += ' ' + TrimHeaderValue(line);  // a folded continuation
      return;
    }
    const auto colon = line.find(':');
    // Lines without a colon are dropped. The name is kept untrimmed and the value is trimmed.
    if (colon == std::string_view::npos) return;
    headers.emplace_back(std::string(line.substr(0, colon)),
                         TrimHeaderValue(line.substr(colon + 1)));
  }
};

// Shared by OnHeader and OnBody through libcurl's user pointer. The loop in PerformGet resets the
// per-request fields before each request; sinkRefused, once set, ends the transfer.
struct RequestState {
  const BodySink* sink = nullptr;
  bool handleRedirects = true;
  Answer answer;
  bool decided = false;  // whether the body goes to the sink, settled at its first byte
  bool isRedirect = false;
  bool sinkRefused = false;
  // Time of the latest header or body callback; the idle limit counts from it.
  Clock::time_point lastData;

  // A 3xx response without a Location, or with an empty one, counts as the final answer. So does
  // any response when following is turned off.
  bool AnswerIsRedirect() const {
    if (!handleRedirects || !IsRedirectStatus(answer.statusCode)) return false;
    const std::string* location = FindHeader(answer.headers, "Location");
    return location != nullptr && !location->empty();
  }
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<RequestState*>(user);
  // Returning the full size lets libcurl go on; any other count would abort the request.
  state->lastData = Clock::now();
  state->answer.AddHeaderLine(std::string_view(data, size * count));
  return size * count;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<RequestState*>(user);
  const std::size_t length = size * count;
  state->lastData = Clock::now();
  // By the first body byte every header of this response has arrived, so the choice is made once
  // there. A redirect's body is dropped, which means the sink only ever sees the final body.
  if (!state->decided) {
    state->isRedirect = state->AnswerIsRedirect();
    state->decided = true;
  }
  if (state->isRedirect || length == 0) return length;
  // CURL_WRITEFUNC_ERROR makes libcurl end with a write error; sinkRefused lets PerformGet report
  // Aborted instead of a network error.
  if (!(*state->sink)(data, length)) {
    state->sinkRefused = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// These deleters let unique_ptr free each curl object on every return path of PerformGet and
// ResolveLocation.
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// `location` resolved against `base`; empty when it cannot be.
std::string ResolveLocation(const std::string& base, const std::string& location,
                            std::string& error) {
  // Raw spaces and non-ASCII bytes in a Location are percent-encoded before libcurl parses it.
  const std::string reference = EncodeForRequest(location);
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0);
  if (code == CURLUE_OK && reference.starts_with('#')) {
    // A fragment alone names the same resource, path and query kept (RFC 3986, 5.4.1); libcurl
    // 7.88 would resolve it against the base's folder, which is another resource.
    code = curl_url_set(url.get(), CURLUPART_FRAGMENT, reference.c_str() + 1, 0);
  } else if (code == CURLUE_OK) {
    code = curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), 0);
  }
  char* resolved = nullptr;
  // libcurl allocates the resolved text; it is copied and freed with curl_free below.
  if (code == CURLUE_OK) code = curl_url_get(url.get(), CURLUPART_URL, &resolved, 0);
  if (code != CURLUE_OK) {
    error = curl_url_strerror(code);
    return {};
  }
  std::string result(resolved);
  curl_free(resolved);
  return result;
}

// TimeoutText("No data received for", 5000) gives "No data received for 5000 milliseconds".
std::string TimeoutText(const char* what, int milliseconds) {
  char text[96];
  std::snprintf(text, sizeof text, "%s %d milliseconds", what, milliseconds);
  return text;
}

}  // namespace

// libcurl calls Lock and Unlock around each access to the shared cookies, using this object as
// user data to find the mutexes. Copying is deleted because the share handle is owned here and
// points back at this object. A store must outlive every transfer using it, which the shared_ptr
// in TransferSettings provides.
class CookieStore {
 public:
  CookieStore() : share_(curl_share_init()) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CookieStore::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CookieStore::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
  ~CookieStore() { curl_share_cleanup(share_); }
  CookieStore(const CookieStore&) = delete;
  CookieStore& operator=(const CookieStore&) = delete;

  CURLSH* Share() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CookieStore*>(user)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CookieStore*>(user)->locks_[Index(data)].unlock();
  }
  static std::size_t Index(curl_lock_data data) {
    // Kinds above CURL_LOCK_DATA_LAST share the last mutex, so the array index always stays in
    // range.
    return std::min<std::size_t>(static_cast<std::size_t>(data), CURL_LOCK_DATA_LAST);
  }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> locks_;
};

std::shared_ptr<CookieStore> NewCookieStore() {
  InitializeCurlOnce();
  return std::make_shared<CookieStore>();
}

// The result is a view into the caller's text, so that text must outlive it.
std::string_view StripUrl(std::string_view url) {
  while (!url.empty() && IsUrlBlank(url.front())) url.remove_prefix(1);
  while (!url.empty() && IsUrlBlank(url.back())) url.remove_suffix(1);
  return url;
}

bool IsAbsoluteUrl(std::string_view url) {
  const std::size_t scheme = SchemeLength(url);
  return scheme != 0 && url.substr(scheme, 2) == "//";
}

std::string EncodeForRequest(std::string_view url) {
  // The request is encoded by the text's own structure: a scheme at its start, then an
  // authority after "//" up to the next "/", "?" or "#" (the host is left to the library);
  // whatever follows, or the whole of a relative text, is path, query and fragment.
  std::size_t pathStart = SchemeLength(url);
  if (url.substr(pathStart, 2) == "//") {
    pathStart = url.find_first_of("/?#", pathStart + 2);
    if (pathStart == std::string_view::npos) pathStart = url.size();
  }
  std::string out(url.substr(0, pathStart));
  static const char hex[] = "0123456789ABCDEF";
  for (const char c : url.substr(pathStart)) {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes, space, DEL and every non-ASCII byte become an uppercase %XX, so UTF-8 "é"
    // gives "%C3%A9". "%" itself is kept, so text that is already encoded is not encoded twice.
    if (byte <= 0x20 || byte >= 0x7F) {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

// Returns the first match ignoring ASCII case, as a pointer into `headers` that stays valid only
// while that vector is unchanged.
const std::string* FindHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& header : headers)
    if (EqualsIgnoringCase(header.first, name)) return &header.second;
  return nullptr;
}

Transfer PerformGet(const std::string& urlUtf8, const TransferSettings& settings,
                    const BodySink& sink) {
  InitializeCurlOnce();
  Transfer transfer;
  const std::string_view stripped = StripUrl(urlUtf8);
  // The stripped text is stored before the check, so an InvalidUrl result still reports the URL it
  // refused.
  transfer.url = std::string(stripped);
  if (!IsAbsoluteUrl(stripped)) {
    transfer.outcome = Transfer::Outcome::InvalidUrl;
    return transfer;
  }
  transfer.url = EncodeForRequest(stripped);

  // Fills in the failure and returns a copy of the transfer for the caller to return at once.
  auto networkError = [&transfer](int code, std::string text) {
    transfer.outcome = Transfer::Outcome::NetworkError;
    transfer.errorCode = code;
    transfer.errorText = std::move(text);
    return transfer;
  };

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi)
    return networkError(CURLE_OUT_OF_MEMORY, curl_easy_strerror(CURLE_OUT_OF_MEMORY));

  std::unique_ptr<curl_slist, SlistDeleter> headerList;
  for (const auto& line : settings.headers) {
    // When the list already has a head, curl_slist_append returns that same head. The old owner is
    // released before the reset, so the list is not freed while still in use; a null result leaves
    // the old list owned and freed as usual.
    curl_slist* extended = curl_slist_append(headerList.get(), line.c_str());
    if (extended == nullptr)
      return networkError(CURLE_OUT_OF_MEMORY, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    headerList.release();
    headerList.reset(extended);
  }

  RequestState state;
  state.sink = &sink;
  state.handleRedirects = settings.handleRedirects;
  // libcurl writes error text here for as long as the handle runs. It is cleared before each
  // request, so an empty buffer means libcurl gave no detail.
  char errorBuffer[CURL_ERROR_SIZE];

  CURL* handle = easy.get();
  // Signals would be delivered to whichever thread runs this; time-outs are handled here.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // Redirects are followed below, one request at a time, so that every rule is ours.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // Only http and https may be requested, which also rules out redirects to any other scheme.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &state);
  if (!settings.userAgent.empty())
    curl_easy_setopt(handle, CURLOPT_USERAGENT, settings.userAgent.c_str());
  if (headerList) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList.get());
  if (settings.receiveBufferSize > 0)
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, settings.receiveBufferSize);
  if (settings.cookies) {
    curl_easy_setopt(handle, CURLOPT_SHARE, settings.cookies->Share());
    curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");  // the cookie engine, with no file
  }

  const auto start = Clock::now();
  // One deadline covers the first request and every redirect. With 10000 ms in all and a first
  // request taking 3000 ms, the next request gets a CURLOPT_TIMEOUT_MS of about 7000.
  const auto totalDeadline = start + std::chrono::milliseconds(settings.totalTimeoutMs);
  int redirects = 0;
  for (;;) {
    const auto now = Clock::now();
    // Rounding up means a remainder of 0.4 ms counts as 1 ms, not as already expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(totalDeadline - now).count();
    if (left <= 0)
      return networkError(CURLE_OPERATION_TIMEDOUT,
                          TimeoutText("Operation timed out after", settings.totalTimeoutMs));

    // Each request starts with an empty answer and a fresh idle clock; resetting lastData keeps
    // the previous request's time from counting.
    state.answer = Answer();
    state.decided = false;
    state.isRedirect = false;
    state.lastData = now;
    errorBuffer[0] = '\0';
    curl_easy_setopt(handle, CURLOPT_URL, transfer.url.c_str());
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(left));

    // The same easy handle is added for each request and removed after it, so redirects reuse its
    // options, cookies and error buffer.
    curl_multi_add_handle(multi.get(), handle);
    CURLcode result = CURLE_OK;
    bool idleExpired = false;
    bool cancelled = false;
    for (;;) {
      int running = 0;
      const CURLMcode step = curl_multi_perform(multi.get(), &running);
      if (step != CURLM_OK) {
        // Any multi-handle error is reported as CURLE_OUT_OF_MEMORY.
        result = CURLE_OUT_OF_MEMORY;
        break;
      }
      // With nothing running the request has ended, and its result comes from the DONE message.
      // Without such a message the result stays CURLE_OK.
      if (running == 0) {
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued))
          if (message->msg == CURLMSG_DONE) result = message->data.result;
        break;
      }
      // Cancellation is noticed only between steps, so up to one wait of at most 100 ms may pass
      // first.
      if (settings.cancel != nullptr && settings.cancel->load()) {
        cancelled = true;
        break;
      }
      // With idleTimeoutMs 30000 and the last callback at time t, the request gives up at t + 30 s
      // even if the total deadline is further off.
      const auto idleDeadline = state.lastData + std::chrono::milliseconds(settings.idleTimeoutMs);
      const auto idleLeft =
          std::chrono::ceil<std::chrono::milliseconds>(idleDeadline - Clock::now()).count();
      if (idleLeft <= 0) {
        idleExpired = true;
        break;
      }
      // The library shortens the wait further to its own time-outs.
      const int wait = static_cast<int>(std::min<long long>(idleLeft, 100));
      curl_multi_poll(multi.get(), nullptr, 0, wait, nullptr);
    }
    curl_multi_remove_handle(multi.get(), handle);

    // This is checked first because a refused sink also makes libcurl report a write error, which
    // would otherwise become a network error.
    if (cancelled || state.sinkRefused) {
      transfer.outcome = Transfer::Outcome::Aborted;
      return transfer;
    }
    if (idleExpired)
      return networkError(CURLE_OPERATION_TIMEDOUT,
                          TimeoutText("No data received for", settings.idleTimeoutMs));
    if (result != CURLE_OK)
      return networkError(
          result, errorBuffer[0] != '\0' ? std::string(errorBuffer) : curl_easy_strerror(result));

    if (!state.AnswerIsRedirect()) {
      transfer.outcome = Transfer::Outcome::Answered;
      transfer.statusCode = state.answer.statusCode;
      transfer.statusText = std::move(state.answer.statusText);
      transfer.headers = std::move(state.answer.headers);
      return transfer;
    }
    // With maxRedirects 5, five redirects are followed and a sixth redirect response gives
    // TooManyRedirects; with 0 the first one does.
    if (redirects >= settings.maxRedirects) {
      transfer.outcome = Transfer::Outcome::TooManyRedirects;
      return transfer;
    }
    ++redirects;
    std::string error;
    // AnswerIsRedirect has just found a non-empty Location, so the lookup is not null. Each
    // Location is resolved against the URL just requested, so relative chains resolve step by
    // step.
    std::string next =
        ResolveLocation(transfer.url, *FindHeader(state.answer.headers, "Location"), error);
    if (next.empty()) return networkError(CURLE_URL_MALFORMAT, error);
    transfer.url = std::move(next);
  }
}

}  // namespace platform::http
