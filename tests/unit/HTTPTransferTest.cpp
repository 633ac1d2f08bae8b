// The transfer under THTTPClient: address rules, redirects, time-outs, cookies and what reaches
// the body sink, against a loopback server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/HTTPTransfer.h"
#include "support/LoopbackHttpServer.h"

namespace {

using namespace std::chrono_literals;
using platform::http::PerformGet;
using platform::http::Transfer;
using platform::http::TransferSettings;
using testsupport::Body;
using testsupport::HttpAnswer;
using testsupport::LoopbackHttpServer;
using Outcome = Transfer::Outcome;

// Transfer::errorCode carries the transfer library's own result number, so the failure tests
// compare it against these values.
constexpr int kCouldNotConnect = 7;  // CURLE_COULDNT_CONNECT
constexpr int kUnsupported = 1;      // CURLE_UNSUPPORTED_PROTOCOL
constexpr int kPartialBody = 18;     // CURLE_PARTIAL_FILE
constexpr int kTimedOut = 28;        // CURLE_OPERATION_TIMEDOUT

// Gathers what PerformGet delivered: the Transfer it returns and every body chunk, in arrival
// order.
struct Fetched {
  Transfer transfer;
  std::string body;
  int sinkCalls = 0;
};

// The sink appends each chunk and returns true so the transfer goes on; a false return aborts it,
// as SinkOrCancelStopsTheTransfer shows. The lambda captures fetched by reference and is only
// called during PerformGet, before fetched is returned.
Fetched Fetch(const std::string& url, const TransferSettings& settings = {}) {
  Fetched fetched;
  fetched.transfer = PerformGet(url, settings, [&fetched](const char* data, std::size_t size) {
    fetched.body.append(data, size);
    ++fetched.sinkCalls;
    return true;
  });
  return fetched;
}

TEST(UrlRulesTest, StripsOnlyBlanksTabsLineBreaksAndFormFeedsAtBothEnds) {
  struct Case {
    std::string_view url;
    std::string_view stripped;
    bool absolute;
  };
  const Case cases[] = {
      {"http://h/x", "http://h/x", true},
      {" \t\r\n\fhttp://h/a b \t\r\n\f", "http://h/a b", true},
      {"\vhttp://h/x", "\vhttp://h/x", false},  // a vertical tab is not stripped
      {"HTTPS://H", "HTTPS://H", true},
      {"a+b-c.d://h", "a+b-c.d://h", true},
      {"", "", false},
      {" \t ", "", false},
      {"report.pdf", "report.pdf", false},
      {"example.com/report.pdf", "example.com/report.pdf", false},
      {"//example.com/x", "//example.com/x", false},
      {"http:/example.com/x", "http:/example.com/x", false},
      {"http:example.com", "http:example.com", false},
      {"mailto:a@b.c", "mailto:a@b.c", false},
      {"1http://h", "1http://h", false},
      {"ht tp://h", "ht tp://h", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url));
    EXPECT_EQ(platform::http::StripUrl(c.url), c.stripped);
    // Absoluteness is judged on the stripped text, in the same order a request uses.
    EXPECT_EQ(platform::http::IsAbsoluteUrl(platform::http::StripUrl(c.url)), c.absolute);
  }
}

TEST(UrlRulesTest, EncodesByTheTextsOwnStructure) {
  struct Case {
    std::string_view url;
    std::string_view encoded;
  };
  const Case cases[] = {
      {"http://h/a b?c d#e f", "http://h/a%20b?c%20d#e%20f"},
      // Scheme and authority stay as they are: the host is the library's business.
      {"a+b-c.d://u s@h\xC3\xA9:1/\xC3\xA9", "a+b-c.d://u s@h\xC3\xA9:1/%C3%A9"},
      {"//h/://\xC3\xA9", "//h/://%C3%A9"},
      {"//h/://a b", "//h/://a%20b"},
      {"//h b?q r#s t", "//h b?q%20r#s%20t"},
      // Without a scheme at the start, a later "://" is part of the path.
      {"a b/c://d e", "a%20b/c://d%20e"},
      {"1a://h/x y", "1a://h/x%20y"},
      {"a\tb.pdf", "a%09b.pdf"},
      {"/a\tb.pdf", "/a%09b.pdf"},
      {"?q=a b", "?q=a%20b"},
      {"#x y", "#x%20y"},
      // A scheme with no "//" after it: the rest is a path.
      {"http:a b", "http:a%20b"},
      {"\x01\x1F\x7F%41~", "%01%1F%7F%41~"},  // escapes already there stay
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url));
    EXPECT_EQ(platform::http::EncodeForRequest(c.url), c.encoded);
  }
}

// None of these is absolute after stripping, so each ends with InvalidUrl. The running server's
// empty request list shows nothing was sent.
TEST(UrlRulesTest, InvalidAddressSendsNothing) {
  LoopbackHttpServer server;
  for (const std::string url : {"", "   ", "127.0.0.1/x", "//127.0.0.1/x"}) {
    const Fetched fetched = Fetch(url);
    EXPECT_EQ(fetched.transfer.outcome, Outcome::InvalidUrl) << url;
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(PerformGetTest, FinalAnswerReachesTheSinkWhateverItsStatus) {
  LoopbackHttpServer server;
  // Two hundred thousand bytes of a repeating pattern that includes zero bytes, so the body must
  // be carried by length rather than as text ending at a zero byte.
  std::string binary(200000, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 % 256);
  HttpAnswer untilClose = Body("read to the end");
  untilClose.closeDelimited = true;
  // These are redirect statuses the transfer must not follow: a blank Location, no Location, 304
  // and 305. Each answer's own status and body are delivered as the final answer.
  HttpAnswer blankLocation = HttpAnswer::Redirect(302, "  ");
  blankLocation.body = "stays";
  HttpAnswer noLocation = Body("no location", 301);
  HttpAnswer notModified = HttpAnswer::Redirect(304, "/elsewhere");
  notModified.body.clear();
  HttpAnswer useProxy = HttpAnswer::Redirect(305, "/elsewhere");
  useProxy.body = "not followed";

  struct Case {
    std::string target;
    HttpAnswer answer;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/plain.txt", Body("hello"), 200, "hello"},
      {"/binary.bin", Body(binary), 200, binary},
      {"/missing.html", Body("<html>not here</html>", 404), 404, "<html>not here</html>"},
      {"/error", Body("oops", 500), 500, "oops"},
      {"/empty", Body(""), 200, ""},
      {"/until-close", untilClose, 200, "read to the end"},
      {"/blank-location", blankLocation, 302, "stays"},
      {"/no-location", noLocation, 301, "no location"},
      {"/not-modified", notModified, 304, ""},
      {"/use-proxy", useProxy, 305, "not followed"},
  };
  for (const Case& c : cases) server.Route(c.target, c.answer);
  // Any request for /elsewhere would mean a 304 or 305 was followed; the last loop checks that
  // none arrived.
  server.Route("/elsewhere", Body("wrong"));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Fetched fetched = Fetch(server.Url(c.target));
    EXPECT_EQ(fetched.transfer.outcome, Outcome::Answered);
    EXPECT_EQ(fetched.transfer.statusCode, c.status);
    // The size is compared on its own and the bodies with a plain ==, so a mismatch in the binary
    // case is reported without printing 200000 bytes.
    EXPECT_EQ(fetched.body.size(), c.body.size());
    EXPECT_TRUE(fetched.body == c.body);
    // No redirect was followed, so the reported address is the one requested.
    EXPECT_EQ(fetched.transfer.url, server.Url(c.target));
  }
  for (const auto& request : server.Requests()) EXPECT_NE(request.target, "/elsewhere");
}

TEST(PerformGetTest, AnswerCarriesStatusLineAndHeaders) {
  LoopbackHttpServer server;
  HttpAnswer answer = Body("x", 203);
  answer.reason = "Non-Authoritative Information";
  // Header lookup ignores the case of the name, drops blanks around the value and returns the
  // first of repeated names, so "X-First" gives "one", not "two".
  answer.headers = {{"X-First", " one "}, {"Content-Type", "text/plain"}, {"X-First", "two"}};
  server.Route("/h", answer);

  const Transfer transfer = Fetch(server.Url("/h")).transfer;
  EXPECT_EQ(transfer.statusCode, 203);
  EXPECT_EQ(transfer.statusText, "Non-Authoritative Information");
  // ASSERT stops the test before the next line dereferences a null result.
  ASSERT_NE(platform::http::FindHeader(transfer.headers, "content-type"), nullptr);
  EXPECT_EQ(*platform::http::FindHeader(transfer.headers, "CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(*platform::http::FindHeader(transfer.headers, "x-first"), "one");
  EXPECT_EQ(platform::http::FindHeader(transfer.headers, "X-Absent"), nullptr);
}

// Every redirect status, 307 and 308 included, leads to a GET of the Location. The redirect
// answers' own bodies never reach the sink, so only "final body" is seen.
TEST(PerformGetTest, FollowsEachRedirectStatusWithGetAndDeliversOnlyTheFinalBody) {
  LoopbackHttpServer server;
  server.Route("/final", Body("final body"));
  for (const int status : {300, 301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    const std::string from = "/from" + std::to_string(status);
    server.Route(from, HttpAnswer::Redirect(status, "/final"));
    const Fetched fetched = Fetch(server.Url(from));
    EXPECT_EQ(fetched.transfer.outcome, Outcome::Answered);
    EXPECT_EQ(fetched.transfer.statusCode, 200);
    EXPECT_EQ(fetched.body, "final body");
    EXPECT_EQ(fetched.transfer.url, server.Url("/final"));
  }
  for (const auto& request : server.Requests()) EXPECT_EQ(request.method, "GET");
}

// Each Location resolves against the address that answered. "/a/b/start" with "next?x=1" gives
// "/a/b/next?x=1", then "../up" gives "/a/up", then "/root" replaces the path, and a full address
// moves to the other server. This server therefore sees exactly four requests, the last for
// "/root".
TEST(PerformGetTest, ResolvesRelativeAndAbsoluteLocations) {
  LoopbackHttpServer server;
  LoopbackHttpServer other;
  server.Route("/a/b/start", HttpAnswer::Redirect(302, "next?x=1"));
  server.Route("/a/b/next?x=1", HttpAnswer::Redirect(302, "../up"));
  server.Route("/a/up", HttpAnswer::Redirect(302, "/root"));
  server.Route("/root", HttpAnswer::Redirect(302, other.Url("/elsewhere")));
  other.Route("/elsewhere", Body("arrived"));

  const Fetched fetched = Fetch(server.Url("/a/b/start"));
  EXPECT_EQ(fetched.body, "arrived");
  EXPECT_EQ(fetched.transfer.url, other.Url("/elsewhere"));
  ASSERT_EQ(server.Requests().size(), 4u);
  EXPECT_EQ(server.Requests()[3].target, "/root");
}

TEST(PerformGetTest, EachLocationIsRequestedByItsOwnStructure) {
  LoopbackHttpServer server;
  // Host and port of the loopback server, for Locations that start with "//".
  const std::string host = "127.0.0.1:" + std::to_string(server.Port());
  struct Case {
    std::string location;
    std::string target;  // what the server receives next
  };
  const Case cases[] = {
      {"//" + host + "/://\xC3\xA9", "/://%C3%A9"},
      {"//" + host + "/://a b", "/://a%20b"},
      {"//" + host + "?q r#f", "/?q%20r"},
      {"a\tb.pdf", "/a/b/a%09b.pdf"},
      {"/a\tb.pdf", "/a%09b.pdf"},
      {"caf\xC3\xA9 1.pdf", "/a/b/caf%C3%A9%201.pdf"},
      // A fragment alone is the same resource, query included; the fragment is not sent.
      {"#x", "/a/b/start?s=1"},
      {"#", "/a/b/start?s=1"},
      {"?q=1", "/a/b/start?q=1"},
      {"?q=a b", "/a/b/start?q=a%20b"},
      {"../up", "/a/up"},
      {"./x://y", "/a/b/x://y"},
      {server.Url("/caf\xC3\xA9/\xE2\x82\xAC r.pdf"), "/caf%C3%A9/%E2%82%AC%20r.pdf"},
      {"HTTP://" + host + "/x y", "/x%20y"},
  };
  // One redirect is allowed: the second request shows where the Location led, also when it
  // leads back to the redirect itself.
  TransferSettings settings;
  // With one redirect allowed, a Location that resolves back to the start, such as "#x", makes the
  // second request the start again. Its answer is another redirect past the limit, so the outcome
  // need not be Answered. The check only rules out NetworkError and reads the second request's
  // target.
  settings.maxRedirects = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    server.Route("/a/b/start?s=1", HttpAnswer::Redirect(302, c.location));
    const auto before = server.Requests().size();
    const Fetched fetched = Fetch(server.Url("/a/b/start?s=1"), settings);
    EXPECT_NE(fetched.transfer.outcome, Outcome::NetworkError) << fetched.transfer.errorText;
    const auto requests = server.Requests();
    EXPECT_EQ(requests.size(), before + 2);
    // The last target is only compared when exactly two requests arrived, so a missing or extra
    // request is never matched against an unrelated one.
    if (requests.size() == before + 2) {
      EXPECT_EQ(requests.back().target, c.target);
    }
  }

  // A Location the transfer may not follow still fails, having sent nothing more.
  server.Route("/a/b/start?s=1", HttpAnswer::Redirect(302, "file:///etc/passwd"));
  const auto before = server.Requests().size();
  const Transfer refused = Fetch(server.Url("/a/b/start?s=1")).transfer;
  EXPECT_EQ(refused.outcome, Outcome::NetworkError);
  EXPECT_EQ(refused.errorCode, kUnsupported);
  EXPECT_EQ(refused.errorText, "Protocol \"file\" not supported or disabled in libcurl");
  EXPECT_EQ(refused.url, "file:///etc/passwd");
  EXPECT_EQ(server.Requests().size(), before + 1);
}

TEST(PerformGetTest, RedirectLimit) {
  LoopbackHttpServer server;
  // /hop0 -> /hop1 -> ... -> /hop6 -> /hop7 (the body).
  for (int i = 0; i < 7; ++i)
    server.Route("/hop" + std::to_string(i),
                 HttpAnswer::Redirect(302, "/hop" + std::to_string(i + 1)));
  server.Route("/hop7", Body("end"));

  struct Case {
    int maxRedirects;
    int firstHop;  // redirects ahead: 7 - firstHop
    Outcome outcome;
    std::string body;
  };
  // A limit of 0 still allows a direct answer: from hop 7 one request yields the body, while from
  // hop 6 its one redirect is already too many.
  const Case cases[] = {
      {5, 2, Outcome::Answered, "end"},       // five redirects
      {5, 1, Outcome::TooManyRedirects, ""},  // a sixth
      {0, 6, Outcome::TooManyRedirects, ""},  // none allowed
      {0, 7, Outcome::Answered, "end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxRedirects << " from hop " << c.firstHop);
    TransferSettings settings;
    settings.maxRedirects = c.maxRedirects;
    const auto before = server.Requests().size();
    const Fetched fetched = Fetch(server.Url("/hop" + std::to_string(c.firstHop)), settings);
    EXPECT_EQ(fetched.transfer.outcome, c.outcome);
    EXPECT_EQ(fetched.body, c.body);
    // Past the limit the next address is not requested.
    const auto requested = server.Requests().size() - before;
    // Requests made are one more than the redirects followed, capped by the limit. With a limit of
    // 5 from hop 1, six redirects lie ahead, so hop1 to hop6 are requested: min(6, 5) + 1 = 6.
    // Hop6's redirect would be the sixth, so hop7 never is, the outcome is TooManyRedirects and
    // the body stays empty because redirect bodies are not delivered.
    EXPECT_EQ(requested, static_cast<std::size_t>(std::min(7 - c.firstHop, c.maxRedirects) + 1));
  }
}

// With redirect handling off, the 301 is delivered like any answer, with the body
// HttpAnswer::Redirect sends, and its Location is never requested.
TEST(PerformGetTest, WithoutRedirectHandlingTheRedirectIsTheAnswer) {
  LoopbackHttpServer server;
  server.Route("/moved", HttpAnswer::Redirect(301, "/final"));
  TransferSettings settings;
  settings.handleRedirects = false;
  const Fetched fetched = Fetch(server.Url("/moved"), settings);
  EXPECT_EQ(fetched.transfer.outcome, Outcome::Answered);
  EXPECT_EQ(fetched.transfer.statusCode, 301);
  EXPECT_EQ(fetched.body, "redirect body");
  EXPECT_EQ(server.Requests().size(), 1u);
}

// Surrounding whitespace is stripped before the request. The target keeps existing escapes and the
// query, drops the fragment and encodes blanks and non-ASCII bytes, and an empty path becomes "/".
TEST(PerformGetTest, RequestsTheAddressAsGivenAfterStripping) {
  LoopbackHttpServer server;
  struct Case {
    std::string link;  // after the origin
    std::string target;
  };
  const Case cases[] = {
      {"/docs/report.pdf", "/docs/report.pdf"},
      {"/get.php?id=7", "/get.php?id=7"},
      {"/dl?file=docs/a.pdf", "/dl?file=docs/a.pdf"},
      {"/docs/a%20b.pdf#page=2", "/docs/a%20b.pdf"},  // escapes kept, no fragment sent
      {"", "/"},
      {"/a b.pdf", "/a%20b.pdf"},
      {"/caf\xC3\xA9.pdf", "/caf%C3%A9.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const auto before = server.Requests().size();
    Fetch(" \t\n" + server.Url(c.link) + "\r\n\f ");
    ASSERT_EQ(server.Requests().size(), before + 1);
    EXPECT_EQ(server.Requests().back().target, c.target);
  }
}

// The agent and the extra header, given as "Name: value", go on both the first request and the
// redirected one. Without a cookie store, no Cookie header is sent.
TEST(PerformGetTest, SendsUserAgentAndExtraHeadersOnEveryRequest) {
  LoopbackHttpServer server;
  server.Route("/start", HttpAnswer::Redirect(302, "/end"));
  server.Route("/end", Body("x"));
  TransferSettings settings;
  settings.userAgent = "Agent/1.0";
  settings.headers = {"X-Token: abc"};
  Fetch(server.Url("/start"), settings);
  ASSERT_EQ(server.Requests().size(), 2u);
  for (const auto& request : server.Requests()) {
    EXPECT_EQ(request.Header("User-Agent"), "Agent/1.0");
    EXPECT_EQ(request.Header("X-Token"), "abc");
    EXPECT_FALSE(request.Header("Cookie"));
  }
}

// Request indices count every request this server has seen: 0 is /login, 1 is /check after the
// redirect, 2 and 3 are the lone /check fetches, 4 is /login and 5 its redirect.
TEST(PerformGetTest, CookiesLiveInTheStoreTheyAreGiven) {
  LoopbackHttpServer server;
  HttpAnswer setter = HttpAnswer::Redirect(302, "/check");
  setter.headers.emplace_back("Set-Cookie", "session=s1; Path=/");
  server.Route("/login", setter);
  server.Route("/check", Body("ok"));
  auto cookieOf = [&server](std::size_t index) {
    return server.Requests().at(index).Header("Cookie");
  };

  TransferSettings withStore;
  withStore.cookies = platform::http::NewCookieStore();
  Fetch(server.Url("/login"), withStore);
  EXPECT_EQ(cookieOf(1), "session=s1") << "sent to the redirect target";
  Fetch(server.Url("/check"), withStore);
  EXPECT_EQ(cookieOf(2), "session=s1") << "kept for the next transfer with the same store";

  TransferSettings otherStore;
  otherStore.cookies = platform::http::NewCookieStore();
  Fetch(server.Url("/check"), otherStore);
  EXPECT_FALSE(cookieOf(3)) << "another store starts empty";

  // Without a store, even the cookie set by the /login answer is not sent to its own redirect
  // target, request 5.
  Fetch(server.Url("/login"), TransferSettings{});
  EXPECT_FALSE(cookieOf(5)) << "no store, no cookies even within one transfer";
}

// The reported address is the last one the transfer tried, not the one it started with. A redirect
// to a refused port reports the refused address, and a file: Location reports that Location.
TEST(PerformGetTest, NetworkFailuresNameTheAddressLastRequested) {
  LoopbackHttpServer server;
  // RefusingPort gives a port on which connecting fails, which yields the could-not-connect code.
  LoopbackHttpServer::RefusingPort refusing;
  const std::string refused = "http://127.0.0.1:" + std::to_string(refusing.Port()) + "/x.pdf";
  HttpAnswer dropped = Body(std::string(1000, 'a'));
  // The body is announced as 1000 bytes but the connection drops after 10, hence the partial-body
  // code.
  dropped.dropAfter = 10;
  server.Route("/dropped", dropped);
  server.Route("/to-refused", HttpAnswer::Redirect(302, refused));
  server.Route("/to-file", HttpAnswer::Redirect(302, "file:///etc/passwd"));

  struct Case {
    std::string url;
    int errorCode;
    std::string lastAddress;
  };
  const Case cases[] = {
      {refused, kCouldNotConnect, refused},
      {server.Url("/to-refused"), kCouldNotConnect, refused},
      {server.Url("/dropped"), kPartialBody, server.Url("/dropped")},
      {"ftp://127.0.0.1:" + std::to_string(server.Port()) + "/x", kUnsupported,
       "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/x"},
      {server.Url("/to-file"), kUnsupported, "file:///etc/passwd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Transfer transfer = Fetch(c.url).transfer;
    EXPECT_EQ(transfer.outcome, Outcome::NetworkError);
    EXPECT_EQ(transfer.errorCode, c.errorCode);
    EXPECT_EQ(transfer.url, c.lastAddress);
    EXPECT_FALSE(transfer.errorText.empty());
  }
}

// idleTimeoutMs bounds a wait with no data arriving; totalTimeoutMs bounds the whole transfer,
// redirects included. The trickle sends 40 bytes at 50ms each, about 2s. With a 1000ms idle and
// 600ms total limit it fails near 600ms although no gap exceeds 50ms, while a 300ms idle limit
// alone lets it finish. The two 300ms hops together take 600ms, past the 500ms total, though
// either alone fits.
TEST(PerformGetTest, TimeOuts) {
  LoopbackHttpServer server;
  HttpAnswer silent;
  silent.holdUntil = "never";
  server.Route("/silent", silent);
  HttpAnswer stallsMidBody = Body("0123456789");
  stallsMidBody.stallAfter = 4;
  server.Route("/stalls", stallsMidBody);
  HttpAnswer slowTrickle = Body(std::string(40, 't'));
  slowTrickle.trickle = 50ms;
  server.Route("/trickle", slowTrickle);
  HttpAnswer slowHop = HttpAnswer::Redirect(302, "/slow-end");
  slowHop.delay = 300ms;
  server.Route("/slow-start", slowHop);
  HttpAnswer slowEnd = Body("late");
  slowEnd.delay = 300ms;
  server.Route("/slow-end", slowEnd);

  struct Case {
    std::string target;
    int idleMs;
    int totalMs;
    Outcome outcome;
    std::chrono::milliseconds atLeast;
  };
  const Case cases[] = {
      // Nothing at all arrives.
      {"/silent", 300, 60000, Outcome::NetworkError, 300ms},
      // Part of the body, then nothing.
      {"/stalls", 300, 60000, Outcome::NetworkError, 300ms},
      // Data keeps coming, each byte well within the wait, but the whole takes too long.
      {"/trickle", 1000, 600, Outcome::NetworkError, 600ms},
      // The same trickle within both limits: arriving data restarts the wait.
      {"/trickle", 300, 60000, Outcome::Answered, 0ms},
      // Each request alone fits, the two together do not.
      {"/slow-start", 5000, 500, Outcome::NetworkError, 500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.target << " idle " << c.idleMs << " total " << c.totalMs);
    TransferSettings settings;
    settings.idleTimeoutMs = c.idleMs;
    settings.totalTimeoutMs = c.totalMs;
    const auto start = std::chrono::steady_clock::now();
    const Fetched fetched = Fetch(server.Url(c.target), settings);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(fetched.transfer.outcome, c.outcome);
    if (c.outcome == Outcome::NetworkError) {
      EXPECT_EQ(fetched.transfer.errorCode, kTimedOut) << fetched.transfer.errorText;
      EXPECT_GE(took, c.atLeast - 10ms);  // the library counts whole milliseconds
      // Timing is only checked for failures. The lower bound shows the time-out did not fire
      // early; the upper bound catches one that fired late or not at all.
      EXPECT_LT(took, c.atLeast + 5s);
    }
  }
}

// stallAfter 3 sends three bytes and then nothing, so these transfers end through the sink or the
// cancel flag rather than by completing.
TEST(PerformGetTest, SinkOrCancelStopsTheTransfer) {
  LoopbackHttpServer server;
  HttpAnswer endless = Body("abcdef");
  endless.stallAfter = 3;
  server.Route("/endless", endless);

  const Transfer refused = PerformGet(server.Url("/endless"), TransferSettings{},
                                      [](const char*, std::size_t) { return false; });
  // A sink that returns false on the first chunk ends the transfer as Aborted.
  EXPECT_EQ(refused.outcome, Outcome::Aborted);

  std::atomic<bool> cancel = false;
  TransferSettings settings;
  settings.cancel = &cancel;
  std::thread canceller([&server, &cancel] {
    // It waits for two requests because the server also counts the aborted one above. The flag is
    // set only once the second transfer has reached the server.
    server.WaitForRequests(2, 10s);
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  const Fetched fetched = Fetch(server.Url("/endless"), settings);
  canceller.join();
  EXPECT_EQ(fetched.transfer.outcome, Outcome::Aborted);
  // Finishing well under the 10s wait shows the flag, not a time limit, ended the transfer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Eight threads run transfers at once with the same settings, and so the same store, each
// receiving the cookie. A later transfer with that store then sends exactly "k=v".
TEST(PerformGetTest, TransfersOnSeveralThreadsShareOneCookieStore) {
  LoopbackHttpServer server;
  HttpAnswer setter = Body("set");
  setter.headers.emplace_back("Set-Cookie", "k=v; Path=/");
  server.Route("/set", setter);
  TransferSettings settings;
  settings.cookies = platform::http::NewCookieStore();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { EXPECT_EQ(Fetch(server.Url("/set"), settings).body, "set"); });
  for (auto& thread : threads) thread.join();
  server.Route("/check", Body("ok"));
  Fetch(server.Url("/check"), settings);
  EXPECT_EQ(server.Requests().back().Header("Cookie"), "k=v");
}

}  // namespace
