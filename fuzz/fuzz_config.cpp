// Writes an agent configuration file from settings the input chooses, in the many ways the file
// may spell them (white space, quotes, case of booleans, signs and leading zeros, CR LF, comments,
// unknown keys, lines without '=', values that do not parse, lines up to and past the 65,535-byte
// limit, the 64 KiB read boundary anywhere), loads it, and checks that every one of the 51
// fields holds exactly what the lines said: the last valid value of its key, the default
// otherwise, nothing after an over-long line.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/util.h"
#include "internal/config/config.h"

using ravlin::config::AgentConfig;
using ravlin::fuzz::Spaces;

namespace {

constexpr size_t kMaxLine = 65535;

enum class Type { Text, Bool, Int, Float };

// The keys as the operator's documentation lists them, with the field each fills.
struct Key {
  const char* name;
  Type type;
  std::string AgentConfig::*text = nullptr;
  bool AgentConfig::*flag = nullptr;
  int64_t AgentConfig::*integer = nullptr;
  double AgentConfig::*real = nullptr;
};

Key text(const char* n, std::string AgentConfig::*f) { return {n, Type::Text, f}; }
Key flag(const char* n, bool AgentConfig::*f) { return {n, Type::Bool, nullptr, f}; }
Key integer(const char* n, int64_t AgentConfig::*f) { return {n, Type::Int, nullptr, nullptr, f}; }
Key real(const char* n, double AgentConfig::*f) {
  return {n, Type::Float, nullptr, nullptr, nullptr, f};
}

const Key kKeys[] = {
    text("SERVER_NAME", &AgentConfig::ServerName),
    flag("DRY_RUN", &AgentConfig::DryRun),
    real("LOAD_SOFT_CEILING", &AgentConfig::LoadSoftCeiling),
    real("LOAD_HARD_CEILING", &AgentConfig::LoadHardCeiling),
    real("MIN_FREE_MEM_FRAC", &AgentConfig::MinFreeMemFrac),
    integer("SAMPLE_SECONDS", &AgentConfig::SampleSeconds),
    text("FINDINGS_PATH", &AgentConfig::FindingsPath),
    flag("MAIL_ENABLED", &AgentConfig::MailEnabled),
    text("MAIL_LOG_PATH", &AgentConfig::MailLogPath),
    text("MAIL_STATE_DIR", &AgentConfig::MailStateDir),
    integer("MAIL_POLL_SECONDS", &AgentConfig::MailPollSeconds),
    integer("MAIL_HOURLY_THRESHOLD", &AgentConfig::MailHourlyThreshold),
    real("MAIL_COLDSTART_BASELINE", &AgentConfig::MailColdStartBaseline),
    integer("MAIL_COLDSTART_TRIGGER", &AgentConfig::MailColdStartTrigger),
    integer("MAIL_UNIQUE_RCPT_THRESHOLD", &AgentConfig::MailUniqueRcptThreshold),
    integer("MAIL_HOLD_SECONDS", &AgentConfig::MailHoldSeconds),
    integer("MAIL_COOLDOWN_MINUTES", &AgentConfig::MailCooldownMinutes),
    text("HELD_ACCOUNTS_PATH", &AgentConfig::HeldAccountsPath),
    text("EXECUTOR_STATE_DIR", &AgentConfig::ExecutorStateDir),
    text("CSF_BIN", &AgentConfig::CSFBin),
    flag("EXECUTOR_USE_SUDO", &AgentConfig::ExecutorUseSudo),
    integer("EXECUTOR_POLL_SECONDS", &AgentConfig::ExecutorPollSeconds),
    flag("QUEUE_ENABLED", &AgentConfig::QueueEnabled),
    text("EXIM_BIN", &AgentConfig::EximBin),
    text("EXIM_USER", &AgentConfig::EximUser),
    text("EXIM_GROUP", &AgentConfig::EximGroup),
    integer("QUEUE_POLL_SECONDS", &AgentConfig::QueuePollSeconds),
    integer("QUEUE_PER_SENDER", &AgentConfig::QueuePerSender),
    integer("QUEUE_TOTAL_WARN", &AgentConfig::QueueTotalWarn),
    integer("QUEUE_COOLDOWN_MINUTES", &AgentConfig::QueueCooldownMinutes),
    flag("BACKDOOR_ENABLED", &AgentConfig::BackdoorEnabled),
    text("BACKDOOR_ROOTS", &AgentConfig::BackdoorRoots),
    integer("BACKDOOR_POLL_SECONDS", &AgentConfig::BackdoorPollSeconds),
    integer("BACKDOOR_MAX_FILE_KB", &AgentConfig::BackdoorMaxFileKB),
    integer("BACKDOOR_SEEN_TTL_DAYS", &AgentConfig::BackdoorSeenTTLDays),
    text("BACKDOOR_STATE_DIR", &AgentConfig::BackdoorStateDir),
    flag("RULES_EXTENDED", &AgentConfig::RulesExtended),
    text("ALLOW_PATH", &AgentConfig::AllowPath),
    text("BACKDOOR_HOMES", &AgentConfig::BackdoorHomes),
    flag("LOG_DEBUG", &AgentConfig::LogDebug),
    text("CONTROL_URL", &AgentConfig::ControlURL),
    text("SERVER_ID", &AgentConfig::ServerID),
    text("HMAC_SECRET", &AgentConfig::HMACSecret),
    integer("COMMANDS_POLL_SECONDS", &AgentConfig::CommandsPollSeconds),
    text("FETCH_BIN", &AgentConfig::FetchBin),
    text("FETCH_USER", &AgentConfig::FetchUser),
    text("SHIELD_DISABLE_LIST", &AgentConfig::ShieldDisableList),
    text("CONTROL_SOCKET", &AgentConfig::ControlSocket),
    text("CONTROL_GROUP", &AgentConfig::ControlGroup),
    text("METRICS_PATH", &AgentConfig::MetricsPath),
    text("QUARANTINE_DIR", &AgentConfig::QuarantineDir),
};
static_assert(std::size(kKeys) == 51);

constexpr const char* kBadBools[] = {"", "maybe", "y", "n", "2", "tru", "yes!", "o n", "\"\""};
constexpr const char* kBadInts[] = {
    "",         "+",     "-",   "+-1", "1.5", "0x10", "9223372036854775808",
    "1e3",      "30s",   "1 2", "++1", "--1", "-+1",  "-9223372036854775809",
    "\xd9\xa1", "1_000", "0b1", "+ 1", "1-"};
constexpr const char* kBadFloats[] = {
    "",      "inf", "-inf", "nan", "NaN", "infinity", "1e400", "-1e400", "0x1p3", "1,5",
    "1.2.3", "+-1", "e5",   ".",   "1e",  "--1",      "1e+",   "+",      "0.5f",  "1 e3"};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool isQuote(char c) { return c == '"' || c == '\''; }

std::string quotes(FuzzedDataProvider& in) {
  std::string out;
  for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 2); n > 0; --n) {
    out.push_back(in.ConsumeBool() ? '"' : '\'');
  }
  return out;
}

std::string noLineFeed(std::string s) {
  std::erase(s, '\n');
  return s;
}

// A text value the file can carry: no line feed, nothing the trimming would take off its ends.
std::string textValue(FuzzedDataProvider& in) {
  std::string v = noLineFeed(in.ConsumeRandomLengthString(300));
  size_t b = 0, e = v.size();
  while (b < e && (isSpace(v[b]) || isQuote(v[b]))) ++b;
  while (e > b && (isSpace(v[e - 1]) || isQuote(v[e - 1]))) --e;
  return v.substr(b, e - b);
}

std::string randomCase(FuzzedDataProvider& in, std::string s) {
  for (char& c : s) {
    if (in.ConsumeBool()) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

template <size_t N>
const char* pick(FuzzedDataProvider& in, const char* const (&list)[N]) {
  return list[in.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

// The value text of a setting and what it does to the field.
struct Setting {
  std::string text;
  bool valid = false;
  std::string textValue;
  bool flagValue = false;
  int64_t intValue = 0;
  double realValue = 0;
};

Setting setting(FuzzedDataProvider& in, const Key& key) {
  Setting s;
  const bool valid = in.ConsumeIntegralInRange<int>(0, 4) != 0;
  switch (key.type) {
    case Type::Text:
      s.valid = true;
      s.textValue = textValue(in);
      s.text = s.textValue;
      break;
    case Type::Bool: {
      if (!valid) {
        s.text = pick(in, kBadBools);
        break;
      }
      static constexpr const char* kWords[] = {"1", "true", "yes", "on", "0", "false", "no", "off"};
      const size_t w = in.ConsumeIntegralInRange<size_t>(0, std::size(kWords) - 1);
      s.valid = true;
      s.flagValue = w < 4;
      s.text = randomCase(in, kWords[w]);
      break;
    }
    case Type::Int: {
      if (!valid) {
        s.text = pick(in, kBadInts);
        break;
      }
      s.valid = true;
      s.intValue = in.ConsumeIntegral<int64_t>();
      std::string digits = std::to_string(s.intValue);
      const bool negative = digits[0] == '-';
      if (negative) digits.erase(0, 1);
      digits.insert(0, in.ConsumeIntegralInRange<size_t>(0, 2), '0');
      s.text = (negative ? "-" : (in.ConsumeBool() ? "+" : "")) + digits;
      break;
    }
    case Type::Float: {
      if (!valid) {
        s.text = pick(in, kBadFloats);
        break;
      }
      double v = 0;
      const uint64_t bits = in.ConsumeIntegral<uint64_t>();
      std::memcpy(&v, &bits, sizeof v);
      if (!std::isfinite(v)) v = static_cast<double>(bits % 1000) / 8;
      s.valid = true;
      s.realValue = v;
      char buf[64];
      std::snprintf(buf, sizeof buf, in.ConsumeBool() ? "%.17g" : "%.17e", v);
      s.text = (v >= 0 && !std::signbit(v) && in.ConsumeBool() ? "+" : "") + std::string(buf);
      break;
    }
  }
  return s;
}

void apply(AgentConfig& c, const Key& key, const Setting& s) {
  if (!s.valid) return;
  switch (key.type) {
    case Type::Text:
      c.*key.text = s.textValue;
      break;
    case Type::Bool:
      c.*key.flag = s.flagValue;
      break;
    case Type::Int:
      c.*key.integer = s.intValue;
      break;
    case Type::Float:
      c.*key.real = s.realValue;
      break;
  }
}

[[noreturn]] void fail(const Key& key, const std::string& file) {
  std::fprintf(stderr, "config: %s does not hold what the file says (%zu bytes)\n", key.name,
               file.size());
  std::abort();
}

void compare(const AgentConfig& got, const AgentConfig& want, const std::string& file) {
  for (const Key& k : kKeys) {
    switch (k.type) {
      case Type::Text:
        if (got.*k.text != want.*k.text) fail(k, file);
        break;
      case Type::Bool:
        if (got.*k.flag != want.*k.flag) fail(k, file);
        break;
      case Type::Int:
        if (got.*k.integer != want.*k.integer) fail(k, file);
        break;
      case Type::Float:
        // Bit for bit: -0 and 0 differ.
        if (std::memcmp(&(got.*k.real), &(want.*k.real), sizeof(double)) != 0) fail(k, file);
        break;
    }
  }
}

struct Line {
  std::string text;  // without its line end
  const char* end = "\n";
  const Key* key = nullptr;  // a setting of this key, when not null
  Setting value;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool lastWithoutLineFeed = in.ConsumeBool();
  std::vector<Line> lines;
  // Past a few read buffers the file only grows slower to load.
  for (size_t total = 0; in.remaining_bytes() > 0 && total < 300'000;) {
    Line l;
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
      case 0:
      case 1: {  // a setting of a known key
        l.key = &kKeys[in.ConsumeIntegralInRange<size_t>(0, std::size(kKeys) - 1)];
        l.value = setting(in, *l.key);
        l.text = Spaces(in, 3) + l.key->name + Spaces(in, 3) + "=" + Spaces(in, 3) + quotes(in) +
                 l.value.text + quotes(in) + Spaces(in, 3);
        break;
      }
      case 2: {  // a key that is not one: lower case, or with a character more
        std::string name = kKeys[in.ConsumeIntegralInRange<size_t>(0, std::size(kKeys) - 1)].name;
        if (in.ConsumeBool()) {
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else {
          name += in.ConsumeBool() ? "_" : "S";
        }
        l.text = name + "=" + noLineFeed(in.ConsumeRandomLengthString(100));
        break;
      }
      case 3:  // a comment, whatever follows the '#', an '=' included
        l.text = Spaces(in, 3) + "#" + noLineFeed(in.ConsumeRandomLengthString(200));
        break;
      case 4:  // a line without '='
        l.text = noLineFeed(in.ConsumeRandomLengthString(200));
        std::erase(l.text, '=');
        break;
      case 5:  // blank
        l.text = Spaces(in, 3);
        break;
      case 6:  // a long comment: moves what follows across the 64 KiB read boundary
        l.text = "#" + std::string(in.ConsumeIntegralInRange<size_t>(0, 70000), 'x');
        break;
      case 7:  // a long text setting, around the line limit
        l.key = &kKeys[0];
        l.value.valid = true;
        l.value.textValue =
            std::string(kMaxLine - 12 - 64 + in.ConsumeIntegralInRange<size_t>(0, 128), 'v');
        l.value.text = l.value.textValue;
        l.text = std::string(l.key->name) + "=" + l.value.text;
        break;
    }
    l.end = in.ConsumeBool() ? "\r\n" : "\n";
    total += l.text.size() + 2;
    lines.push_back(std::move(l));
  }
  if (lastWithoutLineFeed && !lines.empty()) lines.back().end = "";

  // A line ends at a line feed and a carriage return just before it is dropped; the last line
  // needs no line feed. Nothing after an over-long line is read.
  AgentConfig want = ravlin::config::Default();
  std::string file;
  bool tooLong = false;
  for (const Line& l : lines) {
    file += l.text;
    file += l.end;
    if (tooLong) continue;
    size_t length = l.text.size();
    if (std::strcmp(l.end, "\n") == 0 && !l.text.empty() && l.text.back() == '\r') --length;
    if (length > kMaxLine) {
      tooLong = true;
    } else if (l.key != nullptr) {
      apply(want, *l.key, l.value);
    }
  }

  static const int fd = ::memfd_create("agent.conf", 0);
  if (fd < 0) return 0;
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size())) {
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const ravlin::config::LoadResult got = ravlin::config::Load(path);
  if (!got.Found) std::abort();
  const std::string wantErr = tooLong ? "config: line too long in " + path : "";
  if (got.Err.Text() != wantErr) {
    std::fprintf(stderr, "config: error %s, want %s\n", got.Err.Text().c_str(), wantErr.c_str());
    std::abort();
  }
  compare(got.Config, want, file);
  return 0;
}
