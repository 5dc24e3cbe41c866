#include "internal/base/walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "internal/base/fd.h"

namespace ravlin {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr size_t kListBufferSize = 32 << 10;

bool sameDir(int fd, dev_t dev, ino_t ino) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
}

// The names of one directory in byte order, read once when it is opened.
struct Listing {
  struct Item {
    size_t off = 0;  // of the name in `names`
    unsigned char type = DT_UNKNOWN;
  };
  std::string names;  // every name followed by a zero byte
  std::vector<Item> items;
  size_t next = 0;
  const char* name(const Item& it) const { return names.data() + it.off; }
};

// getdents64 rather than readdir: the descriptor stays the walk's (fdopendir would take it) and
// no DIR buffer is allocated per directory. A read error ends the listing; what was read before
// it is still walked.
void list(int fd, Listing& out, std::vector<char>& buf) {
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (size_t off = 0; off < static_cast<size_t>(n);) {
      const char* rec = buf.data() + off;
      unsigned short reclen = 0;
      unsigned char type = DT_UNKNOWN;
      std::memcpy(&reclen, rec + offsetof(struct dirent64, d_reclen), sizeof reclen);
      std::memcpy(&type, rec + offsetof(struct dirent64, d_type), sizeof type);
      const size_t nameAt = offsetof(struct dirent64, d_name);
      if (reclen <= nameAt || off + reclen > static_cast<size_t>(n)) return;  // malformed
      const std::string_view name(rec + nameAt, ::strnlen(rec + nameAt, reclen - nameAt));
      off += reclen;
      if (name == "." || name == "..") continue;
      out.items.push_back({out.names.size(), type});
      out.names.append(name);
      out.names.push_back('\0');
    }
  }
  std::sort(out.items.begin(), out.items.end(), [&out](const auto& a, const auto& b) {
    return std::strcmp(out.name(a), out.name(b)) < 0;  // strcmp compares bytes as unsigned
  });
}

// One directory on the current path.
struct Frame {
  Fd fd;  // closed when evicted; frame 0 (the start) is never evicted
  dev_t dev = 0;
  ino_t ino = 0;
  size_t nameOff = 0;  // where the directory's own name begins in the path text
  size_t pathLen = 0;  // the path text's length up to the end of that name
  int depth = 0;
  Listing listing;
};

class Walker {
 public:
  Walker(std::string path, WalkVisitor& v, const WalkOptions& opt)
      : path_(std::move(path)),
        v_(v),
        opt_(opt),
        maxOpen_(std::max<size_t>(opt.MaxOpenDirs, 2)),
        buf_(kListBufferSize) {}

  bool run(int dirfd, const char* name) {
    struct stat st {};
    const int statFlags = opt_.FollowStartLink ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::fstatat(dirfd, name, &st, statFlags) != 0 || !S_ISDIR(st.st_mode)) return true;
    const WalkEntry e{dirfd, name, path_, opt_.StartDepth, DT_DIR, &st};
    const WalkNext next = v_.Directory(e);
    if (next != WalkNext::Go) return next != WalkNext::Stop;
    // A start already past the limit: a directory created deep inside a tree.
    if (opt_.StartDepth > opt_.MaxDepth) return v_.TooDeep(e) != WalkNext::Stop;
    const int flags = opt_.FollowStartLink ? (kDirFlags & ~O_NOFOLLOW) : kDirFlags;
    Fd fd(::openat(dirfd, name, flags));
    if (!fd.Valid() || !sameDir(fd.Get(), st.st_dev, st.st_ino)) return true;
    return push(std::move(fd), st, 0, e) && loop();
  }

 private:
  bool loop() {
    while (!frames_.empty()) {
      const size_t k = frames_.size() - 1;
      Listing& listing = frames_[k].listing;
      if (listing.next == listing.items.size()) {
        pop();
        continue;
      }
      const Listing::Item item = listing.items[listing.next++];
      const int fd = fdOf(k);
      if (fd < 0) continue;  // this directory was swapped away: its frame is gone
      const Frame& dir = frames_[k];
      const char* name = dir.listing.name(item);
      path_.resize(dir.pathLen);
      if (path_.empty() || path_.back() != '/') path_ += '/';
      const size_t nameOff = path_.size();
      path_ += name;

      unsigned char type = item.type;
      struct stat st {};
      const struct stat* stp = nullptr;
      // Directories need their identity for the checked open; DT_UNKNOWN (some file systems)
      // needs a look to know what it is. Other entries are left to the visitor, which looks
      // only at those it wants.
      if (type == DT_DIR || type == DT_UNKNOWN) {
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
        type = IFTODT(st.st_mode);
        stp = &st;
      }
      const WalkEntry e{fd, name, path_, dir.depth + 1, type, stp};
      if (type != DT_DIR) {
        if (v_.File(e) == WalkNext::Stop) return false;
        continue;
      }
      const WalkNext next = v_.Directory(e);
      if (next == WalkNext::Stop) return false;
      if (next == WalkNext::Skip) continue;
      if (e.Depth > opt_.MaxDepth) {
        if (v_.TooDeep(e) == WalkNext::Stop) return false;
        continue;
      }
      // Opened without following a link and checked to be what the listing showed: a link or
      // another directory put in its place since is not entered.
      Fd child(::openat(fd, name, kDirFlags));
      if (!child.Valid() || !sameDir(child.Get(), st.st_dev, st.st_ino)) continue;
      if (!push(std::move(child), st, nameOff, e)) return false;
    }
    return true;
  }

  // `e` names the directory open as `fd`; path_ ends with its name.
  bool push(Fd fd, const struct stat& st, size_t nameOff, const WalkEntry& e) {
    const WalkNext next = v_.Opened(e, fd.Get());
    if (next != WalkNext::Go) return next != WalkNext::Stop;
    Frame f;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.nameOff = nameOff;
    f.pathLen = path_.size();
    f.depth = e.Depth;
    list(fd.Get(), f.listing, buf_);
    f.fd = std::move(fd);
    frames_.push_back(std::move(f));
    ++open_;
    evict(frames_.size() - 1);
    return true;
  }

  void pop() {
    if (frames_.back().fd.Valid()) --open_;
    frames_.pop_back();
  }

  // The descriptor of frame k, opened again when it was evicted: from the nearest ancestor
  // still open, one name at a time, each checked against the identity recorded when the walk
  // first opened it. A step that fails (renamed, removed, swapped for a link or for another
  // directory) drops the frames from there on and gives -1; the walk goes on in the parent.
  int fdOf(size_t k) {
    if (frames_[k].fd.Valid()) return frames_[k].fd.Get();
    size_t j = k;
    while (!frames_[j].fd.Valid()) --j;  // frame 0 stays open
    for (size_t m = j + 1; m <= k; ++m) {
      Frame& f = frames_[m];
      const std::string name = path_.substr(f.nameOff, f.pathLen - f.nameOff);
      Fd fd(::openat(frames_[m - 1].fd.Get(), name.c_str(), kDirFlags));
      if (!fd.Valid() || !sameDir(fd.Get(), f.dev, f.ino)) {
        while (frames_.size() > m) pop();
        return -1;
      }
      f.fd = std::move(fd);
      ++open_;
      evict(m);
    }
    return frames_[k].fd.Get();
  }

  // Closes descriptors nearest the start (never the start's, never `keep`'s) down to the bound:
  // the walk works at the deep end, and a directory near the start is cheap to reach again.
  void evict(size_t keep) {
    for (size_t i = 1; open_ > maxOpen_ && i < frames_.size(); ++i) {
      if (i == keep || !frames_[i].fd.Valid()) continue;
      frames_[i].fd.Reset();
      --open_;
    }
  }

  std::string path_;
  WalkVisitor& v_;
  const WalkOptions opt_;
  const size_t maxOpen_;
  std::vector<Frame> frames_;
  size_t open_ = 0;  // frames holding a descriptor
  std::vector<char> buf_;
};

}  // namespace

bool Walk(int dirfd, const char* name, std::string path, WalkVisitor& visitor,
          const WalkOptions& opt) {
  Walker w(std::move(path), visitor, opt);
  return w.run(dirfd, name);
}

}  // namespace ravlin
