// Runs external programs: argv only (never a shell), output captured, killed at a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace ravlin {

struct RunOptions {
  std::chrono::nanoseconds Timeout{std::chrono::seconds(20)};
  bool Sudo = false;               // run as "sudo -n <argv...>"
  std::string SudoPath = "sudo";   // looked up in PATH when it has no slash
  size_t MaxOutput = 64 << 20;     // output past this is read and dropped
  // When set, every piece of output is handed to it as it is read (on the caller's thread), so
  // output of any size costs no memory; RunResult::Output then keeps only its first MaxOutput
  // bytes, for the error text.
  std::function<void(std::string_view)> OnOutput{};
  // Written to the program's standard input, which is then closed; empty: /dev/null. What the
  // program does not read before it exits is dropped.
  std::string Input{};
};

struct RunResult {
  Error Err;                  // none when the program exited with status 0
  int ExitCode = -1;          // -1 when killed by a signal or never started
  std::string Output;         // standard output and standard error, interleaved as written
  bool TimedOut = false;
  bool Cancelled = false;
};

// Starts argv[0] (PATH lookup when it has no slash) with argv, with an empty signal mask and in
// a process group of its own. Output is read as it comes. When `timeout` passes or `stop`
// fires, the whole group gets SIGKILL. Exit status 0 is success; anything else returns
//   "<program> failed: <cause>: <output>"
// where <program> is argv[0] (or "sudo" when Sudo is set) and <cause> is "exit status N",
// "signal: killed", "context deadline exceeded" (which Is ErrDeadline) or the cancellation
// (which Is ErrCancelled); without output (a program that cannot be started, or one that printed
// nothing) the text ends after <cause>: "<program> failed: <cause>".
RunResult RunCommand(std::stop_token stop, const std::vector<std::string>& argv,
                     const RunOptions& opt);

// RunCommand of `program` followed by `args`: the form of the daemon's runners (CSF, Exim).
RunResult RunProgram(std::stop_token stop, const std::string& program,
                     const std::vector<std::string>& args, const RunOptions& opt);

// The time left until `deadline`, zero once it has passed: a RunOptions::Timeout.
std::chrono::nanoseconds TimeUntil(std::chrono::steady_clock::time_point deadline);

extern const Error ErrDeadline;  // "context deadline exceeded"

}  // namespace ravlin
