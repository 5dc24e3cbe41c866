// Reading the text of Exim's queue listing ("exim -bp") into messages.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravlin::mailqueue {

// One queued message.
struct Msg {
  std::string ID;
  int64_t AgeMin = 0;  // whole minutes in the queue
  int64_t SizeBytes = 0;
  std::string Sender;                   // without the angle brackets; empty for a bounce
  std::vector<std::string> Recipients;  // still to be delivered, trimmed, in listing order
  bool Frozen = false;
};

// Every message of a listing, in listing order. Never fails: lines that fit no rule are ignored.
std::vector<Msg> ParseQueue(std::string_view out);

// A message as the scanner sees it. The views point into the scanner's own storage: all of it
// is valid only during the callback.
struct MsgView {
  std::string_view ID;
  int64_t AgeMin = 0;
  std::string_view Size;  // the size token as printed; sizeToBytes reads it
  std::string_view Sender;
  const std::vector<std::string_view>* Recipients = nullptr;  // empty unless kept
  size_t RecipientCount = 0;
  bool Frozen = false;
};

// Reads a listing as it arrives, in pieces of any size, calling `fn` once per message in
// listing order. Lines are split at line feeds exactly as written: a final line without its
// line feed is still a line (once Finish is called), and a trailing line feed leaves one empty
// line after it. Memory stays bounded whatever the listing's size: one line (at most `maxLine`
// bytes; the rest of a longer line is dropped) and one message's recipients, and those only
// when `keepRecipients` is set.
class QueueScanner {
 public:
  using Fn = std::function<void(const MsgView&)>;
  QueueScanner(Fn fn, bool keepRecipients, size_t maxLine = size_t{1} << 20);
  void Feed(std::string_view piece);
  // Ends the listing: its last line, then its last message.
  void Finish();

 private:
  void line(std::string_view line);
  void closeCurrent();

  const Fn fn_;
  const bool keep_;
  const size_t maxLine_;
  std::string partial_;  // the unfinished line carried between pieces
  bool open_ = false;    // a message is being read
  std::string id_, size_, sender_;
  int64_t ageMin_ = 0;
  bool frozen_ = false;
  std::vector<std::string> rcpts_;
  std::vector<std::string_view> views_;
  size_t rcptCount_ = 0;
};

// One pass over a whole listing: a QueueScanner that keeps the recipients. ParseQueue and
// SummarizeListing both read the listing through the scanner, so they cannot disagree on a line.
void ScanQueue(std::string_view out, const std::function<void(const MsgView&)>& fn);

// The five parts of a message's header line, as views into the line.
struct Header {
  std::string_view Age;     // decimal digits
  std::string_view Unit;    // one of s, m, h, d
  std::string_view Size;    // a run of non-blank characters
  std::string_view ID;      // a run of non-blank characters
  std::string_view Sender;  // between "<" and the first ">" after it
  size_t End = 0;           // just past that ">"
};

// Matches the header shape `^\s*(\d+)([smhd])\s+(\S+)\s+(\S+)\s+<([^>]*)>` with every byte read
// as one character (\s is space, \t, \n, \r and \f; \d is ASCII). The shape is fixed and every
// part of it is forced, so a direct scan gives exactly the regular expression's leftmost-first
// match at a fraction of the cost; the fuzz target checks the two against each other.
std::optional<Header> matchHeader(std::string_view line);

// Minutes for an age: "d" × 1440, "h" × 60, "m" × 1, "s" (and anything else) 0. Digits beyond
// the 64-bit range saturate, as does the product.
int64_t ageToMin(std::string_view digits, std::string_view unit);

// Bytes for a size token ("512", "2.9K", "1.2M", "3G"; suffixes in either case), truncated
// toward zero. An empty or unreadable token gives 0; a value beyond the 64-bit range saturates.
int64_t sizeToBytes(std::string_view token);

}  // namespace ravlin::mailqueue
