// Runs the commands of a control-server reply (any bytes) through the operator command actor and
// a real executor whose CSF runner only records. Each command type must reach its one operation
// with the parameters as the protocol gives them (a text only when the JSON value is a text, a
// flag only when it is true, the default reason for an empty one), or none for an unknown type;
// and whatever the parameters hold, CSF sees a target only when it is one IP address, as one
// argument, the held-accounts file changes only by one valid account name, and with no root
// configured no quarantine or restore moves anything.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ravlin-agent/actor.h"
#include "fuzz/util.h"
#include "internal/base/files.h"
#include "internal/commands/commands.h"
#include "internal/executor/executor.h"

using namespace ravlin;

namespace {

void check(bool ok, const char* what, std::string_view type) {
  if (ok) return;
  std::fprintf(stderr, "command params: %s (type \"%.*s\")\n", what, static_cast<int>(type.size()),
               type.data());
  std::abort();
}

class RecordingRunner : public executor::CommandRunner {
 public:
  Error Run(std::chrono::steady_clock::time_point, const std::string& program,
            const std::vector<std::string>& args) override {
    calls.push_back(args);
    (void)program;
    return Error();
  }
  std::vector<std::vector<std::string>> calls;
};

// The executor's operations as the agent wires them, each call recorded on its way through.
struct Call {
  std::string Op;
  std::string Target;
  std::string Reason;
  bool Permanent = false;
  bool operator==(const Call&) const = default;
};
class RecordingOps : public agent::OperatorOps {
 public:
  explicit RecordingOps(executor::Executor& exec) : exec_(exec) {}
  Error BlockIP(const std::string& ip, const std::string& reason, bool permanent) override {
    calls.push_back({"BlockIP", ip, reason, permanent});
    return exec_.BlockIP(ip, reason, permanent);
  }
  Error HoldMail(const std::string& account) override {
    calls.push_back({"HoldMail", account, "", false});
    return exec_.HoldMail(account);
  }
  Error UnblockIP(const std::string& ip) override {
    calls.push_back({"UnblockIP", ip, "", false});
    return exec_.UnblockIP(ip);
  }
  Error MailRelease(const std::string& account) override {
    calls.push_back({"MailRelease", account, "", false});
    return exec_.MailRelease(account);
  }
  Result<std::string> Quarantine(const std::string& path, const std::string& finding) override {
    calls.push_back({"Quarantine", path, finding, false});
    Result<executor::QuarantineRecord> r = exec_.QuarantineFile(path, finding, "fuzz");
    if (!r) return Fail(r.error());
    return r->ID;
  }
  Error Restore(const std::string& id) override {
    calls.push_back({"Restore", id, "", false});
    Result<executor::QuarantineRecord> r = exec_.RestoreFile(id);
    return r ? Error() : r.error();
  }
  std::vector<Call> calls;

 private:
  executor::Executor& exec_;
};

// One IP address in a text form of the C library, nothing else (no NUL cutting it short).
bool isIP(const std::string& s) {
  unsigned char buf[16];
  return !s.empty() && s.find('\0') == std::string::npos &&
         (inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1);
}

// 1 to 128 of A-Z a-z 0-9 . _ % + @ -
bool isAccount(const std::string& s) {
  if (s.empty() || s.size() > 128) return false;
  for (unsigned char c : s) {
    if (!isalnum(c) &&
        std::string_view("._%+@-").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string text(const commands::ParamMap& p, const char* key) {
  const auto it = p.find(key);
  return it != p.end() && it->second.is_string() ? it->second.get<std::string>() : "";
}

std::set<std::string> lines(const std::string& path) {
  std::set<std::string> out;
  const Result<std::string> data = ReadFile(path);
  if (!data) return out;
  std::string_view rest = *data;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    check(nl != std::string_view::npos, "a held-accounts line without its line feed", "");
    out.emplace(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  return out;
}

struct World {
  std::string dir = fuzz::ScratchDir("fuzz-commands");
  std::string held = dir + "/held";
  std::string shield = dir + "/shield";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > commands::kMaxReplyBytes) return -1;
  const Result<commands::response> reply =
      commands::decodeResponse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reply) return 0;

  static World world;
  ::unlink(world.held.c_str());
  ::unlink(world.shield.c_str());
  fuzz::NullLogger log;
  auto runner = std::make_shared<RecordingRunner>();
  executor::Executor exec({.DryRun = false,
                           .CSFBin = "/usr/sbin/csf",
                           .HeldPath = world.held,
                           .Server = "srv",
                           // No root: no file anywhere may be moved, whatever path a command names.
                           .Quarantine = {.Roots = {}, .MountInfo = world.dir + "/no-mountinfo"}},
                          runner, nullptr, log);
  RecordingOps ops(exec);
  agent::cmdActor actor(ops, world.shield, log);

  std::stop_source stop;
  size_t n = 0;
  for (const commands::command& c : reply->Commands) {
    if (++n > 16) break;
    const std::string& type = c.Type;
    const std::set<std::string> heldBefore = lines(world.held);
    ops.calls.clear();
    runner->calls.clear();
    const commands::Actor::Outcome out = actor.Do(stop.get_token(), type, c.Params);

    std::optional<Call> want;
    std::string word;
    if (type == "ip_block") {
      const auto perm = c.Params.find("permanent");
      const std::string reason = text(c.Params, "reason");
      want = Call{"BlockIP", text(c.Params, "ip"), reason.empty() ? "operator block" : reason,
                  perm != c.Params.end() && perm->second.is_boolean() && perm->second.get<bool>()};
      word = "blocked";
    } else if (type == "mail_hold") {
      want = Call{"HoldMail", text(c.Params, "account"), "", false};
      word = "held";
    } else if (type == "ip_unblock") {
      want = Call{"UnblockIP", text(c.Params, "ip"), "", false};
      word = "unblocked";
    } else if (type == "mail_release") {
      want = Call{"MailRelease", text(c.Params, "account"), "", false};
      word = "released";
    } else if (type == "shield_enable" || type == "shield_disable") {
      word = type == "shield_enable" ? "enabled" : "disabled";
    } else if (type == "quarantine") {
      want = Call{"Quarantine", text(c.Params, "path"), text(c.Params, "finding"), false};
      word = "quarantined";
    } else if (type == "restore") {
      want = Call{"Restore", text(c.Params, "id"), "", false};
      word = "restored";
    }
    check(ops.calls.size() == (want ? 1u : 0u), "not one operation for the command", type);
    if (want) check(ops.calls[0] == *want, "an operation got other parameters", type);
    if (word.empty()) {
      check(!out.Err.Ok() && out.Err.Text().starts_with("unknown command type \""),
            "an unknown type was not refused", type);
      check(runner->calls.empty() && lines(world.held) == heldBefore,
            "an unknown type changed something", type);
      continue;
    }
    if (out.Err.Ok()) check(out.Result == word, "the result word", type);
    if (want && (want->Op == "Quarantine" || want->Op == "Restore")) {
      check(!out.Err.Ok() && out.Result == word, "a file was moved without a root", type);
      check(runner->calls.empty() && lines(world.held) == heldBefore,
            "a quarantine command changed something else", type);
      continue;
    }

    // What reached CSF and the held-accounts file.
    const std::set<std::string> heldAfter = lines(world.held);
    const std::string target = want ? want->Target : "";
    if (want && (want->Op == "BlockIP" || want->Op == "UnblockIP")) {
      check(heldAfter == heldBefore, "an IP command changed the held accounts", type);
      if (!isIP(target)) {
        check(runner->calls.empty() && !out.Err.Ok(), "CSF ran for a target that is no IP", type);
        continue;
      }
      const std::vector<std::string> args =
          want->Op == "BlockIP" ? std::vector<std::string>{"-d", target, "ravlin-ip_block"}
                                : std::vector<std::string>{"-dr", target};
      check(runner->calls.size() == 1 && runner->calls[0] == args, "CSF ran with other arguments",
            type);
      check(out.Err.Ok(), "a valid IP command failed", type);
    } else if (want) {
      check(runner->calls.empty(), "a mail command ran CSF", type);
      if (!isAccount(target)) {
        check(heldAfter == heldBefore && !out.Err.Ok(), "an invalid account was written", type);
        continue;
      }
      std::set<std::string> expected = heldBefore;
      if (want->Op == "HoldMail") {
        expected.insert(target);
      } else {
        expected.erase(target);
      }
      check(heldAfter == expected && out.Err.Ok(), "the held accounts changed otherwise", type);
    } else {
      check(runner->calls.empty() && heldAfter == heldBefore, "a shield command acted", type);
    }
  }
  return 0;
}
