// PowerCutEnv (see power_cut_env.h).
#include "support/power_cut_env.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace winnow::testing {

namespace fs = std::filesystem;

namespace {

// Records, around the calls it forwards, what has not reached the disk yet, and plays it back when
// the power is cut. Open handles map to normalized paths. The first change to a file after a flush
// saves its old bytes under its path, while creations, deletions and renames join one ordered
// list, each under its directory. A successful flush of a file or directory drops the matching
// records. cutPower() restores the saved bytes first and then walks the list backwards, so that an
// undo meets the names its change left behind.
bool present(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow a link, so a link whose target is missing still counts as
  // present.
  return fs::exists(fs::symlink_status(path, ec));
}

// Read through the system's Env, whose reads share deletion: a file the
// run holds for its rename may be read so on Windows, where the C
// runtime's opens, which do not share it, are refused.
std::string bytesOf(const std::string& path) {
  Env* system = defaultEnv();
  FileHandle file = kNoFile;
  // A file that cannot be opened reads as empty, so callers that must tell a missing file from an
  // empty one ask present() first.
  if (system->openReadOnly(path, &file) != 0) return std::string();
  std::string bytes;
  std::string piece(1 << 16, '\0');
  for (;;) {
    size_t got = 0;
    if (system->read(file, piece.data(), piece.size(), &got) != 0 || got == 0) break;
    bytes.append(piece.data(), got);
  }
  system->close(file);
  return bytes;
}

void putBytes(const std::string& path, const std::string& bytes) {
  // Truncating rewrites an existing file in place, and creates the file when the name is free.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// Gives one spelling to a path, since the maps and the change list compare plain strings:
// "a\b\..\c\" becomes "a/c", and an empty path becomes ".". The work is on the text alone, so a
// relative and an absolute path to one file remain two keys.
std::string PowerCutEnv::key(const std::string& path) {
  std::string slashed = path;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string normal = fs::path(slashed).lexically_normal().generic_string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal.empty() ? "." : normal;
}

// "boards/x" gives "boards", and a bare "x" gives ".", the same key that flushing the current
// directory as "." produces; without that match its changes would never be dropped.
std::string PowerCutEnv::directoryOf(const std::string& path) {
  const std::string parent = fs::path(key(path)).parent_path().generic_string();
  return parent.empty() ? "." : parent;
}

std::string PowerCutEnv::durableBytes(const std::string& path) const {
  // The lookup is by exact string, so `path` must already be a key.
  const auto it = unflushed_.find(path);
  return it != unflushed_.end() ? it->second : bytesOf(path);
}

// Must run before the write or resize is forwarded, because it reads the old bytes from the file
// itself. Handles without a recorded path, such as those from openForRename, are passed over.
void PowerCutEnv::changed(FileHandle file) {
  const auto it = openPaths_.find(file);
  if (it == openPaths_.end()) return;
  // The first change since the last flush: what the file holds now is
  // what the disk holds.
  if (!unflushed_.count(it->second)) unflushed_[it->second] = bytesOf(it->second);
}

void PowerCutEnv::removing(const std::string& path, DirectoryChange::Kind kind) {
  DirectoryChange change{kind, directoryOf(path), path, "", false, durableBytes(path), ""};
  changes_.push_back(std::move(change));
  unflushed_.erase(path);
}

void PowerCutEnv::renamed(const std::string& from, const std::string& to, bool replaced,
                          std::string replacedBytes) {
  // The change is filed under the target's directory, so flushing that directory is what makes the
  // rename durable here.
  changes_.push_back(DirectoryChange{DirectoryChange::kRenamed, directoryOf(to), from, to, replaced,
                                     std::move(replacedBytes), ""});
  // The target's saved bytes belonged to the file just replaced and must go even when the source
  // has none of its own; otherwise cutPower() would write them into the renamed file.
  unflushed_.erase(to);
  if (auto it = unflushed_.find(from); it != unflushed_.end()) {
    unflushed_[to] = std::move(it->second);
    unflushed_.erase(it);
  }
  // Handles stay open across a rename, so later writes and flushes through them must be booked
  // under the new name.
  for (auto& [handle, path] : openPaths_) {
    if (path == from) path = to;
  }
}

int PowerCutEnv::createOrReplace(const std::string& path, FileHandle* file) {
  const std::string k = key(path);
  const bool existed = present(k);
  // Taken before the call is forwarded, since afterwards the old contents can no longer be read
  // under this name.
  std::string before = existed ? durableBytes(k) : std::string();
  const int rc = EnvWrapper::createOrReplace(path, file);
  if (rc != 0) return rc;
  if (existed) {
    // Replacing is booked as a deletion followed by a creation. Undone backwards, the new file is
    // removed first and the old bytes are then written back under the free name.
    changes_.push_back(DirectoryChange{DirectoryChange::kDeleted, directoryOf(k), k, "", false,
                                       std::move(before), ""});
    unflushed_.erase(k);
  }
  changes_.push_back(
      DirectoryChange{DirectoryChange::kCreated, directoryOf(k), k, "", false, "", ""});
  openPaths_[*file] = k;
  return 0;
}

int PowerCutEnv::createNew(const std::string& path, FileHandle* file) {
  const int rc = EnvWrapper::createNew(path, file);
  if (rc != 0) return rc;
  const std::string k = key(path);
  changes_.push_back(
      DirectoryChange{DirectoryChange::kCreated, directoryOf(k), k, "", false, "", ""});
  openPaths_[*file] = k;
  return 0;
}

int PowerCutEnv::openExisting(const std::string& path, bool denyReadWrite, FileHandle* file) {
  const int rc = EnvWrapper::openExisting(path, denyReadWrite, file);
  if (rc == 0) openPaths_[*file] = key(path);
  return rc;
}

int PowerCutEnv::write(FileHandle file, const void* buffer, size_t len, size_t* put) {
  changed(file);
  return EnvWrapper::write(file, buffer, len, put);
}

int PowerCutEnv::writeAt(FileHandle file, uint64_t offset, const void* buffer, size_t len,
                         size_t* put) {
  changed(file);
  return EnvWrapper::writeAt(file, offset, buffer, len, put);
}

int PowerCutEnv::setFileSize(FileHandle file, uint64_t size) {
  changed(file);
  return EnvWrapper::setFileSize(file, size);
}

int PowerCutEnv::flush(FileHandle file) {
  const int rc = EnvWrapper::flush(file);
  if (rc == 0) {
    // Saved bytes are kept by path, so a flush through one handle also settles what was written
    // through another handle on the same path.
    if (const auto it = openPaths_.find(file); it != openPaths_.end()) unflushed_.erase(it->second);
  }
  return rc;
}

int PowerCutEnv::close(FileHandle file) {
  // Forgotten before the close, as the system may give the same handle value to the next file
  // opened.
  openPaths_.erase(file);
  holds_.erase(file);
  return EnvWrapper::close(file);
}

std::string PowerCutEnv::keepLink(const std::string& path) {
  std::error_code ec;
  // The links live in the parent of the current directory, so they do not show up in listings of
  // the directory the run works in. The process id and the counter keep their names apart.
  const fs::path directory =
      fs::current_path(ec).parent_path() / (".power-cut-kept-" + std::to_string(::getpid()));
  fs::create_directories(directory, ec);
  const std::string kept = (directory / std::to_string(++keptCount_)).string();
  fs::create_hard_link(path, kept, ec);
  // Only the link's own result counts here, since create_hard_link resets `ec`. An empty result
  // makes cutPower() fall back on the saved bytes.
  return ec ? std::string() : kept;
}

int PowerCutEnv::deleteFile(const std::string& path) {
  const std::string k = key(path);
  const bool existed = present(k);
  std::string before = existed ? durableBytes(k) : std::string();
  // The second link has to exist before the delete, while the name still leads to the file.
  const std::string kept = existed ? keepLink(k) : std::string();
  const int rc = EnvWrapper::deleteFile(path);
  std::error_code ec;
  if (rc == 0 && existed) {
    changes_.push_back(DirectoryChange{DirectoryChange::kDeleted, directoryOf(k), k, "", false,
                                       std::move(before), kept});
    unflushed_.erase(k);
  } else if (!kept.empty()) {
    // The delete did not take place, so the spare link has no change to belong to and is removed
    // at once.
    fs::remove(kept, ec);
  }
  return rc;
}

int PowerCutEnv::renameNoReplace(const std::string& from, const std::string& to) {
  const int rc = EnvWrapper::renameNoReplace(from, to);
  if (rc == 0) renamed(key(from), key(to), false, "");
  return rc;
}

int PowerCutEnv::renameReplace(const std::string& from, const std::string& to) {
  const std::string k = key(to);
  const bool existed = present(k);
  std::string before = existed ? durableBytes(k) : std::string();
  const int rc = EnvWrapper::renameReplace(from, to);
  if (rc == 0) renamed(key(from), k, existed, std::move(before));
  return rc;
}

void PowerCutEnv::flushed(const std::string& directory) {
  std::error_code ec;
  // Only changes filed under exactly this key are settled; those in its subdirectories stay
  // pending. The rest keep their order, on which the backwards walk in cutPower() depends.
  std::erase_if(changes_, [&](const DirectoryChange& c) {
    if (c.directory != directory) return false;
    if (!c.kept.empty()) fs::remove(c.kept, ec);
    return true;
  });
}

std::string PowerCutEnv::inDirectory(FileHandle dir, const std::string& name) const {
  const auto it = openPaths_.find(dir);
  return it == openPaths_.end() ? std::string() : key(it->second + "/" + name);
}

int PowerCutEnv::openForRename(const std::string& path, FileHandle* file) {
  const int rc = EnvWrapper::openForRename(path, file);
  if (rc == 0) holds_.insert(*file);
  return rc;
}

int PowerCutEnv::renameHeld(FileHandle file, const std::string& from, const std::string& to,
                            bool replace) {
  const std::string k = key(to);
  // Without `replace` no earlier file is recorded, so undoing the rename writes nothing back to
  // the target.
  const bool existed = replace && present(k);
  std::string before = existed ? durableBytes(k) : std::string();
  const int rc = EnvWrapper::renameHeld(file, from, to, replace);
  if (rc == 0) renamed(key(from), k, existed, std::move(before));
  return rc;
}

int PowerCutEnv::deleteHeld(FileHandle file, const std::string& name) {
  const std::string k = key(name);
  const bool existed = present(k);
  std::string before = existed ? durableBytes(k) : std::string();
  const std::string kept = existed ? keepLink(k) : std::string();
  // The handle is dropped from both records whether or not the delete succeeds, so cutPower() will
  // not try to close it.
  openPaths_.erase(file);
  holds_.erase(file);
  const int rc = EnvWrapper::deleteHeld(file, name);
  std::error_code ec;
  if (rc == 0 && existed) {
    changes_.push_back(DirectoryChange{DirectoryChange::kDeleted, directoryOf(k), k, "", false,
                                       std::move(before), kept});
    unflushed_.erase(k);
  } else if (!kept.empty()) {
    fs::remove(kept, ec);
  }
  return rc;
}

int PowerCutEnv::flushDirectory(const std::string& path) {
  const int rc = EnvWrapper::flushDirectory(path);
  if (rc == 0) flushed(key(path));
  return rc;
}

int PowerCutEnv::flushOpenDirectory(FileHandle dir) {
  const int rc = EnvWrapper::flushOpenDirectory(dir);
  if (const auto it = openPaths_.find(dir); rc == 0 && it != openPaths_.end()) {
    flushed(it->second);
  }
  return rc;
}

int PowerCutEnv::openDirectory(const std::string& path, FileHandle* dir) {
  const int rc = EnvWrapper::openDirectory(path, dir);
  if (rc == 0) openPaths_[*dir] = key(path);
  return rc;
}

int PowerCutEnv::openExistingAt(FileHandle dir, const std::string& name, bool denyReadWrite,
                                FileHandle* file) {
  const int rc = EnvWrapper::openExistingAt(dir, name, denyReadWrite, file);
  // A file opened through an unknown directory handle gets no path, and its later writes are then
  // forwarded without being tracked.
  if (const std::string k = inDirectory(dir, name); rc == 0 && !k.empty()) openPaths_[*file] = k;
  return rc;
}

int PowerCutEnv::createNewAt(FileHandle dir, const std::string& name, FileHandle* file) {
  const int rc = EnvWrapper::createNewAt(dir, name, file);
  const std::string k = inDirectory(dir, name);
  if (rc != 0 || k.empty()) return rc;
  changes_.push_back(
      DirectoryChange{DirectoryChange::kCreated, directoryOf(k), k, "", false, "", ""});
  openPaths_[*file] = k;
  return 0;
}

int PowerCutEnv::openDirectoryAt(FileHandle base, const std::string& name, FileHandle* dir) {
  const int rc = EnvWrapper::openDirectoryAt(base, name, dir);
  if (rc == 0) {
    const auto it = openPaths_.find(base);
    // With kNoFile or an unknown base, `name` is taken as a path by itself.
    openPaths_[*dir] =
        key(base == kNoFile || it == openPaths_.end() ? name : it->second + "/" + name);
  }
  return rc;
}

int PowerCutEnv::deleteFileAt(FileHandle dir, const std::string& name) {
  const auto it = openPaths_.find(dir);
  if (it == openPaths_.end()) return EnvWrapper::deleteFileAt(dir, name);
  const std::string k = key(it->second + "/" + name);
  const bool existed = present(k);
  std::string before = existed ? durableBytes(k) : std::string();
  const int rc = EnvWrapper::deleteFileAt(dir, name);
  if (rc == 0 && existed) {
    // The last field, the spare link, is empty here, so an undo writes the durable bytes into a
    // new file.
    changes_.push_back(DirectoryChange{DirectoryChange::kDeleted, directoryOf(k), k, "", false,
                                       std::move(before), ""});
    unflushed_.erase(k);
  }
  return rc;
}

int PowerCutEnv::renameAt(FileHandle fromDir, const std::string& from, FileHandle toDir,
                          const std::string& to, bool replace) {
  const auto f = openPaths_.find(fromDir);
  const auto t = openPaths_.find(toDir);
  // Unless both directories are known, the full names cannot be built, and the rename is forwarded
  // unrecorded.
  if (f == openPaths_.end() || t == openPaths_.end()) {
    return EnvWrapper::renameAt(fromDir, from, toDir, to, replace);
  }
  const std::string source = key(f->second + "/" + from);
  const std::string target = key(t->second + "/" + to);
  const bool existed = present(target);
  std::string before = existed ? durableBytes(target) : std::string();
  const int rc = EnvWrapper::renameAt(fromDir, from, toDir, to, replace);
  // Undone at a power cut unless both directories were flushed: the
  // change is kept under the target's directory, and the source's flush
  // alone does not make it durable here (the stricter reading).
  if (rc == 0) renamed(source, target, existed, std::move(before));
  return rc;
}

void PowerCutEnv::cutPower() {
  // No handle outlives the power.
  for (const FileHandle held : holds_) (void)EnvWrapper::close(held);
  holds_.clear();
  // The bytes of files first, while every name is where the run left it.
  for (const auto& [path, bytes] : unflushed_) {
    // A name that is gone is skipped, since putBytes would create it anew.
    if (present(path)) putBytes(path, bytes);
  }
  unflushed_.clear();
  std::error_code ec;
  // Say "t" was created, written, flushed and renamed over "b", with no directory flush. The
  // rename is undone first: "b" goes back to "t" and the old bytes return to "b". Then the
  // creation is undone and "t" is removed, leaving only the old "b".
  for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
    switch (it->kind) {
      case DirectoryChange::kCreated:
        fs::remove(it->path, ec);
        break;
      case DirectoryChange::kDeleted:
        // The very file comes back; its bytes only where they were not on
        // the disk yet.
        if (!it->kept.empty() && !fs::exists(it->path, ec)) fs::rename(it->kept, it->path, ec);
        // The bytes are written when there is no spare link, when moving it back failed, or when
        // the returned file still carries changes that were not flushed before its deletion.
        if (it->kept.empty() || ec || bytesOf(it->path) != it->durableBytes) {
          putBytes(it->path, it->durableBytes);
        }
        break;
      case DirectoryChange::kRenamed:
        // Moving the file back must come first, because writing the replaced bytes to the target
        // beforehand would overwrite the renamed file.
        fs::rename(it->to, it->path, ec);
        if (it->replaced) putBytes(it->to, it->durableBytes);
        break;
    }
  }
  changes_.clear();
}

}  // namespace winnow::testing
