#include "cmd/ravlin-agent/actor.h"

#include <set>

#include "internal/base/files.h"
#include "internal/base/quote.h"
#include "internal/base/text.h"

namespace ravlin::agent {

namespace {

// Parameters count only with the JSON type asked for; anything else is the empty text or false.
std::string textParam(const commands::ParamMap& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end() || !it->second.is_string()) return "";
  return it->second.get<std::string>();
}

bool boolParam(const commands::ParamMap& params, const std::string& key) {
  auto it = params.find(key);
  return it != params.end() && it->second.is_boolean() && it->second.get<bool>();
}

// ^[A-Za-z0-9._/\-]{1,255}$, whole text.
bool validSite(std::string_view site) {
  if (site.empty() || site.size() > 255) return false;
  for (unsigned char c : site) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '/' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

commands::Actor::Outcome cmdActor::Do(std::stop_token, const std::string& type,
                                      const commands::ParamMap& params) {
  if (type == "ip_block") {
    std::string reason = textParam(params, "reason");
    if (reason.empty()) reason = "operator block";
    return {"blocked",
            exec_.BlockIP(textParam(params, "ip"), reason, boolParam(params, "permanent"))};
  }
  if (type == "mail_hold") return {"held", exec_.HoldMail(textParam(params, "account"))};
  if (type == "ip_unblock") return {"unblocked", exec_.UnblockIP(textParam(params, "ip"))};
  if (type == "mail_release") {
    return {"released", exec_.MailRelease(textParam(params, "account"))};
  }
  if (type == "shield_enable") {
    return {"enabled", setShieldDisabled(shieldList_, textParam(params, "site"), false)};
  }
  if (type == "shield_disable") {
    return {"disabled", setShieldDisabled(shieldList_, textParam(params, "site"), true)};
  }
  return {"", Error("unknown command type " + Quote(type))};
}

Error setShieldDisabled(const std::string& path, std::string_view site, bool disable) {
  if (!validSite(site)) return Error("invalid site");

  std::string current;
  if (Result<std::string> data = ReadFile(path); data) {
    current = std::move(*data);
  } else if (!data.error().Is(ErrNotExist)) {
    // Rewriting now would drop the entries that could not be read.
    return data.error();
  }

  std::set<std::string, std::less<>> sites;
  std::string_view rest = current;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = TrimUnicodeSpace(rest.substr(0, nl));
    if (!line.empty()) sites.emplace(line);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  if (disable) {
    sites.emplace(site);
  } else if (auto it = sites.find(site); it != sites.end()) {
    sites.erase(it);
  }

  std::string out;
  for (const std::string& s : sites) {
    out += s;
    out += '\n';
  }
  return WriteFileAtomic(path, out);
}

}  // namespace ravlin::agent
