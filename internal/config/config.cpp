#include "internal/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "internal/base/keyvalue.h"
#include "internal/base/text.h"

namespace ravlin::config {
namespace {

constexpr size_t kMaxLine = 65535;

// Applies one line; blank lines, comments and lines without '=' change nothing.
void applyLine(AgentConfig& c, std::string_view line) {
  if (const std::optional<Setting> s = ParseSettingLine(line)) applyKey(c, s->Key, s->Value);
}

}  // namespace

AgentConfig Default() { return AgentConfig{}; }

bool parseBool(std::string_view v, bool current) { return ParseBoolWord(v).value_or(current); }

int64_t parseInt(std::string_view v, int64_t current) {
  if (!v.empty() && v.front() == '+') {
    v.remove_prefix(1);
    if (!v.empty() && (v.front() == '-' || v.front() == '+')) return current;
  }
  if (v.empty()) return current;
  int64_t out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || ptr != v.data() + v.size()) return current;
  return out;
}

double parseFloat(std::string_view v, double current) {
  if (!v.empty() && v.front() == '+') {
    v.remove_prefix(1);
    if (!v.empty() && (v.front() == '-' || v.front() == '+')) return current;
  }
  if (v.empty()) return current;
  // Decimal notation only: no hex floats, no "inf" or "nan" words.
  for (char ch : v) {
    if (!((ch >= '0' && ch <= '9') || ch == '.' || ch == 'e' || ch == 'E' || ch == '-' ||
          ch == '+')) {
      return current;
    }
  }
  double out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || ptr != v.data() + v.size() || !std::isfinite(out)) return current;
  return out;
}

void applyKey(AgentConfig& c, std::string_view key, std::string_view value) {
  struct Text {
    std::string_view key;
    std::string AgentConfig::*field;
  };
  struct Bool {
    std::string_view key;
    bool AgentConfig::*field;
  };
  struct Int {
    std::string_view key;
    int64_t AgentConfig::*field;
  };
  struct Float {
    std::string_view key;
    double AgentConfig::*field;
  };
  static constexpr Text texts[] = {
      {"SERVER_NAME", &AgentConfig::ServerName},
      {"FINDINGS_PATH", &AgentConfig::FindingsPath},
      {"MAIL_LOG_PATH", &AgentConfig::MailLogPath},
      {"MAIL_STATE_DIR", &AgentConfig::MailStateDir},
      {"HELD_ACCOUNTS_PATH", &AgentConfig::HeldAccountsPath},
      {"EXECUTOR_STATE_DIR", &AgentConfig::ExecutorStateDir},
      {"CSF_BIN", &AgentConfig::CSFBin},
      {"EXIM_BIN", &AgentConfig::EximBin},
      {"EXIM_USER", &AgentConfig::EximUser},
      {"EXIM_GROUP", &AgentConfig::EximGroup},
      {"BACKDOOR_ROOTS", &AgentConfig::BackdoorRoots},
      {"BACKDOOR_STATE_DIR", &AgentConfig::BackdoorStateDir},
      {"BACKDOOR_HOMES", &AgentConfig::BackdoorHomes},
      {"ALLOW_PATH", &AgentConfig::AllowPath},
      {"CONTROL_URL", &AgentConfig::ControlURL},
      {"SERVER_ID", &AgentConfig::ServerID},
      {"HMAC_SECRET", &AgentConfig::HMACSecret},
      {"FETCH_BIN", &AgentConfig::FetchBin},
      {"FETCH_USER", &AgentConfig::FetchUser},
      {"SHIELD_DISABLE_LIST", &AgentConfig::ShieldDisableList},
      {"CONTROL_SOCKET", &AgentConfig::ControlSocket},
      {"CONTROL_GROUP", &AgentConfig::ControlGroup},
      {"METRICS_PATH", &AgentConfig::MetricsPath},
      {"QUARANTINE_DIR", &AgentConfig::QuarantineDir},
  };
  static constexpr Bool bools[] = {
      {"DRY_RUN", &AgentConfig::DryRun},
      {"MAIL_ENABLED", &AgentConfig::MailEnabled},
      {"QUEUE_ENABLED", &AgentConfig::QueueEnabled},
      {"EXECUTOR_USE_SUDO", &AgentConfig::ExecutorUseSudo},
      {"BACKDOOR_ENABLED", &AgentConfig::BackdoorEnabled},
      {"RULES_EXTENDED", &AgentConfig::RulesExtended},
      {"LOG_DEBUG", &AgentConfig::LogDebug},
  };
  static constexpr Int ints[] = {
      {"SAMPLE_SECONDS", &AgentConfig::SampleSeconds},
      {"MAIL_POLL_SECONDS", &AgentConfig::MailPollSeconds},
      {"MAIL_HOURLY_THRESHOLD", &AgentConfig::MailHourlyThreshold},
      {"MAIL_COLDSTART_TRIGGER", &AgentConfig::MailColdStartTrigger},
      {"MAIL_UNIQUE_RCPT_THRESHOLD", &AgentConfig::MailUniqueRcptThreshold},
      {"MAIL_HOLD_SECONDS", &AgentConfig::MailHoldSeconds},
      {"MAIL_COOLDOWN_MINUTES", &AgentConfig::MailCooldownMinutes},
      {"EXECUTOR_POLL_SECONDS", &AgentConfig::ExecutorPollSeconds},
      {"QUEUE_POLL_SECONDS", &AgentConfig::QueuePollSeconds},
      {"QUEUE_PER_SENDER", &AgentConfig::QueuePerSender},
      {"QUEUE_TOTAL_WARN", &AgentConfig::QueueTotalWarn},
      {"QUEUE_COOLDOWN_MINUTES", &AgentConfig::QueueCooldownMinutes},
      {"BACKDOOR_POLL_SECONDS", &AgentConfig::BackdoorPollSeconds},
      {"BACKDOOR_MAX_FILE_KB", &AgentConfig::BackdoorMaxFileKB},
      {"BACKDOOR_SEEN_TTL_DAYS", &AgentConfig::BackdoorSeenTTLDays},
      {"COMMANDS_POLL_SECONDS", &AgentConfig::CommandsPollSeconds},
  };
  static constexpr Float floats[] = {
      {"LOAD_SOFT_CEILING", &AgentConfig::LoadSoftCeiling},
      {"LOAD_HARD_CEILING", &AgentConfig::LoadHardCeiling},
      {"MIN_FREE_MEM_FRAC", &AgentConfig::MinFreeMemFrac},
      {"MAIL_COLDSTART_BASELINE", &AgentConfig::MailColdStartBaseline},
  };
  for (const auto& t : texts) {
    if (t.key == key) {
      c.*t.field = std::string(value);
      return;
    }
  }
  for (const auto& b : bools) {
    if (b.key == key) {
      c.*b.field = parseBool(value, c.*b.field);
      return;
    }
  }
  for (const auto& i : ints) {
    if (i.key == key) {
      c.*i.field = parseInt(value, c.*i.field);
      return;
    }
  }
  for (const auto& f : floats) {
    if (f.key == key) {
      c.*f.field = parseFloat(value, c.*f.field);
      return;
    }
  }
}

LoadResult Load(const std::string& path) {
  LoadResult r{Default(), false, Error()};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) r.Err = SysError("open", path, errno);
    return r;
  }
  r.Found = true;
  // Lines are applied as they complete; `line` holds at most one line plus one read.
  std::string line;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.Err = SysError("read", path, errno);
      break;
    }
    if (n == 0) {
      if (!line.empty()) {
        if (line.size() > kMaxLine) {
          r.Err = Error("config: line too long in " + path);
        } else {
          applyLine(r.Config, line);
        }
      }
      break;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    bool tooLong = false;
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        // One more byte may be the carriage return that the line feed will drop.
        if (line.size() > kMaxLine + 1) tooLong = true;
        break;
      }
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > kMaxLine) {
        tooLong = true;
        break;
      }
      applyLine(r.Config, line);
      line.clear();
    }
    if (tooLong) {
      r.Err = Error("config: line too long in " + path);
      break;
    }
  }
  ::close(fd);
  return r;
}

}  // namespace ravlin::config
