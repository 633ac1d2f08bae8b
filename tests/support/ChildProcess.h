// Runs code that ends the process (as the run-time does on a fatal error) in a child process,
// and tells how it ended and what it wrote to standard error.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace testsupport {

struct ChildEnd {
  bool exited = false;  // false: ended by a signal
  int status = -1;      // the exit status when it exited
  std::string standardError;
};

// `body` runs in a forked child; if it returns, the child exits with status 0.
inline ChildEnd RunInChild(const std::function<void()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    body();
    _exit(0);
  }
  close(fds[1]);
  ChildEnd end;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
    end.standardError.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  end.exited = WIFEXITED(status);
  end.status = end.exited ? WEXITSTATUS(status) : -1;
  return end;
}

}  // namespace testsupport
