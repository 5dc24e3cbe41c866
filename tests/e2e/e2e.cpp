/*
 * Helpers for the end-to-end tests, which run the built programs as child processes. Binary and
 * source paths come from preprocessor macros. Proc starts a program with posix_spawn: stdin comes
 * from /dev/null, stdout and stderr go to files, and the environment is the test's own plus any
 * extras. Proc then reaps the child, either through a polling Wait or by killing it on
 * destruction. RunProgram wraps one Proc in a private temporary directory and returns the status
 * and both outputs. The file helpers re-read a whole file on each poll, so a missing or
 * half-written file simply reads as "" or as an incomplete line until the deadline.
 */
#include "tests/e2e/e2e.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace ravlin::e2e {

// These five paths are preprocessor macros the build must define; nothing at run time can change
// them.
std::string AgentBinary() { return RAVLIN_AGENT_BIN; }
std::string TripwireBinary() { return RAVLIN_TRIPWIRE_BIN; }
std::string CtlBinary() { return RAVLINCTL_BIN; }
std::string FetchBinary() { return RAVLIN_FETCH_BIN; }
std::string SourceDir() { return RAVLIN_SOURCE_DIR; }

Proc::Proc(const std::vector<std::string>& argv, const std::vector<std::string>& env,
           const std::string& stdoutPath, const std::string& stderrPath) {
  // The strings are copied first so that every pointer placed in av and ev points into argv or
  // envs, both of which outlive the posix_spawn call.
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  // Extra entries go after the inherited ones, so an extra key does not remove an inherited entry
  // of the same name.
  for (const auto& e : env) envs.push_back(e);
  std::vector<char*> av, ev;
  // const_cast is only there because posix_spawn takes char* const[]; the strings are never
  // written through these pointers.
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input is /dev/null, so a child that reads stdin gets end-of-file at once instead of
  // blocking.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // O_TRUNC means each Proc starts its output files empty, so text waited for later in the agent
  // log comes from this run.
  posix_spawn_file_actions_addopen(&fa, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child gets an empty signal mask, so a mask inherited from the test process cannot block
  // the SIGTERM the tests send.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // posix_spawn takes av[0] as a path and does not search PATH; if the spawn fails, pid_ stays -1,
  // Started() is false, and Wait returns nullopt.
  if (posix_spawn(&pid, av[0], &fa, &attr, av.data(), ev.data()) == 0) pid_ = pid;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
}

// Kills and reaps only a child that Wait has not already reaped, so a leftover agent is not left
// running or as a zombie after a failed test.
Proc::~Proc() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

void Proc::Signal(int sig) {
  // Once status_ is set the pid has been reaped and may belong to another process, so no signal is
  // sent.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Polls waitpid with WNOHANG every 5 ms until the deadline; a reaped status is cached and returned
// again on later calls.
std::optional<int> Proc::Wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child killed by a signal, such as the SIGKILL from the destructor or a test, reports -1
      // rather than an exit code.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// An unreadable or missing file leaves the stream empty, so the result is "", which the polling
// helpers treat as not yet.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

RunOutput RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  char tmpl[] = "/tmp/ravlin-e2e-run-XXXXXX";
  // Each run gets its own directory from mkdtemp, so concurrent runs cannot share output files.
  const std::string dir = ::mkdtemp(tmpl);
  RunOutput out;
  {
    // The inner scope ends Proc's life before the files are read: on timeout the destructor kills
    // and reaps the child first, and the status becomes -2, just as when the spawn fails.
    Proc p(argv, {}, dir + "/out", dir + "/err");
    auto st = p.Wait(timeout);
    out.Status = st.value_or(-2);
  }
  out.Stdout = Slurp(dir + "/out");
  out.Stderr = Slurp(dir + "/err");
  ::unlink((dir + "/out").c_str());
  ::unlink((dir + "/err").c_str());
  ::rmdir(dir.c_str());
  return out;
}

bool LogConsumed(const std::string& mainlog, const std::string& offsetFile,
                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The offset file must hold exactly the decimal size of the log, with no trailing newline. For
    // example, a 2090-byte log matches only the text "2090".
    if (Slurp(offsetFile) == std::to_string(Slurp(mainlog).size())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Every line shares one local-time stamp taken once; the message ids differ only by 1000+i. With
// n=3, the ids are 1xe1000B…, 1xe1001B… and 1xe1002B….
void AppendEximBurst(const std::string& mainlog, const std::string& account, int n) {
  char stamp[32];
  const time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  ::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::ofstream out(mainlog, std::ios::app);
  for (int i = 0; i < n; ++i) {
    out << stamp << " 1xe" << 1000 + i << "B-0002aC-38 <= " << account << "@vm U=" << account
        << " P=local S=1900 T=\"Offer\" from <" << account << "@vm> for victim" << i
        << "@example.net\n";
  }
}

std::vector<Json> ReadFindings(const std::string& path) {
  std::vector<Json> out;
  const std::string text = Slurp(path);
  for (size_t pos = 0; pos < text.size();) {
    const size_t nl = text.find('\n', pos);
    // Text after the last newline is skipped rather than parsed, because the agent may still be
    // appending that line.
    if (nl == std::string::npos) break;  // a line still being written
    Result<Json> j = ParseJSON(std::string_view(text).substr(pos, nl - pos), "findings");
    if (j) out.push_back(std::move(*j));
    pos = nl + 1;
  }
  return out;
}

std::vector<Json> FindingsOf(const std::string& path, std::string_view module) {
  std::vector<Json> out;
  for (Json& j : ReadFindings(path)) {
    // Lines without a module key compare as "" and are dropped; each matching element is moved out
    // of the temporary vector.
    if (j.value("module", "") == module) out.push_back(std::move(j));
  }
  return out;
}

bool WaitForText(const std::string& path, const std::string& text,
                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The whole file is re-read every 10 ms, so text split across two writes is still found once
    // both have landed.
    if (Slurp(path).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace ravlin::e2e
