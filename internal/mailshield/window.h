// The distinct recipients of one account's last hour: a small block of addresses with their
// last sighting, or for many of them an open-addressing set and a queue that expires them in
// time order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ravlin::mailshield {

// A hash of text keyed with a random seed drawn once per process. Recipient addresses are chosen
// by whoever sends the mail; with a fixed hash they could be picked to collide.
uint64_t hashText(std::string_view s);

// Not thread-safe; owned by one account's tracker state.
//
// A recipient is in the window while its last sighting is at or after the cutoff of the latest
// ExpireBefore. Most accounts write to a few recipients an hour: up to kSmall of them are held
// in a block of hashes, sightings and addresses, searched and expired by a look at each of
// those present, and given back when the window empties. A window that outgrows the block
// moves to a table, where every sighting leaves one entry in the expiry queue; an entry removes
// its recipient only if it still describes that recipient's last sighting. Entries name their
// recipient by hash and by an identity given at insertion, not by table position, so the table
// can grow, shrink and move slots without touching the queue. Each message thus costs
// amortised constant work, however many recipients the hour holds. A table that empties to
// kBackToSmall recipients goes back to the block.
class RecipientWindow {
 public:
  RecipientWindow() = default;
  RecipientWindow(const RecipientWindow&) = delete;
  RecipientWindow& operator=(const RecipientWindow&) = delete;
  RecipientWindow(RecipientWindow&&) = default;
  RecipientWindow& operator=(RecipientWindow&&) = default;

  // Records a sighting of `rcpt` at `now`.
  void See(std::string_view rcpt, int64_t now);
  // Every recipient last seen before `cutoff` leaves the window.
  void ExpireBefore(int64_t cutoff);
  // Distinct recipients in the window.
  int64_t Size() const { return live_; }

 private:
  static constexpr uint64_t kEmpty = 0;
  // A small window's block has 8 places, then 24; a window beyond that is a table, and a table
  // that empties to 12 recipients goes back to the block of 24.
  static constexpr size_t kFirstBlock = 8;
  static constexpr size_t kSmall = 24;
  static constexpr size_t kBackToSmall = 12;

  // An address, held in the slot itself when short (most are): a spray inserts and expires one
  // recipient per message, and a heap block for each would cost an allocation and a cold free.
  class Key {
   public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    Key(Key&& o) noexcept { take(o); }
    Key& operator=(Key&& o) noexcept;
    ~Key() { clear(); }
    void assign(std::string_view s);
    void clear();
    std::string_view view() const { return {len_ > kInline ? heap_ : inline_, len_}; }

   private:
    static constexpr size_t kInline = 36;
    void take(Key& o) noexcept;
    uint32_t len_ = 0;
    union {
      char inline_[kInline];
      char* heap_;
    };
  };

  struct Slot {
    uint64_t id = kEmpty;  // kEmpty, or the identity of a recipient in the window
    uint64_t hash = 0;
    int64_t last = 0;
    Key key;
  };
  struct Entry {
    int64_t at = 0;
    uint64_t hash = 0;
    uint64_t id = 0;
    bool operator>(const Entry& o) const { return at > o.at; }
  };

  // The recipients of a small window, in no order: the first live_ places of each array.
  template <size_t Cap>
  struct Block {
    uint64_t hash[Cap] = {};
    int64_t last[Cap] = {};
    Key key[Cap];
  };
  // The places of whichever block the window has (none: cap 0).
  struct Places {
    uint64_t* hash = nullptr;
    int64_t* last = nullptr;
    Key* key = nullptr;
    size_t cap = 0;
  };
  Places places();
  void grow();

  void seeLarge(std::string_view rcpt, uint64_t h, int64_t now);
  void toLarge();
  void toSmall();
  void push(const Entry& e);
  void expire(const Entry& e);
  void removeAt(size_t i);
  void rebuild(size_t capacity);
  size_t capacityFor(size_t live) const;

  // Small while slots_ is empty: the recipients are in one of the blocks, allocated at a
  // sighting into an empty window and given back when it empties again (an idle account holds
  // no block; one with a few recipients a small one).
  std::unique_ptr<Block<kFirstBlock>> first_;
  std::unique_ptr<Block<kSmall>> small_;
  std::vector<Slot> slots_;  // power-of-two size, linear probing
  int64_t live_ = 0;
  uint64_t nextID_ = 1;
  // Sightings in time order go to the queue; one older than the queue's tail (the log's clock
  // stepped back) goes to the heap, so both always yield their oldest entry first.
  // The queue is a vector read from queueHead_: unlike a deque it costs nothing while empty,
  // and an idle account's window is empty.
  std::vector<Entry> queue_;
  size_t queueHead_ = 0;
  std::vector<Entry> late_;
};

}  // namespace ravlin::mailshield
