#include "internal/mailshield/follower.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include "internal/base/testutil.h"

namespace ravlin::mailshield {
namespace {

using testutil::TempDir;

// What one ReadFrom handed over: the lines (without their line feeds) with their offsets.
struct Read {
  LogFollower::ReadResult res;
  std::vector<std::pair<int64_t, std::string>> lines;
};

// A sink that records the lines of each block into `r`.
LogFollower::LineSink into(Read& r) {
  return [&r](std::string_view block, int64_t at) {
    EXPECT_FALSE(block.empty());
    EXPECT_EQ(block.back(), '\n');
    while (!block.empty()) {
      const size_t nl = block.find('\n');
      r.lines.emplace_back(at, std::string(block.substr(0, nl)));
      at += static_cast<int64_t>(nl + 1);
      block.remove_prefix(nl + 1);
    }
  };
}

Read readFrom(LogFollower& f, int64_t offset) {
  Read r;
  r.res = f.ReadFrom(offset, into(r));
  return r;
}

// The next read, from where the follower stands.
Read readOn(LogFollower& f) {
  Read r;
  r.res = f.Read(into(r));
  return r;
}

void append(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

using Lines = std::vector<std::pair<int64_t, std::string>>;

// The same answers whatever the chunk size: lines cut by a chunk boundary are carried over.
TEST(LogFollowerTest, OffsetPartialLineAndTruncationAtEveryChunkSize) {
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{5}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(chunk);
    TempDir dir;
    const std::string log = dir.Join("mainlog");
    testutil::RecordingLogger rec;
    LogFollower f(log, {.Chunk = chunk, .MaxLine = 1024}, rec);

    // No log yet: not ok, nothing read, the offset stays where it was.
    Read r = readFrom(f, 0);
    EXPECT_FALSE(r.res.ok);
    EXPECT_TRUE(r.lines.empty());

    // From an offset inside the file: only what follows; the partial last line waits.
    testutil::WriteFile(log, "one\ntwo\nthr");
    r = readFrom(f, 4);
    EXPECT_TRUE(r.res.ok);
    EXPECT_TRUE(r.res.consumed);
    EXPECT_EQ(r.lines, (Lines{{4, "two"}}));
    EXPECT_EQ(r.res.newOffset, 8);

    // Nothing complete since then: ok, nothing consumed, the offset unchanged.
    r = readFrom(f, 8);
    EXPECT_TRUE(r.res.ok);
    EXPECT_FALSE(r.res.consumed);
    EXPECT_EQ(r.res.newOffset, 8);

    // Once finished, the partial line is read whole.
    append(log, "ee\nfour\n");
    r = readFrom(f, 8);
    EXPECT_EQ(r.lines, (Lines{{8, "three"}, {14, "four"}}));
    EXPECT_EQ(r.res.newOffset, 19);

    // At the end: ok, nothing consumed.
    r = readFrom(f, 19);
    EXPECT_TRUE(r.res.ok);
    EXPECT_FALSE(r.res.consumed);
    EXPECT_EQ(r.res.newOffset, 19);

    // Truncated below the offset (copytruncate, or a new log): read from the beginning.
    testutil::WriteFile(log, "new\n");
    r = readFrom(f, 19);
    EXPECT_EQ(r.lines, (Lines{{0, "new"}}));
    EXPECT_EQ(r.res.newOffset, 4);
    // Only the missing log at the start was worth a line.
    EXPECT_EQ(rec.Lines().size(), 1u);
    EXPECT_EQ(rec.Count("mailshield: cannot open log"), 1u);
  }
}

FileID idOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Rotation by rename, like tail -F: the old file is read to its end (also what was added after
// the last read), then the new one from its start, even when the new one has already grown
// past the old position. Until a new file appears, the old one is read on.
TEST(LogFollowerTest, RenamedLogIsFinishedAndTheNewOneReadFromItsStart) {
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}}) {
    SCOPED_TRACE(chunk);
    TempDir dir;
    const std::string log = dir.Join("mainlog");
    testutil::RecordingLogger rec;
    LogFollower f(log, {.Chunk = chunk, .MaxLine = 1024}, rec);
    testutil::WriteFile(log, "a1\na2\n");
    Read r = readFrom(f, 0);
    EXPECT_EQ(r.res.newOffset, 6);

    append(log, "a3\na4");  // a4 never gets its line feed
    ASSERT_EQ(rename(log.c_str(), dir.Join("mainlog.1").c_str()), 0);
    r = readOn(f);
    EXPECT_EQ(r.lines, (Lines{{6, "a3"}}));  // no file at the path yet: the old one goes on
    EXPECT_EQ(f.Current(), idOf(dir.Join("mainlog.1")));

    testutil::WriteFile(log, "b1\nb2\nb3\nb4\nb5\n");
    r = readOn(f);
    EXPECT_EQ(r.lines, (Lines{{0, "b1"}, {3, "b2"}, {6, "b3"}, {9, "b4"}, {12, "b5"}}));
    EXPECT_TRUE(r.res.moved);
    EXPECT_EQ(r.res.newOffset, 15);
    EXPECT_EQ(f.Current(), idOf(log));
  }
}

// A position saved before a restart names its file: if the log was rotated meanwhile, the old
// file is found under its new name and finished first; if it is gone, the new log is read from
// its start (and that is said).
TEST(LogFollowerTest, ResumeFindsTheRotatedFileOfTheSavedPosition) {
  TempDir dir;
  const std::string log = dir.Join("mainlog");
  testutil::RecordingLogger rec;
  testutil::WriteFile(log, "a1\na2\na3\n");
  const FileID old = idOf(log);
  ASSERT_EQ(rename(log.c_str(), dir.Join("mainlog-20261215").c_str()), 0);
  testutil::WriteFile(log, "b1\nb2\nb3\nb4\n");
  std::vector<std::string> texts;
  auto sink = [&](std::string_view block, int64_t) {
    for (size_t nl; (nl = block.find('\n')) != std::string_view::npos;) {
      texts.emplace_back(block.substr(0, nl));
      block.remove_prefix(nl + 1);
    }
  };
  {
    LogFollower f(log, {}, rec);
    f.Resume({3, old});
    const LogFollower::ReadResult res = f.Read(sink);
    EXPECT_EQ(texts, (std::vector<std::string>{"a2", "a3", "b1", "b2", "b3", "b4"}));
    EXPECT_EQ(res.newOffset, 12);
    EXPECT_TRUE(rec.Lines().empty());
  }
  texts.clear();
  ASSERT_EQ(unlink(dir.Join("mainlog-20261215").c_str()), 0);
  LogFollower f(log, {}, rec);
  f.Resume({3, old});
  f.Read(sink);
  EXPECT_EQ(texts, (std::vector<std::string>{"b1", "b2", "b3", "b4"}));
  EXPECT_EQ(rec.Count("mailshield: saved position is in a log no longer found; reading the "
                      "current log from its start"),
            1u);
}

// A log that cannot be opened is said once per outage: once while it stays missing, again
// after it was readable in between.
TEST(LogFollowerTest, UnopenableLogWarnsOncePerOutage) {
  TempDir dir;
  const std::string log = dir.Join("mainlog");
  testutil::RecordingLogger rec;
  LogFollower f(log, {}, rec);
  EXPECT_FALSE(readFrom(f, 0).res.ok);
  EXPECT_FALSE(readFrom(f, 0).res.ok);
  const std::vector<testutil::LogLine> warns = rec.WithMsg("mailshield: cannot open log");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].Lvl, Level::Warn);
  EXPECT_EQ(warns[0].Get("path"), log);
  EXPECT_EQ(warns[0].Get("err"), SysError("open", log, ENOENT).Text());

  testutil::WriteFile(log, "one\n");
  EXPECT_TRUE(readFrom(f, 0).res.ok);
  EXPECT_TRUE(readFrom(f, 4).res.ok);
  EXPECT_EQ(rec.Count("mailshield: cannot open log"), 1u);

  ASSERT_EQ(unlink(log.c_str()), 0);
  EXPECT_FALSE(readFrom(f, 4).res.ok);
  EXPECT_FALSE(readFrom(f, 4).res.ok);
  EXPECT_EQ(rec.Count("mailshield: cannot open log"), 2u);
}

// `text` as the whole log, read from its start in one call: every byte is consumed.
Read readWhole(const std::string& text, ReadLimits limits, testutil::RecordingLogger& rec) {
  TempDir dir;
  const std::string log = dir.Join("mainlog");
  LogFollower f(log, limits, rec);
  testutil::WriteFile(log, text);
  Read r = readFrom(f, 0);
  EXPECT_EQ(r.res.newOffset, static_cast<int64_t>(text.size()));
  return r;
}

// Whether a line is passed over never depends on where the chunks fall: one that fits in a
// chunk is cut out of its block like one that outgrows the carry.
TEST(LogFollowerTest, OverlongLinesArePassedOverAndReportedOnceAtEveryChunkSize) {
  const std::string eight(8, 'e'), nine(9, 'n'), forty(40, 'x');
  const std::string text =
      "a\n" + forty + "\n" + eight + "\n" + nine + "\r\n" + forty + "\nb\n" + nine + "\n";
  const Lines wantLines = {{0, "a"}, {43, eight}, {104, "b"}};
  for (size_t chunk :
       {size_t{1}, size_t{3}, size_t{9}, size_t{10}, size_t{16}, size_t{41}, size_t{4096}}) {
    SCOPED_TRACE(chunk);
    testutil::RecordingLogger rec;
    const Read r = readWhole(text, {.Chunk = chunk, .MaxLine = 8}, rec);
    EXPECT_EQ(r.lines, wantLines);
    std::vector<std::pair<std::string, std::string>> skipped;
    for (const testutil::LogLine& l : rec.WithMsg("mailshield: skipped over-long line")) {
      skipped.emplace_back(l.Get("offset"), l.Get("bytes"));
    }
    // The carriage return counts: it is part of the line as the log holds it.
    EXPECT_EQ(skipped, (std::vector<std::pair<std::string, std::string>>{
                           {"2", "40"}, {"52", "10"}, {"63", "40"}, {"106", "9"}}));
  }
}

// Reads land on page boundaries, with an unfinished line moved in front of them while it fits
// in a page and grown in place beyond that: lines on either side of a page, kept or passed
// over, arrive the same at every chunk size.
TEST(LogFollowerTest, LinesAroundAPageLongAreReadWholeAtEveryChunkSize) {
  std::string text;
  Lines want;
  for (const size_t len : {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{9000},
                           size_t{3}, size_t{6000}, size_t{6001}, size_t{20000}, size_t{5}}) {
    std::string line(len, 'a');
    for (size_t i = 0; i < len; ++i) line[i] = static_cast<char>('a' + (i * 7 + len) % 26);
    if (len <= 6000) want.emplace_back(static_cast<int64_t>(text.size()), line);
    text += line + "\n";
  }
  for (size_t chunk : {size_t{1000}, size_t{4096}, size_t{4097}, size_t{7000}, size_t{1} << 17}) {
    SCOPED_TRACE(chunk);
    testutil::RecordingLogger rec;
    const Read r = readWhole(text, {.Chunk = chunk, .MaxLine = 6000}, rec);
    EXPECT_EQ(r.lines, want);
    EXPECT_EQ(rec.Count("mailshield: skipped over-long line"), 3u);
  }
}

TEST(LogFollowerTest, NonRegularLogCountsAsEmpty) {
  TempDir dir;
  const std::string fifo = dir.Join("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  testutil::RecordingLogger rec;
  LogFollower f(fifo, {}, rec);
  // Opened without blocking, sized 0: an offset beyond that starts over at 0 with nothing read.
  const Read r = readFrom(f, 10);
  EXPECT_TRUE(r.res.ok);
  EXPECT_FALSE(r.res.consumed);
  EXPECT_EQ(r.res.newOffset, 0);
}

}  // namespace
}  // namespace ravlin::mailshield
