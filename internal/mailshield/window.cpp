#include "internal/mailshield/window.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <random>
#include <utility>

namespace ravlin::mailshield {

namespace {

__extension__ typedef unsigned __int128 u128;

uint64_t mix(uint64_t a, uint64_t b) {
  const u128 r = static_cast<u128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

uint64_t load64(const char* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

uint64_t load32(const char* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

const uint64_t kSeed = [] {
  std::random_device rd;
  return (uint64_t{rd()} << 32) ^ rd();
}();

}  // namespace

// The multiply-mix construction of wyhash over 16-byte blocks and an overlapping tail.
uint64_t hashText(std::string_view s) {
  constexpr uint64_t k0 = 0xa0761d6478bd642full;
  constexpr uint64_t k1 = 0xe7037ed1a0b428dbull;
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = kSeed ^ k0;
  while (n > 16) {
    h = mix(load64(p) ^ k1, load64(p + 8) ^ h);
    p += 16;
    n -= 16;
  }
  uint64_t a = 0;
  uint64_t b = 0;
  if (n >= 8) {
    a = load64(p);
    b = load64(p + n - 8);
  } else if (n >= 4) {
    a = load32(p);
    b = load32(p + n - 4);
  } else if (n > 0) {
    a = (uint64_t{static_cast<unsigned char>(p[0])} << 16) |
        (uint64_t{static_cast<unsigned char>(p[n >> 1])} << 8) |
        static_cast<unsigned char>(p[n - 1]);
  }
  return mix(k1 ^ s.size(), mix(a ^ k1, b ^ h));
}

void RecipientWindow::Key::take(Key& o) noexcept {
  len_ = o.len_;
  if (len_ > kInline) {
    heap_ = o.heap_;
  } else {
    memcpy(inline_, o.inline_, len_);
  }
  o.len_ = 0;
}

RecipientWindow::Key& RecipientWindow::Key::operator=(Key&& o) noexcept {
  if (this != &o) {
    clear();
    take(o);
  }
  return *this;
}

void RecipientWindow::Key::clear() {
  if (len_ > kInline) delete[] heap_;
  len_ = 0;
}

void RecipientWindow::Key::assign(std::string_view s) {
  clear();
  // Addresses beyond 4 GiB do not occur: lines that long are never parsed.
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(s.size(), UINT32_MAX));
  if (n > kInline) {
    heap_ = new char[n];
    memcpy(heap_, s.data(), n);
  } else {
    memcpy(inline_, s.data(), n);
  }
  len_ = n;
}

size_t RecipientWindow::capacityFor(size_t live) const {
  size_t cap = 8;
  while (cap < live * 2) cap *= 2;
  return cap;
}

void RecipientWindow::rebuild(size_t capacity) {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
  const size_t mask = capacity - 1;
  for (Slot& s : old) {
    if (s.id == kEmpty) continue;
    size_t i = s.hash & mask;
    while (slots_[i].id != kEmpty) i = (i + 1) & mask;
    slots_[i] = std::move(s);
  }
}

// Linear probing without tombstones: the slots after a removed one that probed past it move
// back, so lookups stay short however many recipients come and go.
void RecipientWindow::removeAt(size_t i) {
  const size_t mask = slots_.size() - 1;
  for (size_t j = (i + 1) & mask; slots_[j].id != kEmpty; j = (j + 1) & mask) {
    const size_t home = slots_[j].hash & mask;
    if (((i - home) & mask) < ((j - home) & mask)) {
      slots_[i] = std::move(slots_[j]);
      i = j;
    }
  }
  slots_[i].id = kEmpty;
  slots_[i].key.clear();
  --live_;
}

void RecipientWindow::push(const Entry& e) {
  if (queue_.size() == queueHead_ || queue_.back().at <= e.at) {
    queue_.push_back(e);
  } else {
    late_.push_back(e);
    std::push_heap(late_.begin(), late_.end(), std::greater<>());
  }
}

void RecipientWindow::See(std::string_view rcpt, int64_t now) {
  const uint64_t h = hashText(rcpt);
  if (!slots_.empty()) {
    seeLarge(rcpt, h, now);
    return;
  }
  Places p = places();
  const size_t n = static_cast<size_t>(live_);
  for (size_t i = 0; i < n; ++i) {
    if (p.hash[i] == h && p.key[i].view() == rcpt) {
      p.last[i] = now;
      return;
    }
  }
  if (n == p.cap && n < kSmall) {
    grow();
    p = places();
  }
  if (n < p.cap) {
    p.hash[n] = h;
    p.last[n] = now;
    p.key[n].assign(rcpt);
    ++live_;
    return;
  }
  toLarge();
  seeLarge(rcpt, h, now);
}

RecipientWindow::Places RecipientWindow::places() {
  if (small_) return {small_->hash, small_->last, small_->key, kSmall};
  if (first_) return {first_->hash, first_->last, first_->key, kFirstBlock};
  return {};
}

// No block yet: the first; the first full: the large one, which takes its recipients.
void RecipientWindow::grow() {
  if (!first_) {
    first_ = std::make_unique<Block<kFirstBlock>>();
    return;
  }
  small_ = std::make_unique<Block<kSmall>>();
  for (size_t i = 0; i < kFirstBlock; ++i) {
    small_->hash[i] = first_->hash[i];
    small_->last[i] = first_->last[i];
    small_->key[i] = std::move(first_->key[i]);
  }
  first_.reset();
}

void RecipientWindow::seeLarge(std::string_view rcpt, uint64_t h, int64_t now) {
  const size_t mask = slots_.size() - 1;
  size_t i = h & mask;
  for (; slots_[i].id != kEmpty; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.hash == h && s.key.view() == rcpt) {
      if (s.last == now) return;  // its pending entry already expires at this time
      s.last = now;
      push({now, h, s.id});
      return;
    }
  }
  Slot& s = slots_[i];
  s.id = nextID_++;
  s.hash = h;
  s.last = now;
  s.key.assign(rcpt);
  ++live_;
  push({now, h, s.id});
  if (static_cast<size_t>(live_) * 4 > slots_.size() * 3) {
    rebuild(capacityFor(static_cast<size_t>(live_)));
  }
}

// The block's recipients go to a table, each with the one queue entry of its last sighting,
// pushed oldest first so that they all join the queue in order.
void RecipientWindow::toLarge() {
  Block<kSmall>& s = *small_;
  const size_t n = static_cast<size_t>(live_);
  size_t order[kSmall];
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order, order + n, [&](size_t a, size_t b) { return s.last[a] < s.last[b]; });
  slots_.resize(capacityFor(n + 1));
  const size_t mask = slots_.size() - 1;
  for (size_t k = 0; k < n; ++k) {
    const size_t from = order[k];
    size_t i = s.hash[from] & mask;
    while (slots_[i].id != kEmpty) i = (i + 1) & mask;
    Slot& slot = slots_[i];
    slot.id = nextID_++;
    slot.hash = s.hash[from];
    slot.last = s.last[from];
    slot.key = std::move(s.key[from]);
    push({slot.last, slot.hash, slot.id});
  }
}

// The table's recipients go back to the block; the queue, whose entries only served the table,
// is given back with it.
void RecipientWindow::toSmall() {
  Block<kSmall>& s = *small_;
  size_t n = 0;
  for (Slot& slot : slots_) {
    if (slot.id == kEmpty) continue;
    s.hash[n] = slot.hash;
    s.last[n] = slot.last;
    s.key[n] = std::move(slot.key);
    ++n;
  }
  std::vector<Slot>().swap(slots_);
  std::vector<Entry>().swap(queue_);
  queueHead_ = 0;
  std::vector<Entry>().swap(late_);
}

void RecipientWindow::expire(const Entry& e) {
  const size_t mask = slots_.size() - 1;
  for (size_t i = e.hash & mask; slots_[i].id != kEmpty; i = (i + 1) & mask) {
    if (slots_[i].id != e.id) continue;
    // Only the entry of the latest sighting takes the recipient out; others are stale.
    if (slots_[i].last == e.at) removeAt(i);
    return;
  }
  // Not found: the recipient already left the window.
}

void RecipientWindow::ExpireBefore(int64_t cutoff) {
  if (slots_.empty()) {
    const Places p = places();
    size_t n = static_cast<size_t>(live_);
    for (size_t i = 0; i < n;) {
      if (p.last[i] >= cutoff) {
        ++i;
        continue;
      }
      // The last of the block takes the place of the one leaving.
      --n;
      p.hash[i] = p.hash[n];
      p.last[i] = p.last[n];
      p.key[i] = std::move(p.key[n]);
    }
    live_ = static_cast<int64_t>(n);
    if (n == 0) {
      first_.reset();
      small_.reset();
    }
    return;
  }
  while (queueHead_ < queue_.size() && queue_[queueHead_].at < cutoff) {
    expire(queue_[queueHead_]);
    ++queueHead_;
  }
  // The expired front is given back once it is half the queue: amortised constant per entry.
  if (queueHead_ == queue_.size()) {
    queue_.clear();
    queueHead_ = 0;
  } else if (queueHead_ > 64 && queueHead_ * 2 > queue_.size()) {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(queueHead_));
    queueHead_ = 0;
  }
  while (!late_.empty() && late_.front().at < cutoff) {
    std::pop_heap(late_.begin(), late_.end(), std::greater<>());
    expire(late_.back());
    late_.pop_back();
  }
  if (static_cast<size_t>(live_) <= kBackToSmall) {
    toSmall();
    return;
  }
  // A window that emptied after a spray gives its memory back.
  if (slots_.size() > 64 && static_cast<size_t>(live_) * 8 < slots_.size()) {
    rebuild(capacityFor(static_cast<size_t>(live_)));
  }
}

}  // namespace ravlin::mailshield
