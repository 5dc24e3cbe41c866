#include "internal/mailshield/mailshield.h"

#include <emmintrin.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

#include "internal/base/calendar.h"
#include "internal/base/files.h"
#include "internal/base/quote.h"
#include "internal/base/tasks.h"
#include "internal/base/text.h"

namespace ravlin::mailshield {

namespace {

// The offset file holds a number; anything longer is garbage and reads as offset 0.
constexpr size_t kMaxOffsetFile = 4096;

std::chrono::nanoseconds holdTTL(int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000000;
  if (seconds > kMax) return std::chrono::nanoseconds::max();
  if (seconds < -kMax) return std::chrono::nanoseconds::min();
  return std::chrono::seconds(seconds);
}

// Calls `fn` for every line of `block` that may be an arrival line, in order. Lines without
// the marker's two bytes are never split out: on a busy log most lines are deliveries, and the
// search for the next "<=" passes over them 16 or 32 bytes at a time.
template <class F>
void forEachCandidateLine(std::string_view block, F&& fn) {
  const char* p = block.data();
  const char* const end = p + block.size();
  while (p < end) {
    const char* m = findMarker(std::string_view(p, static_cast<size_t>(end - p)));
    if (m == nullptr) return;
    const char* start = static_cast<const char*>(memrchr(p, '\n', static_cast<size_t>(m - p)));
    start = start == nullptr ? p : start + 1;
    const char* stop = static_cast<const char*>(memchr(m, '\n', static_cast<size_t>(end - m)));
    if (stop == nullptr) stop = end;
    fn(std::string_view(start, static_cast<size_t>(stop - start)));
    p = stop + 1;
  }
}

// The line feeds in `block`: the count runs over every byte the shield reads, most of which
// the parse only skims for "<=", so it goes sixteen bytes at a time. Byte lanes add up the
// matches of at most 255 rounds before they are summed, so none overflows.
uint64_t countLineFeeds(std::string_view block) {
  const char* p = block.data();
  const char* const end = p + block.size();
  const __m128i lf = _mm_set1_epi8('\n');
  uint64_t n = 0;
  while (end - p >= 16) {
    const char* const stop = p + std::min<ptrdiff_t>((end - p) / 16, 255) * 16;
    __m128i lanes = _mm_setzero_si128();
    for (; p < stop; p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, lf));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    n += static_cast<uint64_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
  }
  for (; p < end; ++p) n += *p == '\n';
  return n;
}

}  // namespace

std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
      out.push_back(keep ? static_cast<char>(c) : '_');
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune r = DecodeRune(s);
    out.push_back('_');
    s.remove_prefix(r.Len == 0 ? 1 : r.Len);
  }
  return out;
}

std::string shellArg(std::string_view account) {
  bool plain = !account.empty() && account[0] != '-';
  for (char c : account) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
    if (!ok) plain = false;
  }
  if (plain) return std::string(account);
  std::string out = !account.empty() && account[0] == '-' ? "-e '" : "'";
  for (char c : account) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

Module::Module(Options opt, governor::Governor& gov, finding::Emitter& emit, Holder* holder,
               Logger& log, TripObserver* observer)
    : cfg_(std::move(opt.Rules)),
      logPath_(std::move(opt.LogPath)),
      offsetPath_(std::move(opt.OffsetPath)),
      offsetIDPath_(offsetPath_ + ".id"),
      statePath_(std::move(opt.StatePath)),
      server_(std::move(opt.Server)),
      dryRun_(opt.DryRun),
      gov_(gov),
      emit_(emit),
      holder_(holder),
      log_(log),
      observer_(observer),
      loc_(Zone::Local()),
      now_(OrSystemClock(std::move(opt.Now))),
      limits_(opt.Limits),
      status_(opt.Status),
      lines_(opt.LogLines),
      bytes_(opt.LogBytes),
      follower_(logPath_, limits_, log_),
      tr_(cfg_, now_) {
  initOffset();
}

bool Module::loadState(std::stop_token stop) {
  if (loaded_) return true;
  // A state file that cannot be loaded leaves the tracker empty: no history, no cooldowns.
  if (Error err = tr_.Load(statePath_, std::move(stop)); err.Is(ErrCancelled)) return false;
  loaded_ = true;
  return true;
}

void Module::initOffset() {
  struct stat st {};
  if (stat(offsetPath_.c_str(), &st) == 0) return;
  if (stat(logPath_.c_str(), &st) != 0) return;
  writeOffset(static_cast<int64_t>(st.st_size),
              FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
}

int64_t Module::readOffset() const {
  Result<LimitedRead> data = ReadFileLimited(offsetPath_, kMaxOffsetFile);
  if (!data || data->Truncated) return 0;
  const std::string_view s = TrimASCIISpace(data->Data);
  // Digits only: a sign or anything else is garbage, and garbage means start over at 0.
  if (s.empty() || s[0] < '0' || s[0] > '9') return 0;
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return v;
}

// The offset file holds only a number, the offset in the log file being read. Which file that
// is goes into the identity file beside it, written after it and trusted only while the two
// agree. So a restart after the log was rotated finds the old file under its new name and
// reads its rest before the new log; without the identity file (first start after an upgrade,
// or a crash between the two writes) the offset is taken for the file at the path, as always.
Position Module::savedPosition() const {
  Position pos{readOffset(), std::nullopt};
  Result<LimitedRead> data = ReadFileLimited(offsetIDPath_, kMaxOffsetFile);
  if (!data || data->Truncated) return pos;
  unsigned long long dev = 0, ino = 0;
  long long off = 0;
  char extra = 0;
  if (sscanf(data->Data.c_str(), "%llu %llu %lld %c", &dev, &ino, &off, &extra) == 3 &&
      off == pos.Offset) {
    pos.File = FileID{dev, ino};
  }
  return pos;
}

void Module::writeOffset(int64_t offset, std::optional<FileID> file) {
  // WriteFileAtomic reports a failed temporary file and a failed rename alike; both leave the
  // old files in place. The follower keeps its position in memory, so this run reads on from
  // where it is; only a restart goes back to the saved offset.
  if (Error err = WriteFileAtomic(offsetPath_, std::to_string(offset)); !err.Ok()) {
    log_.Warn("mailshield: could not write offset", {{"err", err}});
    return;
  }
  if (!file) return;
  const std::string id =
      std::to_string(file->Dev) + " " + std::to_string(file->Ino) + " " + std::to_string(offset);
  if (Error err = WriteFileAtomic(offsetIDPath_, id); !err.Ok()) {
    log_.Warn("mailshield: could not write offset", {{"err", err}});
  }
}

LogFollower::ReadResult Module::readNew(const LogFollower::LineSink& sink) {
  if (!resumed_) {
    follower_.Resume(savedPosition());
    resumed_ = true;
  }
  return follower_.Read(sink);
}

int Module::pollOnce(std::stop_token stop) {
  if (!loadState(stop)) return 0;
  if (Error err = gov_.Gate(stop, governor::CostMedium); !err.Ok()) {
    if (err.Is(ErrCancelled)) return 0;
    log_.Warn("mailshield: deferred by governor", {{"err", err}});
    PostRun(status_, "mailshield", kRunDeferred, err.Text());
    return 0;
  }
  int fired = 0;
  int64_t messages = 0;
  retryNextPoll_.clear();
  const LogFollower::ReadResult rr = readNew([&](std::string_view lines, int64_t) {
    if (lines_ != nullptr) lines_->Inc(countLineFeeds(lines));
    metrics::Inc(bytes_, lines.size());
    forEachCandidateLine(lines, [&](std::string_view line) {
      if (!ParseInto(line, loc_, ev_)) return;
      ++messages;
      std::optional<Trip> trip = tr_.Observe(ev_);
      if (!trip) return;
      // A hold that failed is asked for again at the next poll, not at every message of this
      // one: the burst's later lines in this read would only repeat the same failure.
      if (!retryNextPoll_.empty() && retryNextPoll_.contains(trip->Account)) {
        tr_.RestoreCooldown(*trip);
        return;
      }
      ++fired;
      if (!handleTrip(ev_, *trip)) {
        tr_.RestoreCooldown(*trip);
        retryNextPoll_.insert(trip->Account);
      }
    });
  });
  if (!rr.ok) {
    PostRun(status_, "mailshield", kRunFailed, "cannot read " + logPath_);
    return fired;
  }
  if (!rr.moved) {
    PostRun(status_, "mailshield", kRunOK, "no new lines");
    return fired;
  }
  writeOffset(rr.newOffset, follower_.Current());
  tr_.Prune(ToUnix(now_()).Sec);
  saveState();
  if (fired > 0) log_.Info("mailshield: fired", {{"count", fired}});
  PostRun(status_, "mailshield", kRunOK,
          Counted(messages, "message") + ", " + Counted(fired, "trip"));
  return fired;
}

bool Module::handleTrip(const Event& ev, const Trip& trip) {
  const int64_t t = ev.HasTime() ? ev.Time.Sec : ToUnix(now_()).Sec;
  const std::string hold = std::to_string(cfg_.HoldSeconds);
  const char* action = dryRun_ ? "would_hold" : "hold_requested";

  finding::Finding f;
  f.ID = "mail-shield-" + server_ + "-" + sanitize(trip.Account) + "-" + trip.Kind + "-" +
         UTCHourBucket(t);
  f.TS = FormatRFC3339(UnixTime{t, 0});
  f.TSEpoch = t;
  f.Module = "mail-shield";
  f.Server = server_;
  f.Severity = trip.Severity;
  f.Metric = "outbound_" + trip.Kind;
  f.Subject = trip.Message;
  f.Account = trip.Account;
  f.SrcIP = ev.SrcIP;
  f.RecommendedAction = "Investigate account " + trip.Account +
                        " for a compromised script or leaked SMTP credentials. "
                        "RAVLIN would place a " +
                        hold +
                        "s mail-only hold (website stays online). "
                        "Manual hold: hold the account's outbound mail in WHM; release after "
                        "verifying. Also run: grep " +
                        shellArg(trip.Account) + " /var/log/exim_mainlog | tail -50";
  f.Extra = {
      {"kind", trip.Kind},
      {"hour_count", trip.HourCount},
      {"baseline_daily", trip.BaselineDaily},
      {"unique_recipients", trip.UniqueRecipients},
      {"hold_seconds", cfg_.HoldSeconds},
      {"action", action},
      {"dry_run", dryRun_},
  };
  const std::string id = f.ID;
  finding::EmitOrLog(emit_, std::move(f), log_, "mailshield: emit failed");
  log_.Warn("mailshield trip", {{"account", trip.Account},
                                {"kind", trip.Kind},
                                {"severity", trip.Severity},
                                {"hour_count", trip.HourCount},
                                {"action", action}});
  bool settled = true;
  if (holder_ != nullptr) {
    const HoldResult r = holder_->RequestMailHold(trip.Account, trip.Message, trip.Severity,
                                                  holdTTL(cfg_.HoldSeconds));
    if (!r.Err.Ok()) {
      log_.Error("mailshield: mail-hold request failed",
                 {{"account", trip.Account}, {"err", r.Err}});
      // The cooldown starts only with a hold in force (or recorded in dry-run mode): a failed
      // hold must not give the sender a free hour. A refused name cannot be mended by asking
      // again.
      settled = !r.Retry;
    }
  }
  if (observer_ != nullptr) observer_->Tripped(trip.Account, id, trip.Severity);
  return settled;
}

void Module::Run(std::stop_token stop, std::chrono::nanoseconds period) {
  Ticker ticker(period);
  pollOnce(stop);
  while (ticker.Wait(stop)) pollOnce(stop);
  // The last save is the one a restart reads: a failure is reported like any other.
  if (loaded_) saveState();
}

void Module::saveState() {
  if (Error err = tr_.Save(statePath_); !err.Ok()) {
    log_.Warn("mailshield: could not persist state", {{"err", err}});
  }
}

}  // namespace ravlin::mailshield
