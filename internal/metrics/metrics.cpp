/*
 * Turns a registry into the Prometheus text exposition and keeps a file of it current.
 * Registry::Counters and Gauges validate each declaration, aborting on a bad or repeated name, and
 * append the family. Render walks the families in declaration order, writing HELP and TYPE lines
 * and then every series through Family::Each, with counters as integers and gauges through
 * FormatValue. WriteFile replaces the file atomically, and RunWriter calls it at start, on each
 * tick and once after stop.
 */
#include "internal/metrics/metrics.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "internal/base/files.h"
#include "internal/base/tasks.h"

namespace ravlin::metrics {
namespace {

// The text format escapes a backslash and a line feed everywhere, a double quote only inside a
// label value.
std::string escape(std::string_view v, bool quote) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    // For example a"b\c becomes a\"b\\c in a label value but a"b\\c in HELP text.
    if (c == '\\' || (quote && c == '"')) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

bool validName(std::string_view n, bool label) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    const char c = n[i];
    const bool alpha =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (!label && c == ':');
    // The first character must be a letter, an underscore or, for metric names only, a colon;
    // digits count only from the second on, so "9x" and "a-b" fail and "a9" passes.
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return !(label && n.starts_with("__"));
}

void appendSeries(std::string& out, const std::string& name, const std::vector<std::string>& labels,
                  const std::vector<std::string>& values, const std::string& value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) out += ',';
      out += labels[i];
      out += "=\"";
      // Labels and values pair up by index; Family::With resizes every key to the label count, so
      // the two lists have the same length.
      out += EscapeLabelValue(values[i]);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

template <class Value, class Format>
void appendFamily(std::string& out, const Family<Value>& f, const char* type, Format format) {
  out += "# HELP " + f.Name() + " " + EscapeHelp(f.Help()) + "\n";
  out += "# TYPE " + f.Name() + " " + type + "\n";
  // Each holds the family's lock while its series are written and yields them sorted by label
  // values, so series keep the same order from one write to the next.
  f.Each([&](const std::vector<std::string>& values, const Value& v) {
    appendSeries(out, f.Name(), f.Labels(), values, format(v));
  });
}

}  // namespace

std::string EscapeLabelValue(std::string_view v) { return escape(v, true); }

std::string EscapeHelp(std::string_view v) { return escape(v, false); }

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Whole numbers up to 2^53 print as integers: timestamps and counts read naturally.
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    // Below 2^53 every whole double is exact and fits in int64, so the cast loses nothing:
    // 1783160103.0 prints as 1783160103, and -0.0 as 0.
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    return std::string(buf, r.ptr);
  }
  // to_chars without a precision gives the shortest text that parses back to the same double, so
  // 0.1 prints as 0.1.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void Registry::declare(const std::string& name, const std::vector<std::string>& labels, Kind kind) {
  bool ok = validName(name, false) && (kind != Kind::Counter || name.ends_with("_total"));
  for (const auto& l : labels) ok = ok && validName(l, true);
  // Names are compared across both kinds, so a gauge cannot take a counter's name.
  for (const auto& e : families_) {
    const std::string& other = e.kind == Kind::Counter ? e.counters->Name() : e.gauges->Name();
    ok = ok && other != name;
  }
  // Callers get a reference and no error to check, so a broken declaration stops the process here.
  if (!ok) {
    std::fprintf(stderr, "metrics: invalid or repeated declaration of %s\n", name.c_str());
    std::abort();
  }
}

Family<Counter>& Registry::Counters(std::string name, std::string help,
                                    std::vector<std::string> labels) {
  std::lock_guard lock(mu_);
  declare(name, labels, Kind::Counter);
  // The Family sits behind a unique_ptr, so the reference returned stays valid when families_
  // reallocates on later declarations.
  Entry& e = families_.emplace_back();
  e.kind = Kind::Counter;
  e.counters =
      std::make_unique<Family<Counter>>(std::move(name), std::move(help), std::move(labels));
  return *e.counters;
}

Family<Gauge>& Registry::Gauges(std::string name, std::string help,
                                std::vector<std::string> labels) {
  std::lock_guard lock(mu_);
  declare(name, labels, Kind::Gauge);
  Entry& e = families_.emplace_back();
  e.kind = Kind::Gauge;
  e.gauges = std::make_unique<Family<Gauge>>(std::move(name), std::move(help), std::move(labels));
  return *e.gauges;
}

std::string Registry::Render() const {
  std::string out;
  std::lock_guard lock(mu_);
  for (const auto& e : families_) {
    if (e.kind == Kind::Counter) {
      // Counters print from their uint64 through to_string, not through FormatValue's double,
      // which would round counts above 2^53.
      appendFamily(out, *e.counters, "counter",
                   [](const Counter& c) { return std::to_string(c.Value()); });
    } else {
      appendFamily(out, *e.gauges, "gauge", [](const Gauge& g) { return FormatValue(g.Value()); });
    }
  }
  return out;
}

Error WriteFile(const Registry& reg, const std::string& path) {
  Error err = WriteFileAtomic(path, reg.Render(), 0644);
  if (!err.Ok()) return Error::Wrap("metrics: write failed: " + err.Text(), err);
  return Error();
}

void RunWriter(std::stop_token stop, const Registry& reg, const std::string& path,
               std::chrono::nanoseconds period, Logger& log, std::string_view word,
               const std::function<void()>& refresh) {
  // Holds the error text of the previous write; every write overwrites it, success included, so a
  // warning repeats only when the text changes.
  std::string lastErr;
  auto write = [&] {
    // Refresh runs before each render, so the gauges it sets from their owners are current in that
    // write.
    if (refresh) refresh();
    const Error err = WriteFile(reg, path);
    if (!err.Ok() && err.Text() != lastErr) {
      log.Warn(std::string(word) + ": metrics write failed", {{"path", path}, {"err", err}});
    }
    lastErr = err.Text();
  };
  // Writing before the first tick puts a file in place at start rather than one period later.
  write();
  // The loop ends when Wait returns false, and the final write below follows it.
  Ticker ticker(period);
  while (ticker.Wait(stop)) write();
  write();  // after stop: the file ends with the final counts
}

}  // namespace ravlin::metrics
