/*
 * Turns each operator command from the command channel into one call on the executor's operations,
 * or into an edit of the shield-disable list, and returns the command's result word together with
 * whatever error that call gave. Parameters are read through two helpers that accept only the
 * expected JSON type. An absent or wrongly typed value therefore reaches the operation as "" or
 * false, where the operation's own target check fails it. A site is checked against its character
 * set before the list file is touched.
 */
#include "cmd/ravlin-agent/actor.h"

#include "internal/base/namelist.h"
#include "internal/base/quote.h"

namespace ravlin::agent {

namespace {

// Parameters count only with the JSON type asked for; anything else is the empty text or false.
std::string textParam(const commands::ParamMap& params, const std::string& key) {
  auto it = params.find(key);
  // A missing key and a value of any other JSON type both give "": {"finding":42} reaches
  // Quarantine as an empty finding, and {"ip":["x"]} as an empty IP.
  if (it == params.end() || !it->second.is_string()) return "";
  return it->second.get<std::string>();
}

bool boolParam(const commands::ParamMap& params, const std::string& key) {
  auto it = params.find(key);
  // Only a JSON true counts: the string "true" or the number 1 gives false, so a block is
  // permanent only when asked for with a real boolean.
  return it != params.end() && it->second.is_boolean() && it->second.get<bool>();
}

}  // namespace

// ^[A-Za-z0-9._/\-]{1,255}$, whole text.
bool ValidSite(std::string_view site) {
  if (site.empty() || site.size() > 255) return false;
  // Taken as unsigned char so that every byte of a multibyte UTF-8 character falls outside all the
  // ranges: "café" is refused.
  for (unsigned char c : site) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '/' || c == '-';
    if (!ok) return false;
  }
  return true;
}

commands::Actor::Outcome cmdActor::Do(std::stop_token, const std::string& type,
                                      const commands::ParamMap& params) {
  if (type == "ip_block") {
    std::string reason = textParam(params, "reason");
    // An absent, empty or non-string reason all end here, so every block carries a reason.
    if (reason.empty()) reason = "operator block";
    return {std::string(kWordBlocked),
            exec_.BlockIP(textParam(params, "ip"), reason, boolParam(params, "permanent"))};
  }
  if (type == "mail_hold") {
    return {std::string(kWordHeld), exec_.HoldMail(textParam(params, "account"))};
  }
  if (type == "ip_unblock") {
    return {std::string(kWordUnblocked), exec_.UnblockIP(textParam(params, "ip"))};
  }
  if (type == "mail_release") {
    return {std::string(kWordReleased), exec_.MailRelease(textParam(params, "account"))};
  }
  if (type == "shield_enable") {
    return {std::string(kWordEnabled),
            setShieldDisabled(shieldList_, textParam(params, "site"), false)};
  }
  if (type == "shield_disable") {
    return {std::string(kWordDisabled),
            setShieldDisabled(shieldList_, textParam(params, "site"), true)};
  }
  if (type == "quarantine") {
    Result<std::string> id =
        exec_.Quarantine(textParam(params, "path"), textParam(params, "finding"));
    // On failure the word comes alone, with no id; on success the id follows a space.
    if (!id) return {std::string(kWordQuarantined), id.error()};
    return {std::string(kWordQuarantined) + " " + *id, Error()};
  }
  if (type == "restore") {
    return {std::string(kWordRestored), exec_.Restore(textParam(params, "id"))};
  }
  // Quote makes quotes, backslashes, control bytes and NULs in the unknown type visible in the
  // error; the result word is empty.
  return {"", Error("unknown command type " + Quote(type))};
}

Error setShieldDisabled(const std::string& path, std::string_view site, bool disable) {
  // Checked before SetNameListed, so an invalid site never reads or rewrites the list.
  if (!ValidSite(site)) return Error("invalid site");
  return SetNameListed(path, site, disable);
}

}  // namespace ravlin::agent
