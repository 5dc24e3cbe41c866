#include "internal/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "internal/base/fd.h"

extern char** environ;

namespace ravlin {

const Error ErrDeadline{"context deadline exceeded"};

namespace {

using Clock = std::chrono::steady_clock;

// Once the program itself has exited, something it left in the background may still hold the
// output pipe open. Its remaining output is collected for this long, not until the deadline.
constexpr std::chrono::milliseconds kDrainAfterExit{500};
// Without a pidfd the exit of the program is noticed by polling at this interval.
constexpr int kExitPollMs = 20;

std::string errnoText(int errnum) {
  char buf[256];
  std::string s = strerror_r(errnum, buf, sizeof buf);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = strsignal(WTERMSIG(status));
    std::string s = name ? name : ("signal " + std::to_string(WTERMSIG(status)));
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return "signal: " + s;
  }
  return "exit status unknown";
}

// Appends what is readable now; returns false at end of file or on a read error.
bool readSome(int fd, std::string& out, size_t max) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      size_t room = out.size() < max ? max - out.size() : 0;
      out.append(buf, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

Error failed(const std::string& program, const Error& cause, const std::string& output) {
  return Error::Wrap(program + " failed: " + cause.Text() + ": " + output, cause);
}

}  // namespace

RunResult RunCommand(std::stop_token stop, const std::vector<std::string>& argv,
                     const RunOptions& opt) {
  RunResult res;
  const std::string program = argv.empty() ? std::string() : argv[0];
  if (argv.empty() || argv[0].empty()) {
    res.Err = failed(program, Error("exec: no command"), "");
    return res;
  }
  const Clock::time_point deadline = Clock::now() + opt.Timeout;

  std::vector<std::string> args;
  if (opt.Sudo) {
    args.push_back(opt.SudoPath.empty() ? "sudo" : opt.SudoPath);
    args.push_back("-n");
  }
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<char*> cargv;
  cargv.reserve(args.size() + 1);
  for (std::string& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    res.Err = failed(program, SysError("pipe", "", errno), "");
    return res;
  }
  Fd readEnd(pipeFds[0]);
  Fd writeEnd(pipeFds[1]);

  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.Get() < 0) {
    res.Err = failed(program, SysError("eventfd", "", errno), "");
    return res;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The agent blocks SIGINT and SIGTERM in every thread; a child must not inherit that.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A group of its own, so a deadline reaches whatever the program started (a child of sudo).
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  const bool lookup = args[0].find('/') == std::string::npos;
  int rc = lookup ? posix_spawnp(&pid, args[0].c_str(), &actions, &attr, cargv.data(), environ)
                  : posix_spawn(&pid, args[0].c_str(), &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  writeEnd.Reset();
  if (rc != 0) {
    std::string why = lookup && rc == ENOENT
                          ? "exec: \"" + args[0] + "\": executable file not found in $PATH"
                          : "fork/exec " + args[0] + ": " + errnoText(rc);
    res.Err = failed(program, Error(why), "");
    return res;
  }

  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  fcntl(readEnd.Get(), F_SETFL, fcntl(readEnd.Get(), F_GETFL) | O_NONBLOCK);

  std::stop_callback onStop(stop, [fd = wake.Get()] {
    uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
  });

  // Reads output until the program has exited and the pipe is closed. The deadline and the stop
  // token end the wait by killing the whole group; a program that exited but left something
  // holding the pipe gets a short drain and is then let go.
  bool pipeOpen = true;
  bool reaped = false;
  int status = 0;
  Error cause;
  Clock::time_point drainUntil{};
  for (;;) {
    if (!reaped) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        reaped = true;
        drainUntil = std::min(deadline, Clock::now() + kDrainAfterExit);
      }
    }
    if (reaped && !pipeOpen) break;

    const Clock::time_point now = Clock::now();
    if (!reaped && (stop.stop_requested() || now >= deadline)) {
      cause = stop.stop_requested() ? ErrCancelled : ErrDeadline;
      (stop.stop_requested() ? res.Cancelled : res.TimedOut) = true;
      // The program is not reaped yet, so its pid (the group id) cannot have been reused.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
      if (pipeOpen) readSome(readEnd.Get(), res.Output, opt.MaxOutput);
      break;
    }
    if (reaped && (now >= drainUntil || stop.stop_requested())) break;

    Clock::time_point until = reaped ? drainUntil : deadline;
    auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    int timeout = static_cast<int>(std::clamp<long long>(waitMs, 0, 60'000));
    if (!reaped && pidfd.Get() < 0) timeout = std::min(timeout, kExitPollMs);

    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {wake.Get(), POLLIN, 0};
    int pipeIdx = -1;
    if (pipeOpen) {
      pipeIdx = static_cast<int>(n);
      fds[n++] = {readEnd.Get(), POLLIN, 0};
    }
    if (!reaped && pidfd.Get() >= 0) fds[n++] = {pidfd.Get(), POLLIN, 0};
    int pr = poll(fds, n, timeout);
    if (pr < 0 && errno != EINTR) break;
    if (pr > 0 && pipeIdx >= 0 && fds[pipeIdx].revents != 0) {
      pipeOpen = readSome(readEnd.Get(), res.Output, opt.MaxOutput);
    }
    // The pidfd becoming readable and the stop flag are both picked up at the top of the loop.
  }
  if (!reaped) {
    // Only reached when poll itself failed: do not leave the program behind.
    kill(-pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  if (!cause.Ok()) {
    res.ExitCode = -1;
    res.Err = failed(program, cause, res.Output);
    return res;
  }
  if (WIFEXITED(status)) {
    res.ExitCode = WEXITSTATUS(status);
    if (res.ExitCode == 0) return res;
  }
  res.Err = failed(program, Error(exitText(status)), res.Output);
  return res;
}

RunResult RunProgram(std::stop_token stop, const std::string& program,
                     const std::vector<std::string>& args, const RunOptions& opt) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(stop, argv, opt);
}

std::chrono::nanoseconds TimeUntil(std::chrono::steady_clock::time_point deadline) {
  return std::max<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now(),
                                            std::chrono::nanoseconds::zero());
}

}  // namespace ravlin
