// Rule evaluation: how many real web shells each content rule catches and how many stock
// application files it flags, and what it costs.
//
//   rule_eval --shells DIR --stock DIR [--rules FILE] [--list] [--reps N] [--folds K]
//
// --shells: a collection of web shells (every regular file but LICENSE and README.md, up to the
//   scan's 512 KiB). Its top-level folders are split into a development part and a validation
//   part (kValidation below): rules are written against the first and checked on the second.
// --stock: a tree of stock applications (scripts/stock-corpus); candidate files as the scan takes
//   them (scan extensions, 1 byte to 512 KiB, no symbolic links).
// --rules: instead of the compiled rules, one rule per line "ID<TAB>SEVERITY<TAB>PATTERN", then
//   optionally more tab-separated patterns that must match as well (lines starting with # are
//   skipped), for trying patterns without rebuilding.
// --list: also print every flagged stock file, every shell that only one rule catches and every
//   shell that no rule catches.
// --folds K: the shells' folders dealt into K folds (default 5), totals printed per fold.
//
// Prints, per rule and in total: shells caught in each part, stock files flagged and throughput
// (MB/s of the rule's pattern alone over the stock files, the best of --reps runs). The totals are
// the engine's own answers (InspectContent with the core and the extended rules), with the
// engine's throughput and the ratio of the two.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "internal/backdoor/signatures.h"

namespace {

namespace fs = std::filesystem;
namespace bd = ravlin::backdoor;

constexpr uintmax_t kMaxSize = 512 * 1024;

// Top-level folders of the shell collection held out for validation: whole folders, so that
// near-copies of one shell never sit on both sides.
const std::set<std::string> kValidation = {
    "web-malware-collection-13-06-2012", "caidao-shell", "Behinder", "Godzilla",
    "antSword-shells", "net-friend", "www-7jyewu-cn", "upsi1on", "drag",
};

struct File {
  std::string path;  // relative to its corpus
  std::string data;
  bool validation = false;
  int fold = 0;
};

// The folder a shell belongs to for cross-checking: its top-level folder, or for the one large
// folder of loose files (php/) its entry there. Near-copies share a folder, so they share a fold.
std::string foldUnit(const std::string& path) {
  const size_t slash = path.find('/');
  const std::string top = path.substr(0, slash);
  if (top != "php" || slash == std::string::npos) return top;
  return path.substr(0, path.find('/', slash + 1));
}

// Deals the shells' folders into `folds` folds of about equal numbers of shells: the largest
// folder first, each to the fold that holds the fewest shells so far.
void dealFolds(std::vector<File>& shells, int folds) {
  std::map<std::string, int> size;
  for (const File& f : shells) ++size[foldUnit(f.path)];
  std::vector<std::pair<int, std::string>> units;
  for (const auto& [unit, n] : size) units.emplace_back(-n, unit);
  std::sort(units.begin(), units.end());
  std::vector<int> held(folds, 0);
  std::map<std::string, int> foldOf;
  for (const auto& [negN, unit] : units) {
    const int k = static_cast<int>(std::min_element(held.begin(), held.end()) - held.begin());
    foldOf[unit] = k;
    held[k] -= negN;
  }
  for (File& f : shells) f.fold = foldOf[foldUnit(f.path)];
}

bool candidateExt(const fs::path& p) {
  static const std::set<std::string> exts = {".php", ".phtml", ".php3", ".php4",
                                             ".php5", ".php7", ".phar", ".inc"};
  std::string e = p.extension().string();
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return exts.contains(e);
}

std::vector<File> load(const std::string& root, bool shells) {
  std::vector<File> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const fs::path& p = it->path();
    const uintmax_t size = it->file_size(ec);
    if (ec || size == 0 || size > kMaxSize) continue;
    if (shells ? (p.filename() == "LICENSE" || p.filename() == "README.md") : !candidateExt(p)) {
      continue;
    }
    std::ifstream in(p, std::ios::binary);
    File f;
    f.path = fs::relative(p, root).string();
    f.data.assign(std::istreambuf_iterator<char>(in), {});
    f.validation = shells && kValidation.contains(f.path.substr(0, f.path.find('/')));
    out.push_back(std::move(f));
  }
  std::sort(out.begin(), out.end(), [](const File& a, const File& b) { return a.path < b.path; });
  return out;
}

double cpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The best CPU time of `reps` runs of `f`.
double best(int reps, const std::function<void()>& f) {
  double out = 1e300;
  for (int i = 0; i < reps; ++i) {
    const double t0 = cpuNow();
    f();
    out = std::min(out, cpuNow() - t0);
  }
  return out;
}

struct Rule {
  std::string id;
  std::string severity;
  std::string pattern;
  std::vector<std::string> also;  // patterns that must match as well (Signature::Also)
  std::unique_ptr<RE2> re;
  std::vector<std::unique_ptr<RE2>> alsoRe;

  // Whether the rule matches `text`; `m` receives the match of its first pattern.
  bool Match(const std::string& text, re2::StringPiece* m = nullptr) const {
    if (!re->Match(text, 0, text.size(), RE2::UNANCHORED, m, m != nullptr ? 1 : 0)) return false;
    for (const auto& a : alsoRe) {
      if (!RE2::PartialMatch(text, *a)) return false;
    }
    return true;
  }
};

std::vector<Rule> compiledRules() {
  std::vector<Rule> out;
  for (const bd::Signature& s : bd::ContentSignatures(bd::RuleSet::Extended)) {
    Rule r{std::string(s.ID), std::string(s.Severity), std::string(s.Pattern), {}, nullptr, {}};
    for (std::string_view a : s.Also) r.also.emplace_back(a);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Rule> rulesFromFile(const std::string& path) {
  std::vector<Rule> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t t1 = line.find('\t');
    const size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string::npos) {
      std::fprintf(stderr, "rule_eval: bad rule line: %s\n", line.c_str());
      std::exit(2);
    }
    // Further tab-separated patterns are the rule's Also patterns.
    std::vector<std::string> parts;
    for (size_t from = t2 + 1;;) {
      const size_t tab = line.find('\t', from);
      parts.push_back(line.substr(from, tab == std::string::npos ? tab : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    Rule r{line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1), parts[0], {}, nullptr, {}};
    r.also.assign(parts.begin() + 1, parts.end());
    out.push_back(std::move(r));
  }
  return out;
}

struct Counts {
  int dev = 0;
  int val = 0;
  int stock = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string shellsDir, stockDir, rulesFile;
  bool list = false;
  int reps = 3;
  int folds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "rule_eval: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--shells") {
      shellsDir = next();
    } else if (a == "--stock") {
      stockDir = next();
    } else if (a == "--rules") {
      rulesFile = next();
    } else if (a == "--reps") {
      reps = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--folds") {
      folds = std::max(2, std::atoi(next().c_str()));
    } else if (a == "--list") {
      list = true;
    } else {
      std::fprintf(stderr, "usage: rule_eval --shells DIR --stock DIR [--rules FILE] [--list] [--reps N] [--folds K]\n");
      return 2;
    }
  }
  if (shellsDir.empty() || stockDir.empty()) {
    std::fprintf(stderr, "usage: rule_eval --shells DIR --stock DIR [--rules FILE] [--list] [--reps N] [--folds K]\n");
    return 2;
  }
  std::vector<File> shells = load(shellsDir, true);
  dealFolds(shells, folds);
  const std::vector<File> stock = load(stockDir, false);
  int nDev = 0, nVal = 0;
  for (const File& f : shells) (f.validation ? nVal : nDev)++;
  size_t stockBytes = 0;
  for (const File& f : stock) stockBytes += f.data.size();
  const double stockMB = stockBytes / 1e6;
  std::printf("shells: %d development, %d validation (within 512 KiB)\n", nDev, nVal);
  std::printf("stock files: %zu, %.1f MB\n\n", stock.size(), stockMB);

  std::vector<Rule> rules = rulesFile.empty() ? compiledRules() : rulesFromFile(rulesFile);
  RE2::Options opt;
  opt.set_encoding(RE2::Options::EncodingLatin1);
  opt.set_log_errors(false);
  for (Rule& r : rules) {
    r.re = std::make_unique<RE2>(r.pattern, opt);
    for (const std::string& a : r.also) r.alsoRe.push_back(std::make_unique<RE2>(a, opt));
    bool ok = r.re->ok();
    for (const auto& a : r.alsoRe) ok = ok && a->ok();
    if (!ok) {
      std::fprintf(stderr, "rule_eval: %s does not compile\n", r.id.c_str());
      return 2;
    }
  }

  // Which rules catch each shell, for the count of shells that only one rule catches.
  std::vector<std::vector<size_t>> catchers(shells.size());
  for (size_t k = 0; k < rules.size(); ++k) {
    for (size_t i = 0; i < shells.size(); ++i) {
      if (rules[k].Match(shells[i].data)) catchers[i].push_back(k);
    }
  }
  std::printf("%-30s %-3s %9s %9s %6s %9s %s\n", "rule", "sev", "dev", "val", "stock", "MB/s",
              "  only (dev/val)");
  std::vector<bool> caught(shells.size(), false);
  for (size_t k = 0; k < rules.size(); ++k) {
    const Rule& r = rules[k];
    int onlyDev = 0, onlyVal = 0;
    Counts c;
    std::vector<std::string> flagged;  // path and the matched text
    std::vector<std::string> only;     // shells that no other rule catches
    for (size_t i = 0; i < shells.size(); ++i) {
      const std::vector<size_t>& by = catchers[i];
      if (std::find(by.begin(), by.end(), k) == by.end()) continue;
      (shells[i].validation ? c.val : c.dev)++;
      if (by.size() == 1) {
        (shells[i].validation ? onlyVal : onlyDev)++;
        only.push_back(shells[i].path);
      }
      caught[i] = true;
    }
    for (const File& f : stock) {
      re2::StringPiece m;
      if (r.Match(f.data, &m)) {
        ++c.stock;
        std::string text(m.data(), std::min<size_t>(m.size(), 100));
        for (char& ch : text) {
          if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
        }
        flagged.push_back(f.path + ": " + text);
      }
    }
    const double t = best(reps, [&] {
      for (const File& f : stock) (void)r.Match(f.data);
    });
    std::printf("%-30s %-3s %4d/%-4d %4d/%-4d %6d %9.0f   %3d/%d\n", r.id.c_str(),
                r.severity.c_str(), c.dev, nDev, c.val, nVal, c.stock, stockMB / t, onlyDev,
                onlyVal);
    if (list) {
      for (const std::string& p : flagged) std::printf("    stock: %s\n", p.c_str());
      for (const std::string& p : only) std::printf("    only: %s\n", p.c_str());
    }
  }

  if (!rulesFile.empty()) {
    Counts c;
    for (size_t i = 0; i < shells.size(); ++i) {
      if (caught[i]) (shells[i].validation ? c.val : c.dev)++;
    }
    std::printf("%-30s %-3s %4d/%-4d %4d/%-4d\n", "any rule of the file", "", c.dev, nDev, c.val,
                nVal);
  } else {
    // The engine's answers, with the core rules only and with the extended set.
    double times[2] = {0, 0};
    const bd::RuleSet sets[2] = {bd::RuleSet::Core, bd::RuleSet::Extended};
    const char* names[2] = {"total, core rules", "total, extended set"};
    for (int s = 0; s < 2; ++s) {
      Counts c;
      for (const File& f : shells) {
        if (bd::InspectContent(f.data, sets[s])) (f.validation ? c.val : c.dev)++;
      }
      for (const File& f : stock) c.stock += bd::InspectContent(f.data, sets[s]).has_value();
      times[s] = best(reps, [&] {
        for (const File& f : stock) (void)bd::InspectContent(f.data, sets[s]);
      });
      std::printf("%-30s %-3s %4d/%-4d %4d/%-4d %6d %9.0f\n", names[s], "", c.dev, nDev, c.val,
                  nVal, c.stock, stockMB / times[s]);
    }
    std::printf("InspectContent, extended / core cost on the stock files: %.2fx\n",
                times[1] / times[0]);

    // The same answers by fold: the shells' folders dealt into `folds` groups, each a held-out
    // part of its own.
    std::printf("\n%-6s %7s %7s %9s %9s\n", "fold", "folders", "shells", "core", "extended");
    for (int k = 0; k < folds; ++k) {
      std::set<std::string> units;
      int n = 0, core = 0, ext = 0;
      for (const File& f : shells) {
        if (f.fold != k) continue;
        units.insert(foldUnit(f.path));
        ++n;
        core += bd::InspectContent(f.data, bd::RuleSet::Core).has_value();
        ext += bd::InspectContent(f.data, bd::RuleSet::Extended).has_value();
      }
      std::printf("%-6d %7zu %7d %4d %3.0f%% %4d %3.0f%%\n", k, units.size(), n, core,
                  n ? 100.0 * core / n : 0.0, ext, n ? 100.0 * ext / n : 0.0);
    }

    // The engine must answer what the rules run one after another in table order answer.
    int disagree = 0;
    auto check = [&](const std::vector<File>& files, bool isShell) {
      for (size_t i = 0; i < files.size(); ++i) {
        std::string want;
        for (const Rule& r : rules) {
          if (isShell ? std::find(catchers[i].begin(), catchers[i].end(),
                                  static_cast<size_t>(&r - rules.data())) != catchers[i].end()
                      : r.Match(files[i].data)) {
            want = r.id;
            break;
          }
        }
        const auto hit = bd::InspectContent(files[i].data, bd::RuleSet::Extended);
        if ((hit ? hit->ID : "") != want) {
          ++disagree;
          std::printf("    engine says %s, table order %s: %s\n", hit ? hit->ID.c_str() : "-",
                      want.empty() ? "-" : want.c_str(), files[i].path.c_str());
        }
      }
    };
    check(shells, true);
    check(stock, false);
    std::printf("engine against table order: %d disagreements\n", disagree);
  }
  if (list) {
    for (size_t i = 0; i < shells.size(); ++i) {
      if (!caught[i]) {
        std::printf("    missed (%s): %s\n", shells[i].validation ? "val" : "dev",
                    shells[i].path.c_str());
      }
    }
  }
  return 0;
}
