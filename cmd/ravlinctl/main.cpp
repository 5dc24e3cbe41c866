// ravlinctl: the operator's local control of ravlin-agent over its Unix-domain socket, and a
// summary of the findings file.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/ravlin-agent/ctlproto.h"
#include "cmd/ravlinctl/cli.h"
#include "cmd/ravlinctl/client.h"
#include "cmd/ravlinctl/report.h"
#include "cmd/ravlinctl/show.h"
#include "cmd/ravlinctl/text.h"
#include "internal/base/json.h"
#include "internal/config/config.h"

namespace ravlin::ravlinctl {
namespace {

// RAVLIN_VERSION has to be defined as a string literal at build time; it is what the version
// command prints.
constexpr char kVersion[] = RAVLIN_VERSION;

// fwrite sends the bytes as they are, so nothing in the text is read as a printf format and any
// NUL bytes are kept.
void print(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

void printJSON(const Json& j) {
  std::string out;
  (void)AppendJSON(out, j);
  print(out + "\n");
}

// Summarises findings without the agent: --findings overrides the configured path, and the window
// starts SinceSeconds before now, so 3600 at a now of 1783160100 gives a since of 1783156500.
int report(const Invocation& inv, const config::AgentConfig& cfg) {
  const std::string path = inv.Findings.empty() ? cfg.FindingsPath : inv.Findings;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  Summary summary(now - inv.SinceSeconds, inv.Account, inv.Severities);
  std::vector<std::string> read;
  // The rotated file of the day before is still plain text (logrotate's delaycompress).
  if (Error err = ReadFindings({path + ".1", path}, summary, read); !err.Ok()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return kExitFailed;
  }
  // Finish knows nothing of files, so the list of files actually found, oldest first, is set on
  // its copy afterwards.
  Report r = summary.Finish();
  r.Files = std::move(read);
  if (inv.JSON) {
    printJSON(ReportJSON(r));
  } else {
    print(FormatReport(r));
  }
  return kExitOK;
}

// Sends one request over the control socket and prints the reply; --socket overrides the
// configured path, and an empty path means the agent's control is switched off, so nothing is
// dialled.
int call(const Invocation& inv, const config::AgentConfig& cfg, const std::string& configNote) {
  const std::string path = inv.Socket.empty() ? cfg.ControlSocket : inv.Socket;
  if (path.empty()) {
    std::fprintf(stderr,
                 "ravlinctl: the agent's control socket is off (CONTROL_SOCKET is empty in %s)\n",
                 inv.Config.c_str());
    return kExitNoSocket;
  }
  // A quarantine with --list goes out under its own op; every other command is sent with its own
  // name as the op.
  const bool quarantineList = inv.Command == "quarantine" && inv.List;
  ctl::Request req{.Op = quarantineList ? std::string(ctl::kOpQuarantineList) : inv.Command,
                   .Target = inv.Target,
                   .TTLSeconds = inv.TTLSeconds,
                   .Permanent = inv.Permanent,
                   .Reason = inv.Reason,
                   .Finding = inv.Finding};
  // Progress lines go to stderr as they arrive, keeping stdout for the final result alone, which
  // matters for --json.
  Outcome o = Call(path, req, inv.Timeout, [](std::string_view progress) {
    std::fprintf(stderr, "%s\n", Printable(progress).c_str());
  });
  if (o.Exit != kExitOK) {
    std::fprintf(stderr, "%s\n", Printable(o.Error).c_str());
    // The note is added only when the socket could not be reached, since an unreadable config may
    // have left the default socket path in use.
    if (o.Exit == kExitNoSocket && !configNote.empty())
      std::fprintf(stderr, "%s\n", configNote.c_str());
    return o.Exit;
  }
  if (inv.Command == "status") {
    if (inv.JSON) {
      printJSON(o.Body.value("status", Json::object()));
    } else {
      print(FormatStatus(o.Body.value("status", Json::object())));
    }
  } else if (inv.Command == "list") {
    if (inv.JSON) {
      printJSON(o.Body.value("actions", Json::array()));
    } else {
      print(FormatList(o.Body.value("actions", Json::array())));
    }
  } else if (quarantineList) {
    if (inv.JSON) {
      o.Body.erase("v");
      o.Body.erase("ok");
      printJSON(o.Body);
    } else {
      print(FormatQuarantined(o.Body.value("quarantined", Json::array()),
                              o.Body.value("problems", Json::array())));
    }
  } else if (inv.Command == "scan" && !inv.JSON) {
    print(FormatScan(o.Body));
  } else if (inv.JSON) {
    o.Body.erase("v");
    printJSON(o.Body);
  } else {
    print(FormatDone(inv.Target, o.Body));
  }
  return kExitOK;
}

// Help and version are answered before the config is read, so both work for a user who cannot read
// it; a parse error prints the usage text and returns kExitUsage.
int run(int argc, char** argv) {
  // A closed socket must give an error, not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  Parsed p = ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!p.Error.empty()) {
    std::fprintf(stderr, "ravlinctl: %s\n%s", p.Error.c_str(), Usage().c_str());
    return kExitUsage;
  }
  const Invocation& inv = p.Inv;
  if (inv.Command == "help") {
    print(Usage());
    return kExitOK;
  }
  if (inv.Command == "version") {
    print(std::string("ravlinctl ") + kVersion + "\n");
    return kExitOK;
  }
  // The agent's configuration names the socket and the findings file. Members of the control
  // group may not be able to read it; the defaults then stand, and a missing socket says so.
  config::LoadResult loaded = config::Load(inv.Config);
  std::string configNote;
  if (!loaded.Err.Ok()) {
    configNote = "ravlinctl: could not read " + inv.Config + " (" + loaded.Err.Text() +
                 "); used the default paths; --socket and --findings name others";
    loaded.Config = config::Default();
  }
  if (inv.Command == "report") {
    // With --findings given the configured path is not used, so the note about the unreadable
    // config would only be noise.
    if (!configNote.empty() && inv.Findings.empty())
      std::fprintf(stderr, "%s\n", configNote.c_str());
    return report(inv, loaded.Config);
  }
  return call(inv, loaded.Config, configNote);
}

}  // namespace
}  // namespace ravlin::ravlinctl

int main(int argc, char** argv) { return ravlin::ravlinctl::run(argc, argv); }
