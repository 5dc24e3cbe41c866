// ravlin-fetch: performs one exchange with the control server for the agent and exits. The
// request comes framed on standard input, the reply goes framed to standard output
// (internal/commands/fetch.h); nothing secret is on the command line or in the environment.
// Started as root, it first switches to an unprivileged account, so that TLS and the parsing of
// what the network sends never run with root's rights.
//
//   ravlin-fetch [-user NAME]     NAME: the account to switch to (default nobody)
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/commands/commands.h"
#include "internal/commands/fetch.h"

namespace {

namespace rc = ravlin::commands;

// A request is a few results and headers; this bounds what a confused caller can make us hold.
constexpr size_t kMaxRequestBytes = 64 << 20;

ravlin::Error dropPrivileges(const std::string& user) {
  if (geteuid() != 0 && getuid() != 0) return ravlin::Error();
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  const int err = getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
  if (found == nullptr) {
    return ravlin::Error("fetch: unknown user \"" + user + "\"" +
                         (err != 0 ? std::string(": ") + std::strerror(err) : ""));
  }
  if (pw.pw_uid == 0) return ravlin::Error("fetch: user \"" + user + "\" is root; refusing");
  if (setgroups(0, nullptr) != 0 || setgid(pw.pw_gid) != 0 || setuid(pw.pw_uid) != 0) {
    return ravlin::Error("fetch: cannot switch to user \"" + user + "\": " + std::strerror(errno));
  }
  // A setuid that changed only some of the ids would leave a way back.
  if (setuid(0) == 0 || geteuid() == 0 || getegid() == 0) {
    return ravlin::Error("fetch: root privileges still held after switching to \"" + user + "\"");
  }
  return ravlin::Error();
}

// Other processes of the account (on cPanel, Apache's may run as nobody) must not attach to this
// one or read its memory, which holds the URL and the signed request. The kernel clears the flag
// on the switch from root unless fs.suid_dumpable says otherwise; this does not depend on it.
ravlin::Error undumpable() {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return ravlin::Error(std::string("fetch: cannot make the process non-dumpable: ") +
                         std::strerror(errno));
  }
  return ravlin::Error();
}

ravlin::Error readInput(std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(0, buf, sizeof buf);
    if (n == 0) return ravlin::Error();
    if (n < 0) {
      if (errno == EINTR) continue;
      return ravlin::Error(std::string("fetch: reading the request: ") + std::strerror(errno));
    }
    if (out.size() + static_cast<size_t>(n) > kMaxRequestBytes) {
      return ravlin::Error("fetch: request larger than " + std::to_string(kMaxRequestBytes) +
                           " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

bool writeAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(1, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int fail(const ravlin::Error& err) {
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string user = "nobody";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-user" && i + 1 < argc) {
      user = argv[++i];
    } else {
      return fail(ravlin::Error("fetch: usage: ravlin-fetch [-user NAME] < request"));
    }
  }
  if (ravlin::Error err = dropPrivileges(user); !err.Ok()) return fail(err);
  if (ravlin::Error err = undumpable(); !err.Ok()) return fail(err);

  std::string input;
  if (ravlin::Error err = readInput(input); !err.Ok()) return fail(err);
  ravlin::Result<rc::FetchRequest> req = rc::DecodeFetchRequest(input);
  if (!req) return fail(req.error());

  const std::shared_ptr<rc::HTTPClient> client =
      rc::NewCurlClient({.Timeout = req->Timeout, .CAFile = req->CAFile});
  // The caller ends the exchange by killing this process: nothing here waits for a stop.
  const ravlin::Result<rc::HTTPResponse> reply =
      client->Post(std::stop_token(), req->HTTP, req->MaxBody);
  if (!writeAll(rc::EncodeFetchReply(reply))) {
    return fail(ravlin::Error(std::string("fetch: writing the reply: ") + std::strerror(errno)));
  }
  return 0;
}
