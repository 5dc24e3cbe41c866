// The rules for the control server's URL, in the agent's own process. libcurl, which sends the
// poll, lives in the fetch program; it checks the URL again with its own parser before every
// exchange, so a URL is used only when both accept it. This parser is the stricter of the two:
// anything it does not plainly understand (spaces, control bytes, backslashes, numeric IPv4
// forms other than dotted quads) is refused.
#include "internal/commands/url.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>

#include "internal/commands/commands.h"

namespace ravlin::commands {

namespace {

bool isSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme (lower case) and host (IPv6 without brackets) of an absolute URL, or an error.
struct Parts {
  std::string scheme{};
  std::string host{};
};

Result<Parts> split(std::string_view url) {
  const Error invalid("commands: invalid control URL");
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f || c == '\\') return Fail(invalid);
  }
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return Fail(invalid);
  Parts p;
  for (size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(url[i], i == 0)) return Fail(invalid);
    p.scheme += static_cast<char>(tolower(static_cast<unsigned char>(url[i])));
  }
  const size_t start = colon + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  std::string_view authority = url.substr(start, end - start);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(invalid);
    p.host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return Fail(invalid);
    if (!rest.empty()) port = rest.substr(1);
    in6_addr v6{};
    if (inet_pton(AF_INET6, p.host.c_str(), &v6) != 1) return Fail(invalid);
  } else {
    const size_t c = authority.find(':');
    p.host = authority.substr(0, c);
    if (c != std::string_view::npos) port = authority.substr(c + 1);
    for (char ch : p.host) {
      const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                      (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_';
      if (!ok) return Fail(invalid);
    }
  }
  if (p.host.empty() || port.size() > 5) return Fail(invalid);
  unsigned portNumber = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return Fail(invalid);
    portNumber = portNumber * 10 + static_cast<unsigned>(ch - '0');
  }
  if (portNumber > 65535) return Fail(invalid);
  return p;
}

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  if (strcasecmp(host.c_str(), "localhost") == 0) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

Error CheckURL(std::string_view url) {
  Result<Parts> p = split(url);
  if (!p) return p.error();
  if (p->scheme == "https") return Error();
  if (p->scheme == "http" && IsLoopbackHost(p->host)) return Error();
  return Error("commands: control URL must use https (http only to a loopback host)");
}

std::string RedactURL(std::string_view url) {
  // Textual, so that nothing but the password changes: user information ends at the last '@'
  // before the path, and its password starts after its first ':'.
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out.append(url.substr(start + at));
  return out;
}

}  // namespace ravlin::commands
