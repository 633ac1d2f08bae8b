// THTTPClient on the real event loop: its settings, its errors, its cookie store, and the wait
// that keeps serving the loop and the queue of pending calls.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Classes.h"
#include "platform/Exceptions.h"
#include "platform/HTTPClient.h"
#include "platform/Thread.h"
#include "support/LoopbackHttpServer.h"

namespace {

using namespace std::chrono_literals;
using platform::FromUtf8;
using platform::String;
using platform::THTTPClient;
using platform::TMemoryStream;
using testsupport::Body;
using testsupport::HttpAnswer;
using testsupport::LoopbackHttpServer;

// Copies the stream's bytes unchanged, using Size() rather than a terminator, so a body holding
// NUL bytes would survive intact.
std::string Text(const TMemoryStream& stream) {
  return std::string(reinterpret_cast<const char*>(stream.Memory()), stream.Size());
}

// The class name and message of the platform error that `call` raises.
std::pair<std::string, String> ErrorOf(const std::function<void()>& call) {
  // Only platform errors are caught; anything else escapes and fails the test on its own.
  try {
    call();
  } catch (const platform::Exception& e) {
    return {e.ClassName(), e.Message()};
  }
  // A readable pair instead of an exception, so EXPECT_EQ reports a call that raised nothing.
  return {"no error", u""};
}

TEST(HTTPClientTest, DefaultSettings) {
  THTTPClient client;
  EXPECT_TRUE(client.HandleRedirects);
  EXPECT_EQ(client.MaxRedirects, 5);
  // Times are in milliseconds, as the "No data received for 300 milliseconds" message below
  // confirms for a SendTimeout of 300.
  EXPECT_EQ(client.SendTimeout, 60000);
  EXPECT_EQ(client.ResponseTimeout, 60000);
  EXPECT_EQ(client.ConnectionTimeout, 60000);
  EXPECT_TRUE(client.AllowCookies);

  LoopbackHttpServer server;
  server.Route("/x", Body("x"));
  TMemoryStream stream;
  client.Get(FromUtf8(server.Url("/x")), &stream);
  // at(0) is the one request of this Get: the header sent is the UserAgent property as it stands.
  EXPECT_EQ(server.Requests().at(0).Header("User-Agent"), platform::ToUtf8(client.UserAgent));
  EXPECT_FALSE(client.UserAgent.empty());
}

TEST(HTTPClientTest, ReturnsTheFinalAnswerAndItsBodyWhateverTheStatus) {
  LoopbackHttpServer server;
  HttpAnswer missing = Body("<html>gone</html>", 404);
  missing.reason = "Not Found";
  missing.headers = {{"Content-Type", "text/html"}};
  server.Route("/gone", missing);
  server.Route("/start", HttpAnswer::Redirect(307, "/gone"));

  THTTPClient client;
  TMemoryStream stream;
  // The third argument adds headers; the loop below checks that they go out on every request, the
  // /start hop as well as /gone.
  const auto response = client.Get(FromUtf8(server.Url("/start")), &stream, {{u"X-Extra", u"yes"}});
  EXPECT_EQ(response->StatusCode(), 404);
  EXPECT_EQ(response->StatusText(), u"Not Found");
  // Header lookup ignores case, and an absent header gives an empty string rather than an error.
  EXPECT_EQ(response->HeaderValue(u"content-TYPE"), u"text/html");
  EXPECT_EQ(response->HeaderValue(u"X-Absent"), u"");
  EXPECT_EQ(Text(stream), "<html>gone</html>");
  for (const auto& request : server.Requests()) EXPECT_EQ(request.Header("X-Extra"), "yes");

  // No stream: the body is dropped, the answer still comes back.
  EXPECT_EQ(client.Get(FromUtf8(server.Url("/gone")), nullptr)->StatusCode(), 404);
}

TEST(HTTPClientTest, Errors) {
  LoopbackHttpServer server;
  LoopbackHttpServer::RefusingPort refusing;
  const std::string refused = "http://127.0.0.1:" + std::to_string(refusing.Port()) + "/x.pdf";
  // Builds the chain /hop0 to /hop7: starting at /hop1 takes six redirects, one more than the
  // default five, and starting at /hop4 takes three, one more than the limit of two set below.
  for (int i = 0; i < 7; ++i)
    server.Route("/hop" + std::to_string(i),
                 HttpAnswer::Redirect(301, "/hop" + std::to_string(i + 1)));
  server.Route("/hop7", Body("end"));
  server.Route("/to-refused", HttpAnswer::Redirect(302, refused));
  server.Route("/to-file", HttpAnswer::Redirect(302, "file:///etc/passwd"));
  HttpAnswer silent;
  // Never released, so the server sends nothing and only SendTimeout ends the request.
  silent.holdUntil = "never";
  server.Route("/silent", silent);
  HttpAnswer trickle = Body(std::string(50, 't'));
  // Fifty bytes sent slowly: part of the body arrives before the 400 ms ResponseTimeout ends the
  // request, hence bodyBegun in that case.
  trickle.trickle = 40ms;
  server.Route("/trickle", trickle);

  struct Case {
    String url;
    std::function<void(THTTPClient&)> setUp;
    std::string className;
    String message;  // the whole message, or its start when `prefixOnly`
    bool prefixOnly = false;
    bool bodyBegun = false;  // part of the final answer's body arrived before the failure
  };
  // Leaves the client at its defaults.
  const auto none = [](THTTPClient&) {};
  const String origin = FromUtf8(server.Origin());
  const std::vector<Case> cases = {
      {u"", none, "ENetURIException", u"Invalid URL: \"\""},
      {u" \treport.pdf\n", none, "ENetURIException", u"Invalid URL: \" \treport.pdf\n\""},
      {u"127.0.0.1/x", none, "ENetURIException", u"Invalid URL: \"127.0.0.1/x\""},
      {FromUtf8(refused), none, "ENetHTTPClientException",
       u"Error 7 accessing to " + FromUtf8(refused) + u": ", true},
      // The address last requested: the redirect target.
      {origin + u"/to-refused", none, "ENetHTTPClientException",
       u"Error 7 accessing to " + FromUtf8(refused) + u": ", true},
      // A redirect to a scheme that is not fetched.
      {origin + u"/to-file", none, "ENetHTTPClientException",
       u"Error 1 accessing to file:///etc/passwd: Protocol \"file\" not supported or disabled in "
       u"libcurl"},
      {origin + u"/hop1", none, "ENetHTTPRequestException",
       u"Maximum number of redirections (5) exceeded"},
      {origin + u"/hop4", [](THTTPClient& c) { c.MaxRedirects = 2; }, "ENetHTTPRequestException",
       u"Maximum number of redirections (2) exceeded"},
      {origin + u"/silent", [](THTTPClient& c) { c.SendTimeout = 300; }, "ENetHTTPClientException",
       u"Error 28 accessing to " + origin + u"/silent: No data received for 300 milliseconds"},
      {origin + u"/trickle", [](THTTPClient& c) { c.ResponseTimeout = 400; },
       "ENetHTTPClientException", u"Error 28 accessing to " + origin + u"/trickle: ", true, true},
  };
  // A new client for each case keeps one case's settings and cookies out of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.url));
    // Counted first, so the check below can show that a malformed URL never reaches the server.
    const auto before = server.Requests().size();
    THTTPClient client;
    c.setUp(client);
    TMemoryStream stream;
    const auto [className, message] = ErrorOf([&] { client.Get(c.url, &stream); });
    EXPECT_EQ(className, c.className);
    if (c.prefixOnly) {
      EXPECT_TRUE(platform::StartsWith(message, c.message)) << platform::ToUtf8(message);
      // The text after the prefix comes from the network layer and may vary, so the test asks only
      // that some follows.
      EXPECT_GT(message.size(), c.message.size()) << "the network layer's description";
    } else {
      EXPECT_EQ(message, c.message);
    }
    if (className == "ENetURIException") {
      EXPECT_EQ(server.Requests().size(), before);
    }
    if (!c.bodyBegun) {
      // Where the failure came before the final answer, the stream must hold no bytes, not even
      // the bodies of redirect answers.
      EXPECT_EQ(stream.Size(), 0u) << "no body of a redirect answer";
    }
  }
}

// A stream that fails the way a full memory would, or takes less than it is given.
class TFailingStream : public platform::TStream {
 public:
  explicit TFailingStream(bool raise) : raise_(raise) {}
  // Either throws the stream's own error or reports taking half of what it was given.
  std::size_t Write(const void*, std::size_t count) override {
    if (raise_) throw platform::EStreamError(u"Out of memory while expanding memory stream");
    return count / 2;
  }

 private:
  bool raise_;
};

TEST(HTTPClientTest, ErrorOfTheStreamReachesTheCaller) {
  LoopbackHttpServer server;
  server.Route("/x", Body("some body"));
  THTTPClient client;
  TFailingStream raising(true);
  EXPECT_EQ(ErrorOf([&] { client.Get(FromUtf8(server.Url("/x")), &raising); }),
            std::make_pair(std::string("EStreamError"),
                           String(u"Out of memory while expanding memory stream")));
  TFailingStream shortWrites(false);
  // A short write is not retried: the client raises EWriteError, while the raising stream's
  // EStreamError above passes through with its class and message unchanged.
  EXPECT_EQ(ErrorOf([&] { client.Get(FromUtf8(server.Url("/x")), &shortWrites); }),
            std::make_pair(std::string("EWriteError"), String(u"Stream write error")));
}

TEST(HTTPClientTest, EachClientKeepsCookiesOfItsOwn) {
  LoopbackHttpServer server;
  HttpAnswer login = HttpAnswer::Redirect(302, "/check");
  login.headers.emplace_back("Set-Cookie", "session=abc; Path=/");
  server.Route("/login", login);
  server.Route("/check", Body("ok"));
  const String loginUrl = FromUtf8(server.Url("/login"));
  const String checkUrl = FromUtf8(server.Url("/check"));
  // Header returns something testable as a truth value, so a request with no Cookie header makes
  // the result false.
  auto lastCookie = [&server] { return server.Requests().back().Header("Cookie"); };

  THTTPClient first;
  TMemoryStream stream;
  first.Get(loginUrl, &stream);
  // The cookie set on the 302 answer is already sent on the redirected request within the same
  // Get.
  EXPECT_EQ(lastCookie(), "session=abc") << "within one request, across the redirect";
  first.Get(checkUrl, &stream);
  EXPECT_EQ(lastCookie(), "session=abc") << "in the client's next request";

  THTTPClient second;
  second.Get(checkUrl, &stream);
  EXPECT_FALSE(lastCookie()) << "another client starts with an empty store";

  THTTPClient noCookies;
  noCookies.AllowCookies = false;
  // With cookies off, the redirect to /check carries no Cookie header even though /login set one.
  noCookies.Get(loginUrl, &stream);
  EXPECT_FALSE(lastCookie());
}

TEST(HTTPClientTest, WaitServesQueuedCallsAndTheLoop) {
  LoopbackHttpServer server;
  HttpAnswer held = Body("after the queued call");
  held.holdUntil = "queued call ran";
  server.Route("/held", held);

  // Only a call served during the wait can let the answer go; a wait that served nothing would
  // end in the shortened time-out instead.
  platform::TThread::Queue([&server] { server.Release("queued call ran"); });
  int timerRuns = 0;
  // Removes itself after one run, so timerRuns can reach at most 1, and it does only if some wait
  // served the loop after 5 ms.
  g_timeout_add(
      5,
      [](gpointer runs) {
        ++*static_cast<int*>(runs);
        return G_SOURCE_REMOVE;
      },
      &timerRuns);

  THTTPClient client;
  client.SendTimeout = 10000;
  TMemoryStream stream;
  client.Get(FromUtf8(server.Url("/held")), &stream);
  EXPECT_EQ(Text(stream), "after the queued call");

  // A slow answer gives the loop's own sources their turn too.
  HttpAnswer slow = Body("slow");
  slow.delay = 100ms;
  server.Route("/slow", slow);
  client.Get(FromUtf8(server.Url("/slow")), &stream);
  EXPECT_EQ(timerRuns, 1);
}

TEST(HTTPClientTest, WaitsNestInsideQueuedCalls) {
  LoopbackHttpServer server;
  HttpAnswer outer = Body("outer");
  outer.holdUntil = "inner done";
  server.Route("/outer", outer);
  server.Route("/inner", Body("inner"));

  std::vector<std::string> ended;
  // Runs during the outer Get's wait; its own Get then waits inside that one, and only afterwards
  // releases the outer answer, which gives the order "inner" then "outer".
  platform::TThread::Queue([&] {
    THTTPClient client;
    TMemoryStream stream;
    client.Get(FromUtf8(server.Url("/inner")), &stream);
    ended.push_back(Text(stream));
    server.Release("inner done");
  });
  THTTPClient client;
  client.SendTimeout = 10000;
  TMemoryStream stream;
  client.Get(FromUtf8(server.Url("/outer")), &stream);
  ended.push_back(Text(stream));
  EXPECT_EQ(ended, (std::vector<std::string>{"inner", "outer"}));
}

TEST(HTTPClientTest, GetOnAnotherThreadWaitsWithoutTheLoop) {
  LoopbackHttpServer server;
  server.Route("/x", Body("from a worker"));
  TMemoryStream stream;
  // The main thread is blocked in join, so this Get must finish without the main loop; join also
  // orders the worker's writes to stream before the check.
  std::thread worker([&] {
    THTTPClient client;
    client.Get(FromUtf8(server.Url("/x")), &stream);
  });
  worker.join();
  EXPECT_EQ(Text(stream), "from a worker");
}

}  // namespace
