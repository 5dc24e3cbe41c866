// A depth-first walk of a directory tree that a hosting customer controls: names, depth, timing
// and renames are theirs, so the walk holds a bounded number of descriptors and a bounded stack
// whatever the tree, and never follows a symbolic link below its start.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace ravlin {

// Directories more than this many levels below a walk's start are not entered. Real
// applications stay far below it; a tree this deep in a web root is there to hide something.
inline constexpr int kMaxWalkDepth = 128;

// One entry as the walk meets it. Valid only during the call that receives it.
struct WalkEntry {
  int DirFd = -1;          // the directory holding the entry, open while the call lasts
  const char* Name = "";   // the entry's name in DirFd (the start: the name it was given as)
  const std::string& Path;  // the full path text: the start's path and the names below it
  int Depth = 0;           // the start's depth (WalkOptions::StartDepth), +1 per level below it
  unsigned char Type = DT_UNKNOWN;  // DT_DIR, DT_REG, DT_LNK, ...: from the listing or a status
  // The entry's own status (a link's own), when the walk took it: always for directories.
  const struct stat* St = nullptr;
};

enum class WalkNext {
  Go,    // carry on
  Skip,  // (directories) leave this directory and everything below it out
  Stop,  // end the whole walk now
};

// What a walk calls, in order of the names (byte order) within each directory, depth first: a
// subdirectory's whole subtree comes at the place of its name. Every callback may return Stop.
class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  // A directory about to be entered, the start included, before it is opened.
  virtual WalkNext Directory(const WalkEntry&) { return WalkNext::Go; }
  // A directory more than MaxDepth levels down (Directory let it through): it is not entered.
  virtual WalkNext TooDeep(const WalkEntry&) { return WalkNext::Go; }
  // The directory is open as `fd` and is the one its parent listed (device and inode checked).
  // `fd` stays the walk's; Skip leaves its entries out.
  virtual WalkNext Opened(const WalkEntry&, int /*fd*/) { return WalkNext::Go; }
  // Every entry that is not a directory: files, symbolic links (to directories too), devices.
  virtual WalkNext File(const WalkEntry&) { return WalkNext::Go; }
};

struct WalkOptions {
  int MaxDepth = kMaxWalkDepth;
  int StartDepth = 0;
  // Directory descriptors held between calls, the start's included (at least 2; one more while
  // a directory is being opened, before an older one is closed). Beyond it the
  // directory nearest the start (other than the start) is closed, and opened again when the
  // walk returns to it: step by step from the nearest ancestor still open, each step without
  // following a link and checked against the device and inode its parent listed.
  size_t MaxOpenDirs = 16;
  // Follow a symbolic link at the start itself (a root the operator named); nothing below it.
  bool FollowStartLink = false;
};

// Walks the directory `name` relative to `dirfd` (AT_FDCWD for a path), whose full path text is
// `path`. A start that is missing or not a directory gives no call at all. Entries that vanish,
// directories that cannot be opened or read, and directories swapped for something else while
// the walk runs are passed over without a call; their siblings are still walked. Returns false
// when a callback returned Stop. Memory: the listings of the directories on the current path
// and the path text; no recursion on the thread's stack.
bool Walk(int dirfd, const char* name, std::string path, WalkVisitor& visitor,
          const WalkOptions& opt = {});

}  // namespace ravlin
