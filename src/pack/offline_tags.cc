// The offline-tag directory (see offline_tags.h).
#include "pack/offline_tags.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <new>

#include "platform/console.h"

namespace winnow {
namespace {

// The tag directory, one component after the other below the board
// directory.
constexpr const char* kTagDirectoryPath[] = {"System", "Offline_Tags"};
constexpr char kTagDirectoryName[] = "System\\Offline_Tags\\";

}  // namespace

bool isSafeTagName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("\\/:") == std::string_view::npos;
}

OfflineTagDirectory::~OfflineTagDirectory() {
  if (dir_ != kNoFile) {
    waitForDeletions();
    env()->close(dir_);
  }
}

void OfflineTagDirectory::open(bool report, bool midLine) {
  std::string shown;
  FileHandle dir = kNoFile;
  for (const char* component : kTagDirectoryPath) {
    if (!shown.empty()) shown += '\\';
    shown += component;
    FileHandle next = kNoFile;
    const int err = env()->openDirectoryAt(dir, component, &next);
    if (dir != kNoFile) env()->close(dir);
    dir = kNoFile;
    if (err != 0) {
      // A board without tags has no directory (nothing, or a file, under
      // the name); anything else keeps tags that should have gone, and the
      // sysop is told.
      if (!report || err == ENOENT || err == ENOTDIR) return;
      if (midLine) consolePrintf("\n");
      if (err == ELOOP) {
        consolePrintf("\"%s\" is a symbolic link: no offline tags deleted\n", shown.c_str());
      } else {
        consolePrintf("Error %d opening \"%s\": no offline tags deleted\n", err, shown.c_str());
      }
      return;
    }
    dir = next;
  }
  dir_ = dir;
  list();
}

void OfflineTagDirectory::list() {
  try {
    std::vector<uint64_t> hashes;
    int err = env()->listDirectoryAt(
        dir_, [&hashes](std::string_view name) { hashes.push_back(hashOf(name)); });
    if (err != 0) return;
    std::sort(hashes.begin(), hashes.end());
    hashes_ = std::move(hashes);
    listed_ = true;
  } catch (const std::bad_alloc&) {
    hashes_.clear();
    listed_ = false;
  }
}

bool OfflineTagDirectory::mayHold(std::string_view name) const {
  if (dir_ == kNoFile) return false;
  return !listed_ || std::binary_search(hashes_.begin(), hashes_.end(), hashOf(name));
}

void OfflineTagDirectory::deleteTag(const std::string& name) const {
  if (dir_ == kNoFile) return;
  // A user without a tag file is normal, and nothing is reported either
  // way, so nothing waits for each deletion.
  env()->deleteDetachedAt(dir_, name);
}

void OfflineTagDirectory::waitForDeletions() const { env()->awaitDetachedDeletes(); }

uint64_t OfflineTagDirectory::hashOf(std::string_view name) {
  return std::hash<std::string_view>{}(name);
}

void deleteOfflineTags(const std::vector<std::string>& names) {
  if (names.empty()) return;
  OfflineTagDirectory tags;
  tags.open(true);
  if (!tags.isOpen()) return;
  for (const std::string& name : names) {
    if (isSafeTagName(name)) tags.deleteTag(name);
  }
  tags.waitForDeletions();
  // The deletions reach the disk before the run counts them done (it then
  // removes its journal); like the deletions, the flush reports nothing.
  env()->flushDirectory(kTagDirectoryName);
}

}  // namespace winnow
