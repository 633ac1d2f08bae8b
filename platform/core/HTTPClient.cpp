/*
 * Performs HTTP GET requests for the platform layer. THTTPClient::Get checks the URL and copies
 * the client's settings into an http::TransferSettings. It then hands the work to
 * http::PerformGet, which streams the body into the caller's TStream. On the main thread the
 * transfer runs on a worker thread while the main thread keeps serving events; on any other thread
 * it runs in place. Each failed outcome becomes the matching exception, and an answered one
 * becomes an IHTTPResponse holding the status and headers.
 */
#include "platform/HTTPClient.h"

#include <atomic>
#include <exception>
#include <thread>

#include "platform/Exceptions.h"
#include "platform/HTTPTransfer.h"
#include "platform/Thread.h"

namespace platform {

const char16_t* const THTTPClient::DefaultUserAgent = u"Mozilla/5.0 (compatible; THTTPClient/1.0)";

IHTTPResponse::IHTTPResponse(int statusCode, String statusText, TNetHeaders headers)
    : statusCode_(statusCode), statusText_(std::move(statusText)), headers_(std::move(headers)) {}

// Matches names ignoring ASCII case only and returns the first match. When no header matches it
// returns an empty string, so a missing header and an empty value look the same.
String IHTTPResponse::HeaderValue(const String& name) const {
  const auto lower = [](char16_t c) {
    return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c;
  };
  for (const auto& header : headers_) {
    if (header.Name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < name.size(); ++i)
      same = lower(header.Name[i]) == lower(name[i]);
    if (same) return header.Value;
  }
  return {};
}

// Each client owns one cookie store for its whole life; Get passes it to a transfer only while
// AllowCookies is set.
THTTPClient::THTTPClient() : UserAgent(DefaultUserAgent), cookies_(http::NewCookieStore()) {}

THTTPClient::~THTTPClient() = default;

std::shared_ptr<IHTTPResponse> THTTPClient::Get(const String& url, TStream* content,
                                                const TNetHeaders& headers) {
  const std::string urlUtf8 = ToUtf8(url);
  if (!http::IsAbsoluteUrl(http::StripUrl(urlUtf8)))
    throw ENetURIException(Format(u"Invalid URL: \"%s\"", {url}));

  http::TransferSettings settings;
  settings.handleRedirects = HandleRedirects;
  settings.maxRedirects = MaxRedirects;
  // SendTimeout limits the time with no data arriving, while ResponseTimeout limits the whole
  // transfer, redirects included.
  settings.idleTimeoutMs = SendTimeout;
  settings.totalTimeoutMs = ResponseTimeout;
  settings.userAgent = ToUtf8(UserAgent);
  for (const auto& header : headers)
    settings.headers.push_back(ToUtf8(header.Name) + ": " + ToUtf8(header.Value));
  if (AllowCookies) settings.cookies = cookies_;
  // PerformGet polls this flag between steps; only the failed wait below sets it.
  std::atomic<bool> cancel = false;
  settings.cancel = &cancel;

  // The stream is written only by the transfer; an error it raises is raised again here.
  std::exception_ptr streamError;
  // With no stream the body is read and dropped. A short write or a thrown exception returns
  // false, which makes the transfer end as Aborted.
  const http::BodySink sink = [content, &streamError](const char* data, std::size_t size) {
    if (content == nullptr) return true;
    try {
      return content->Write(data, size) == size;
    } catch (...) {
      streamError = std::current_exception();
      return false;
    }
  };

  http::Transfer transfer;
  if (TThread::IsMainThread()) {
    // The transfer runs on a worker while the main thread serves its loop and queue.
    std::atomic<bool> done = false;
    // The worker captures transfer, settings, sink and cancel by reference from this frame, so
    // every path below joins it before leaving.
    std::thread worker([&] {
      transfer = http::PerformGet(urlUtf8, settings, sink);
      done.store(true);
      WakeMainThread();
    });
    try {
      WaitServingEvents([&done] { return done.load(); }, 10);
    } catch (...) {
      cancel.store(true);
      worker.join();
      throw;
    }
    worker.join();
  } else {
    transfer = http::PerformGet(urlUtf8, settings, sink);
  }

  using Outcome = http::Transfer::Outcome;
  switch (transfer.outcome) {
    case Outcome::Answered:
      break;
    case Outcome::InvalidUrl:
      throw ENetURIException(Format(u"Invalid URL: \"%s\"", {url}));
    case Outcome::TooManyRedirects:
      throw ENetHTTPRequestException(
          Format(u"Maximum number of redirections (%d) exceeded", {std::int64_t{MaxRedirects}}));
    case Outcome::Aborted:
      // Cancellation only happens on the rethrowing path above, so here Aborted means the sink
      // refused. Its own exception is raised again when there is one; otherwise the write was
      // short.
      if (streamError) std::rethrow_exception(streamError);
      throw EWriteError(u"Stream write error");
    case Outcome::NetworkError:
      throw ENetHTTPClientException(Format(u"Error %d accessing to %s: %s",
                                           {std::int64_t{transfer.errorCode},
                                            FromUtf8(transfer.url), FromUtf8(transfer.errorText)}));
  }

  // Headers keep the order in which they arrived, and duplicates are kept.
  TNetHeaders answerHeaders;
  for (const auto& [name, value] : transfer.headers)
    answerHeaders.push_back({FromUtf8(name), FromUtf8(value)});
  return std::make_shared<IHTTPResponse>(transfer.statusCode, FromUtf8(transfer.statusText),
                                         std::move(answerHeaders));
}

}  // namespace platform
