// Helpers for tests that run the built programs as child processes in a sandbox directory.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"

namespace ravlin::e2e {

std::string AgentBinary();     // the built ravlin-agent
std::string TripwireBinary();  // the built ravlin-tripwire
std::string CtlBinary();       // the built ravlinctl
std::string FetchBinary();     // the built ravlin-fetch (the agent's FETCH_BIN)
std::string SourceDir();       // the checkout, for tests/fixtures

// A running program whose standard output and error go to files. Killed on destruction.
class Proc {
 public:
  // Starts argv with extra environment entries ("KEY=value"); stdout/stderr to the given files.
  Proc(const std::vector<std::string>& argv, const std::vector<std::string>& env,
       const std::string& stdoutPath, const std::string& stderrPath);
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  bool Started() const { return pid_ > 0; }
  int Pid() const { return pid_; }
  void Signal(int sig);
  // The exit status, or -1 for death by a signal; nullopt when still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  int pid_ = -1;
  std::optional<int> status_;
};

// Runs a program to completion (killed after `timeout`): exit status and combined output.
struct RunOutput {
  int Status = -1;
  std::string Stdout;
  std::string Stderr;
};
RunOutput RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// The file's text, "" when it cannot be read.
std::string Slurp(const std::string& path);
// Appends `n` Exim arrival lines from one local account, stamped now, to a main log.
void AppendEximBurst(const std::string& mainlog, const std::string& account, int n);
// Every complete line of a findings file that parses as JSON, in order.
std::vector<Json> ReadFindings(const std::string& path);
// Polls until the file contains `text`.
bool WaitForText(const std::string& path, const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Polls until the mail shield's offset file holds the size of the main log: everything written
// to it has been consumed.
bool LogConsumed(const std::string& mainlog, const std::string& offsetFile,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The findings of one module in a findings file, parsed, in file order.
std::vector<Json> FindingsOf(const std::string& path, std::string_view module);

}  // namespace ravlin::e2e
