#include "platform/Shell.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {

namespace {

// How long a hand-off waits for the opener to end. On GNOME, KDE and XFCE, xdg-open passes the
// file to the desktop and exits at once. On a desktop that it does not recognise (a tiling or bare
// window manager, no desktop name set) it runs the chosen program in the foreground and exits only
// when the user closes that program, and nothing tells when the program has started. There the
// hand-off goes on once this grace has passed and leaves the opener running. xdg-open takes about
// 0.2 s here to reach the program (finding the file's type and the desktop file), up to about
// 0.8 s with every core busy. A second, five times the usual and above the worst seen, lets the
// program start before the next hand-off begins, and is short enough not to look like a hang.
constexpr std::chrono::milliseconds kOpenerGrace{1000};

// The opener's end, as its reaper sees it.
struct OpenerEnd {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
};

void Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
}

// Starts `/bin/sh -c commandLine`, as `system` does; 0 when the shell could not be started.
pid_t StartShell(const std::string& commandLine) {
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return 0;
  // The opener and the program that it starts begin with no signal blocked or ignored, whatever
  // the toolkit or the calling thread did to this process's signals.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string shell = "sh", option = "-c", command = commandLine;
  char* argv[] = {shell.data(), option.data(), command.data(), nullptr};
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, "/bin/sh", nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  return failed ? 0 : pid;
}

}  // namespace

const char* OpenerCommandName() {
#ifdef __APPLE__
  return "open";
#else
  return "xdg-open";
#endif
}

std::string QuoteShellWord(std::string_view bytes) {
  // Inside single quotes the shell takes every byte literally; a single quote itself is closed,
  // escaped and reopened.
  std::string word = "'";
  word.reserve(bytes.size() + 2);
  for (const char c : bytes) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  word += '\'';
  return word;
}

void RunOpener(std::string_view utf8) {
  // The command line is a C string: a NUL would cut the text short and hand the opener a
  // different path or link than the one asked for.
  if (utf8.find('\0') != std::string_view::npos) return;
  const std::string commandLine = std::string(OpenerCommandName()) + ' ' + QuoteShellWord(utf8);
  // Whether the opener managed is its own business: its status is deliberately not read, and a
  // shell that cannot be started is passed over the same way.
  const pid_t pid = StartShell(commandLine);
  if (pid == 0) return;
  // A thread of its own waits for the opener's end, so that an opener still running after the
  // grace is reaped whenever it ends.
  auto end = std::make_shared<OpenerEnd>();
  try {
    std::thread([pid, end] {
      Reap(pid);
      std::lock_guard lock(end->mutex);
      end->ended = true;
      end->changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    Reap(pid);  // no thread to leave it to: wait here for its end
    return;
  }
  std::unique_lock lock(end->mutex);
  end->changed.wait_for(lock, kOpenerGrace, [&] { return end->ended; });
}

}  // namespace platform
