// A scripted HTTP/1.1 server on 127.0.0.1 for tests: each test makes its own on a port of its
// own. Answers are set per request target (path and query); every request is recorded. Each
// connection is served on a thread of its own and closed after one answer, so a held answer
// does not hold up the others. Everything it starts ends in its destructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpAnswer {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Before answering: wait until Release(holdUntil) (or the server stops).
  std::string holdUntil;
  // With holdUntil: answer with the head and this many bytes of the body first, then wait.
  std::optional<std::size_t> holdAfter;
  // Before answering: wait this long (a slow server).
  std::chrono::milliseconds delay{0};
  // Send this many bytes of the body and then close the connection, although Content-Length
  // announces the whole body.
  std::optional<std::size_t> dropAfter;
  // Send this many bytes of the body and then send nothing more until the server stops.
  std::optional<std::size_t> stallAfter;
  // Send the body a byte at a time, with this pause before each byte.
  std::chrono::milliseconds trickle{0};
  // Leave out Content-Length and end the body by closing the connection.
  bool closeDelimited = false;

  static HttpAnswer Redirect(int status, std::string location) {
    HttpAnswer answer;
    answer.status = status;
    answer.reason = "Redirect";
    answer.headers.emplace_back("Location", std::move(location));
    answer.body = "redirect body";
    return answer;
  }
};

// A plain answer: `body` with `status`.
inline HttpAnswer Body(std::string body, int status = 200) {
  HttpAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (without regard to case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return value;
    return std::nullopt;
  }
};

class LoopbackHttpServer {
 public:
  LoopbackHttpServer() {
    listen_ = BindLoopback();
    if (::listen(listen_, 64) != 0) throw std::runtime_error("listen failed");
    port_ = PortOf(listen_);
    if (::pipe(wake_) != 0) throw std::runtime_error("pipe failed");
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~LoopbackHttpServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : openConnections_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    const char byte = 0;
    [[maybe_unused]] auto ignored = ::write(wake_[1], &byte, 1);
    acceptor_.join();
    for (auto& worker : workers_) worker.join();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int Port() const { return port_; }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Url(std::string_view target) const { return Origin() + std::string(target); }

  void Route(const std::string& target, HttpAnswer answer) {
    std::lock_guard lock(mutex_);
    routes_[target] = std::move(answer);
  }

  // Lets every answer held on `latch` go, now and later.
  void Release(const std::string& latch) {
    {
      std::lock_guard lock(mutex_);
      released_.insert(latch);
    }
    changed_.notify_all();
  }

  std::vector<HttpRequest> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Waits (bounded) until at least `count` requests have arrived.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }

  // A loopback port that refuses connections for as long as the returned socket stays open:
  // bound, not listening, so no other test can take it meanwhile.
  class RefusingPort {
   public:
    RefusingPort() : fd_(BindLoopback()), port_(PortOf(fd_)) {}
    ~RefusingPort() { ::close(fd_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int Port() const { return port_; }

   private:
    int fd_;
    int port_;
  };

 private:
  static int BindLoopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("bind failed");
    return fd;
  }

  static int PortOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      const int connection = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(connection);
        return;
      }
      openConnections_.insert(connection);
      workers_.emplace_back([this, connection] { Serve(connection); });
    }
  }

  // Pauses for `pause`, cut short by a stop; false when the server stops.
  bool WaitFor(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, pause, [this] { return stopping_; });
  }

  void Serve(int connection) {
    std::string received;
    char buffer[4096];
    while (received.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return Close(connection);
      received.append(buffer, static_cast<std::size_t>(n));
    }
    HttpRequest request = Parse(received);
    HttpAnswer answer;
    {
      std::lock_guard lock(mutex_);
      const auto route = routes_.find(request.target);
      if (route != routes_.end()) {
        answer = route->second;
      } else {
        answer.status = 404;
        answer.reason = "Not Found";
        answer.body = "no route";
      }
      requests_.push_back(std::move(request));
    }
    changed_.notify_all();

    const auto hold = [&] {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || released_.count(answer.holdUntil) != 0; });
      return !stopping_;
    };
    if (!answer.holdUntil.empty() && !answer.holdAfter && !hold()) return Close(connection);
    if (answer.delay.count() > 0 && !WaitFor(answer.delay)) return Close(connection);

    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
    for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
    if (!answer.closeDelimited)
      head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!Send(connection, head)) return Close(connection);

    std::size_t length = answer.body.size();
    if (answer.dropAfter) length = std::min(length, *answer.dropAfter);
    if (answer.stallAfter) length = std::min(length, *answer.stallAfter);
    if (answer.trickle.count() > 0) {
      for (std::size_t i = 0; i < length; ++i)
        if (!WaitFor(answer.trickle) || !Send(connection, answer.body.substr(i, 1)))
          return Close(connection);
    } else if (answer.holdAfter) {
      const std::size_t first = std::min(length, *answer.holdAfter);
      if (!Send(connection, answer.body.substr(0, first)) || !hold() ||
          !Send(connection, answer.body.substr(first, length - first)))
        return Close(connection);
    } else if (!Send(connection, answer.body.substr(0, length))) {
      return Close(connection);
    }
    if (answer.stallAfter) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stopping_; });
      return CloseLocked(connection);
    }
    ::shutdown(connection, SHUT_WR);
    // Let the client close first, so its last bytes are not answered with a reset.
    while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
    }
    Close(connection);
  }

  static bool Send(int connection, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void Close(int connection) {
    std::lock_guard lock(mutex_);
    CloseLocked(connection);
  }

  void CloseLocked(int connection) {
    openConnections_.erase(connection);
    ::close(connection);
  }

  static HttpRequest Parse(const std::string& text) {
    HttpRequest request;
    std::size_t lineEnd = text.find("\r\n");
    const std::string requestLine = text.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    const auto lastSpace = requestLine.rfind(' ');
    request.method = requestLine.substr(0, firstSpace);
    if (firstSpace != std::string::npos && lastSpace > firstSpace)
      request.target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    std::size_t start = lineEnd + 2;
    while (start < text.size()) {
      lineEnd = text.find("\r\n", start);
      if (lineEnd == std::string::npos || lineEnd == start) break;
      const std::string line = text.substr(start, lineEnd - start);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers.emplace_back(line.substr(0, colon), value);
      }
      start = lineEnd + 2;
    }
    return request;
  }

  int listen_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::vector<std::thread> workers_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::set<int> openConnections_;
  std::map<std::string, HttpAnswer> routes_;
  std::set<std::string> released_;
  std::vector<HttpRequest> requests_;
};

}  // namespace testsupport
