#include "internal/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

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

// The first letter lower-cased, as the C library's messages read inside an error text.
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string errnoText(int errnum) {
  char buf[256];
  return lowerFirst(strerror_r(errnum, buf, sizeof buf));
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = strsignal(WTERMSIG(status));
    return "signal: " + lowerFirst(name ? name : ("signal " + std::to_string(WTERMSIG(status))));
  }
  return "exit status unknown";
}

// Appends what is readable now (and hands it to `onOutput` when set); returns false at end of
// file or on a read error.
bool readSome(int fd, std::string& out, size_t max,
              const std::function<void(std::string_view)>& onOutput) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      if (onOutput) onOutput(std::string_view(buf, static_cast<size_t>(n)));
      size_t room = out.size() < max ? max - out.size() : 0;
      out.append(buf, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// Writes what the socket takes now from the front of `input` and drops it from there; false once
// everything is written or the reader has gone.
bool writeSome(int fd, std::string_view& input) {
  while (!input.empty()) {
    const ssize_t n = send(fd, input.data(), input.size(), MSG_NOSIGNAL);
    if (n > 0) {
      input.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return false;
}

// "<program> failed: <cause>: <output>", without the last separator when there is no output
// (a program that could not be started, or one that printed nothing).
Error failed(const std::string& program, const Error& cause, const std::string& output) {
  std::string text = program + " failed: " + cause.Text();
  if (!output.empty()) text += ": " + output;
  return Error::Wrap(std::move(text), cause);
}

// A started program: its pid, the read end of its output pipe, the write end of its input pipe
// (invalid without input), the eventfd that a stop request writes to, and a pidfd (-1 where the
// kernel has none).
struct Child {
  pid_t pid = -1;
  Fd output;
  Fd input;
  Fd wake;
  Fd pidfd;
};

// Starts args[0] with `args`, standard input from a pipe when `withInput` (else /dev/null),
// standard output and standard error into one pipe. The error is the cause for failed(): a pipe
// or eventfd that cannot be made, or a program that cannot be started.
Result<Child> spawn(std::vector<std::string>& args, bool withInput) {
  std::vector<char*> cargv;
  cargv.reserve(args.size() + 1);
  for (std::string& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return Fail(SysError("pipe", "", errno));
  Child child;
  child.output.Reset(pipeFds[0]);
  Fd writeEnd(pipeFds[1]);

  Fd readEnd;
  if (withInput) {
    // A socket rather than a pipe: send() with MSG_NOSIGNAL to a program that stopped reading
    // fails with EPIPE instead of raising SIGPIPE in the caller.
    int inFds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inFds) != 0) {
      return Fail(SysError("socketpair", "", errno));
    }
    readEnd.Reset(inFds[0]);
    child.input.Reset(inFds[1]);
  }

  child.wake.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!child.wake.Valid()) return Fail(SysError("eventfd", "", errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (withInput) {
    posix_spawn_file_actions_adddup2(&actions, readEnd.Get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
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

  const bool lookup = args[0].find('/') == std::string::npos;
  const int rc =
      lookup ? posix_spawnp(&child.pid, args[0].c_str(), &actions, &attr, cargv.data(), environ)
             : posix_spawn(&child.pid, args[0].c_str(), &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return Fail(Error(lookup && rc == ENOENT
                          ? "exec: \"" + args[0] + "\": executable file not found in $PATH"
                          : "fork/exec " + args[0] + ": " + errnoText(rc)));
  }
  child.pidfd.Reset(static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0)));
  fcntl(child.output.Get(), F_SETFL, fcntl(child.output.Get(), F_GETFL) | O_NONBLOCK);
  if (withInput) {
    fcntl(child.input.Get(), F_SETFL, fcntl(child.input.Get(), F_GETFL) | O_NONBLOCK);
  }
  return child;
}

// How the wait for a program ended.
struct Exit {
  int status = 0;  // from waitpid, unless `cause` is set
  Error cause;     // ErrDeadline or ErrCancelled when the program was killed for it
};

// Kills the program's whole group and reaps it. Only while it is not reaped yet: until then its
// pid, the group's id, cannot have been reused.
void killAndReap(pid_t pid, int& status) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reads the program's output into `out` until it has exited and the pipe is closed. The
// deadline and the stop token end the wait by killing the whole group; a program that exited
// but left something holding the pipe gets a short drain and is then let go.
Exit collect(Child& child, std::stop_token stop, Clock::time_point deadline, const RunOptions& opt,
             std::string& out) {
  std::string_view input = opt.Input;  // what is still to be written
  std::stop_callback onStop(stop, [fd = child.wake.Get()] {
    uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
  });

  Exit ended;
  bool pipeOpen = true;
  bool reaped = false;
  Clock::time_point drainUntil{};
  for (;;) {
    if (!reaped) {
      const pid_t w = waitpid(child.pid, &ended.status, WNOHANG);
      if (w == child.pid) {
        reaped = true;
        child.input.Reset();
        drainUntil = std::min(deadline, Clock::now() + kDrainAfterExit);
      }
    }
    if (reaped && !pipeOpen) return ended;

    const Clock::time_point now = Clock::now();
    if (!reaped && (stop.stop_requested() || now >= deadline)) {
      ended.cause = stop.stop_requested() ? ErrCancelled : ErrDeadline;
      killAndReap(child.pid, ended.status);
      if (pipeOpen) readSome(child.output.Get(), out, opt.MaxOutput, opt.OnOutput);
      return ended;
    }
    if (reaped && (now >= drainUntil || stop.stop_requested())) return ended;

    const Clock::time_point until = reaped ? drainUntil : deadline;
    const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    int timeout = static_cast<int>(std::clamp<long long>(waitMs, 0, 60'000));
    if (!reaped && !child.pidfd.Valid()) timeout = std::min(timeout, kExitPollMs);

    pollfd fds[4];
    nfds_t n = 0;
    fds[n++] = {child.wake.Get(), POLLIN, 0};
    int pipeIdx = -1;
    if (pipeOpen) {
      pipeIdx = static_cast<int>(n);
      fds[n++] = {child.output.Get(), POLLIN, 0};
    }
    int inputIdx = -1;
    if (child.input.Valid()) {
      inputIdx = static_cast<int>(n);
      fds[n++] = {child.input.Get(), POLLOUT, 0};
    }
    if (!reaped && child.pidfd.Valid()) fds[n++] = {child.pidfd.Get(), POLLIN, 0};
    const int pr = poll(fds, n, timeout);
    if (pr < 0 && errno != EINTR) {
      // Do not leave the program behind.
      if (!reaped) killAndReap(child.pid, ended.status);
      return ended;
    }
    if (pr > 0 && pipeIdx >= 0 && fds[pipeIdx].revents != 0) {
      pipeOpen = readSome(child.output.Get(), out, opt.MaxOutput, opt.OnOutput);
    }
    if (pr > 0 && inputIdx >= 0 && fds[inputIdx].revents != 0) {
      // Closed once all is written (the program then reads end of file), or when it has gone.
      if (!writeSome(child.input.Get(), input)) child.input.Reset();
    }
    // The pidfd becoming readable and the stop flag are both picked up at the top of the loop.
  }
}

// The result's error and exit code from how the program ended.
void finish(const std::string& program, const Exit& ended, RunResult& res) {
  res.TimedOut = ended.cause.Is(ErrDeadline);
  res.Cancelled = ended.cause.Is(ErrCancelled);
  if (!ended.cause.Ok()) {
    res.ExitCode = -1;
    res.Err = failed(program, ended.cause, res.Output);
    return;
  }
  if (WIFEXITED(ended.status)) {
    res.ExitCode = WEXITSTATUS(ended.status);
    if (res.ExitCode == 0) return;
  }
  res.Err = failed(program, Error(exitText(ended.status)), res.Output);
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

  Result<Child> child = spawn(args, !opt.Input.empty());
  if (!child) {
    res.Err = failed(program, child.error(), "");
    return res;
  }
  finish(program, collect(*child, stop, deadline, opt, res.Output), res);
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
