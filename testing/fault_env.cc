// FaultEnv: numbering and logging of the fault points, the matching of
// planned faults, and the forwarding of each call that is let through.
#include "testing/fault_env.h"

#include <cstdlib>
#include <utility>

namespace winnow {

// Stands between the code under test and a target Env and makes chosen calls fail, write short or
// crash. A fault point hands its name and path to enter(), which logs the call, weighs it against
// the planned faults and returns a Decision; the method then answers with the planned error or
// goes on to the EnvWrapper version. The log is also the call counter, so clearing it restarts the
// numbering. Handles and searches are mapped to paths so that calls without a path can be matched
// by one. Clock, console, environment and waits are handled without being numbered.
FaultEnv::FaultEnv(Env* target) : EnvWrapper(target), crashHook_([] { std::_Exit(99); }) {}

// ---- Planning -------------------------------------------------------------

void FaultEnv::addFault(const Fault& fault) { faults_.push_back(Planned{fault}); }

// Calls are numbered from 1 across all operations. An n of 0 would not select by number, because
// enter() takes a zero call as the sign to match by operation and path.
void FaultEnv::failCall(uint64_t n, int error) {
  Fault f;
  f.call = n;
  f.error = error;
  addFault(f);
}

// nth counts from 1 among the calls that pass both filters. With operation "flush", nth 2 and
// pathContains "Users", flushes of other files are not counted, and the second flush of a path
// containing "Users" is hit. An empty filter lets everything through.
void FaultEnv::failOperation(const std::string& operation, uint64_t nth, int error,
                             const std::string& pathContains) {
  Fault f;
  f.operation = operation;
  f.nth = nth;
  f.error = error;
  f.pathContains = pathContains;
  addFault(f);
}

// Lets the first keepBytes bytes reach the target and then returns error. An error of 0 is kept as
// it is, so the call reports success with a *put below the requested length. On a call other than
// write or writeAt the fault becomes a plain failure.
void FaultEnv::shortWriteCall(uint64_t n, size_t keepBytes, int error) {
  Fault f;
  f.call = n;
  f.action = Action::kShortWrite;
  f.keepBytes = keepBytes;
  f.error = error;
  addFault(f);
}

// The operation should be "write" or "writeAt" for keepBytes to have a meaning. The two are
// matched by exact name, so a fault on "write" leaves writeAt alone.
void FaultEnv::shortWriteOperation(const std::string& operation, uint64_t nth, size_t keepBytes,
                                   int error, const std::string& pathContains) {
  Fault f;
  f.operation = operation;
  f.nth = nth;
  f.action = Action::kShortWrite;
  f.keepBytes = keepBytes;
  f.error = error;
  f.pathContains = pathContains;
  addFault(f);
}

// The crash comes after the call is logged and before it is forwarded, so the target holds the
// effects of calls 1 to n-1 and nothing of call n.
void FaultEnv::crashBeforeCall(uint64_t n) {
  Fault f;
  f.call = n;
  f.action = Action::kCrash;
  addFault(f);
}

// Together with pathContains this picks a step by what it does, so the plan still fits when
// unrelated calls are added before it and shift the call numbers.
void FaultEnv::crashBeforeOperation(const std::string& operation, uint64_t nth,
                                    const std::string& pathContains) {
  Fault f;
  f.operation = operation;
  f.nth = nth;
  f.action = Action::kCrash;
  f.pathContains = pathContains;
  addFault(f);
}

// The hook may end the process, throw to unwind out of the Env call, or return, in which case the
// call goes on with any failure also planned for it. An empty function turns planned crashes into
// no-ops that are still marked as fired.
void FaultEnv::setCrashHook(std::function<void()> hook) { crashHook_ = std::move(hook); }

// The log stays, so numbering goes on: after 10 logged calls, a new fault for the next call needs
// call 11.
void FaultEnv::clearFaults() { faults_.clear(); }

// Paths come in call order with repeats kept. Calls that were made to fail are included, as
// enter() logs before it decides.
std::vector<std::string> FaultEnv::pathsOf(const std::string& operation) const {
  std::vector<std::string> paths;
  for (const Call& c : calls_) {
    if (c.operation == operation) paths.push_back(c.path);
  }
  return paths;
}

// Restarts numbering at 1 and arms the planned faults again: a fault for call 3 that has fired
// will fire at the third call from here. Paths of open handles are kept, so files opened earlier
// are still logged by path.
void FaultEnv::clearLog() {
  calls_.clear();
  for (Planned& p : faults_) {
    p.seen = 0;
    p.fired = false;
  }
}

// Used where a planned failure gives no error of its own. The comparison is by exact name, so a
// new fault point not listed here gets EIO, as seek and close do.
int FaultEnv::realisticError(const std::string& op) {
  if (op == "read" || op == "readAt") return EIO;
  // Operations that may need disk space, including flushes, where a delayed write can first report
  // that the disk is full.
  if (op == "write" || op == "writeAt" || op == "flush" || op == "setFileSize" ||
      op == "flushDirectory" || op == "flushOpenDirectory") {
    return ENOSPC;
  }
  if (op == "openExisting" || op == "openReadOnly" || op == "createOrReplace" ||
      op == "createNew" || op == "deleteFile" || op == "renameNoReplace" || op == "renameReplace" ||
      op == "renameAt" || op == "linkAt" || op == "openDirectory" || op == "openExistingAt" ||
      op == "createNewAt" || op == "findFirstAt" || op == "openForRename" || op == "renameHeld" ||
      op == "openForRenameAt" || op == "renameHeldAt" || op == "deleteHeld" ||
      op == "deleteHeldAt" || op == "createDirectoryAt" || op == "removeDirectoryAt" ||
      op == "findFirst" || op == "checkDirectory") {
    return EACCES;
  }
  if (op == "allocZeroed") return ENOMEM;  // shown as nullptr
  return EIO;
}

// ---- Matching -------------------------------------------------------------

FaultEnv::Decision FaultEnv::enter(const char* operation, const std::string& path) {
  // The call is logged before matching, so its number is the log size after the push: the first
  // call is 1. Failed and crashed calls use up a number too.
  const uint64_t index = calls_.size() + 1;
  calls_.push_back(Call{index, operation, path});
  const std::string op(operation);
  const bool writes = op == "write" || op == "writeAt";
  Decision d;
  bool crash = false;
  // The whole list is walked even after a hit, so that each fault keeps its own count. With two
  // faults on "write", nth 1 and nth 2, the first write raises both counts and the second write
  // hits the second fault; stopping early would delay it to the third.
  for (Planned& p : faults_) {
    const Fault& f = p.fault;
    bool hit;
    if (f.call != 0) {
      // A fault with a call number ignores its operation and path filters. A persistent one hits
      // call n and every call after it.
      hit = index == f.call || (f.persistent && index > f.call);
    } else {
      if (!f.operation.empty() && f.operation != op) continue;
      if (!f.pathContains.empty() && path.find(f.pathContains) == std::string::npos) continue;
      // Reached only by calls that passed both filters, which makes nth relative to them and not
      // to the whole log.
      ++p.seen;
      hit = p.seen == f.nth || (f.persistent && p.seen > f.nth);
    }
    if (!hit) continue;
    p.fired = true;
    // Only noted here, so the remaining faults are still counted and a failure planned for the
    // same call is still found.
    if (f.action == Action::kCrash) {
      crash = true;
      continue;
    }
    if (d.fail || d.shortWrite) continue;  // the first planned failure wins
    if (f.action == Action::kShortWrite && writes) {
      d.shortWrite = true;
      // Unlike a failure, a zero error is not replaced, which allows a short write that reports
      // success.
      d.error = f.error;
      d.keepBytes = f.keepBytes;
    } else {
      // A short write planned on a call that writes nothing is a failure.
      d.fail = true;
      // A planned error of 0 means a likely one: a flush then fails with ENOSPC, a read with EIO.
      d.error = f.error != 0 ? f.error : realisticError(operation);
    }
  }
  // Run after the loop, so a hook that adds or clears faults does not invalidate the iteration
  // over faults_.
  if (crash && crashHook_) crashHook_();
  return d;
}

// A handle without an entry, such as one already closed, gives an empty path. Faults with a path
// filter then pass it by.
std::string FaultEnv::pathOf(FileHandle file) const {
  auto it = filePaths_.find(file);
  return it == filePaths_.end() ? std::string() : it->second;
}

// Builds the text for the log and for matching only; the target gets the handle and the name. A
// directory known as "board" and the name "Users" give "board\Users".
std::string FaultEnv::pathIn(FileHandle dir, const std::string& name) const {
  return pathOf(dir) + "\\" + name;
}

// A null offset selects write, any other writeAt. The EnvWrapper versions are named explicitly
// because the call is already logged, and going through this class's overrides would number it
// twice.
int FaultEnv::writeShort(const Decision& d, FileHandle file, const uint64_t* offset,
                         const void* buffer, size_t len, size_t* put) {
  // keepBytes is capped at the request: 50 planned for a 20-byte write writes all 20, and the
  // planned error is still returned.
  const size_t keep = d.keepBytes < len ? d.keepBytes : len;
  size_t done = 0;
  const int error = offset != nullptr ? EnvWrapper::writeAt(file, *offset, buffer, keep, &done)
                                      : EnvWrapper::write(file, buffer, keep, &done);
  *put = done;
  // A real error from the target wins over the planned one, and *put holds what was really written
  // in both cases.
  if (error != 0) return error;
  return d.error;
}

// ---- Clock, console, environment ------------------------------------------

void FaultEnv::setNow(int64_t seconds) {
  // A flag of its own marks the fake clock, so any time, 0 included, can be set. The time stands
  // still until the next setNow.
  fakeClock_ = true;
  now_ = seconds;
}

void FaultEnv::clearNow() { fakeClock_ = false; }

int64_t FaultEnv::now() { return fakeClock_ ? now_ : EnvWrapper::now(); }

// Captured text is added to what is already there and does not reach the target. Console writes
// are not fault points and do not shift call numbers.
void FaultEnv::writeConsole(const char* data, size_t len) {
  if (capture_) {
    console_.append(data, len);
  } else {
    EnvWrapper::writeConsole(data, len);
  }
}

void FaultEnv::setEnvironment(const std::vector<std::string>& entries) {
  fakeEnvironment_ = true;
  // The strings are copied first because the pointers collected below point into this member and
  // not into the caller's vector. Changing environmentText_ without rebuilding them would leave
  // them dangling.
  environmentText_ = entries;
  environmentEntries_.clear();
  for (const std::string& e : environmentText_) environmentEntries_.push_back(e.c_str());
  // The null ends the array for readers that walk it as they would environ: two entries give three
  // pointers, and an empty list gives just the null.
  environmentEntries_.push_back(nullptr);
}

void FaultEnv::clearEnvironment() {
  fakeEnvironment_ = false;
  environmentText_.clear();
  environmentEntries_.clear();
}

const char* const* FaultEnv::environment() {
  return fakeEnvironment_ ? environmentEntries_.data() : EnvWrapper::environment();
}

// ---- Fault points -----------------------------------------------------------

int FaultEnv::openExisting(const std::string& path, bool denyReadWrite, FileHandle* file) {
  // The lambda names EnvWrapper's version explicitly, since a plain call would come back to this
  // override without end. The operation string is what planned faults and realisticError compare
  // with, so its spelling must agree with theirs.
  return opened("openExisting", path, file,
                [&] { return EnvWrapper::openExisting(path, denyReadWrite, file); });
}

int FaultEnv::openReadOnly(const std::string& path, FileHandle* file) {
  return opened("openReadOnly", path, file, [&] { return EnvWrapper::openReadOnly(path, file); });
}

int FaultEnv::createOrReplace(const std::string& path, FileHandle* file) {
  return opened("createOrReplace", path, file,
                [&] { return EnvWrapper::createOrReplace(path, file); });
}

int FaultEnv::createNew(const std::string& path, FileHandle* file) {
  return opened("createNew", path, file, [&] { return EnvWrapper::createNew(path, file); });
}

// A planned failure sets *got to 0 and leaves the target alone, so neither the buffer nor the file
// position changes.
int FaultEnv::read(FileHandle file, void* buffer, size_t len, size_t* got) {
  const Decision d = enter("read", pathOf(file));
  if (d.fail) {
    *got = 0;
    return d.error;
  }
  return EnvWrapper::read(file, buffer, len, got);
}

int FaultEnv::write(FileHandle file, const void* buffer, size_t len, size_t* put) {
  const Decision d = enter("write", pathOf(file));
  if (d.fail) {
    *put = 0;
    return d.error;
  }
  // The null offset makes writeShort write at the file's current position, as the full write
  // would.
  if (d.shortWrite) return writeShort(d, file, nullptr, buffer, len, put);
  return EnvWrapper::write(file, buffer, len, put);
}

int FaultEnv::readAt(FileHandle file, uint64_t offset, void* buffer, size_t len, size_t* got) {
  const Decision d = enter("readAt", pathOf(file));
  if (d.fail) {
    *got = 0;
    return d.error;
  }
  return EnvWrapper::readAt(file, offset, buffer, len, got);
}

int FaultEnv::writeAt(FileHandle file, uint64_t offset, const void* buffer, size_t len,
                      size_t* put) {
  const Decision d = enter("writeAt", pathOf(file));
  if (d.fail) {
    *put = 0;
    return d.error;
  }
  if (d.shortWrite) return writeShort(d, file, &offset, buffer, len, put);
  return EnvWrapper::writeAt(file, offset, buffer, len, put);
}

int FaultEnv::seek(FileHandle file, uint64_t offset) {
  // Decision is tested before the target is touched, so a planned failure has no side effect: the
  // position stays where it was. The simple fault points below follow the same pattern.
  if (const Decision d = enter("seek", pathOf(file)); d.fail) return d.error;
  return EnvWrapper::seek(file, offset);
}

int FaultEnv::fileSize(FileHandle file, uint64_t* size) {
  // On a planned failure *size is not written, so the caller must look at the error first. The
  // same goes for the out parameters of the other queries here.
  if (const Decision d = enter("fileSize", pathOf(file)); d.fail) return d.error;
  return EnvWrapper::fileSize(file, size);
}

int FaultEnv::setFileSize(FileHandle file, uint64_t size) {
  if (const Decision d = enter("setFileSize", pathOf(file)); d.fail) return d.error;
  return EnvWrapper::setFileSize(file, size);
}

int FaultEnv::flush(FileHandle file) {
  // A planned failure skips the real flush, but bytes written earlier stay in the file.
  if (const Decision d = enter("flush", pathOf(file)); d.fail) return d.error;
  return EnvWrapper::flush(file);
}

int FaultEnv::close(FileHandle file) {
  // Must come before the erase below, as the log entry needs the handle's path.
  const Decision d = enter("close", pathOf(file));
  // The handle is gone whatever close answers, so a failed close still
  // releases the file underneath.
  const int error = EnvWrapper::close(file);
  // Handle values can be used again after a close, and a leftover entry would log the next file
  // under this one's path.
  filePaths_.erase(file);
  if (d.fail) return d.error;
  return error;
}

int FaultEnv::setFileMode(FileHandle file, uint32_t mode) {
  if (const Decision d = enter("setFileMode", pathOf(file)); d.fail) return d.error;
  return EnvWrapper::setFileMode(file, mode);
}

int FaultEnv::fileAttributes(FileHandle file, FileAttributes* attributes) {
  if (const Decision d = enter("fileAttributes", pathOf(file)); d.fail) return d.error;
  return EnvWrapper::fileAttributes(file, attributes);
}

int FaultEnv::pathAttributes(const std::string& path, FileAttributes* attributes) {
  if (const Decision d = enter("pathAttributes", path); d.fail) return d.error;
  return EnvWrapper::pathAttributes(path, attributes);
}

int FaultEnv::setFileOwner(FileHandle file, uint32_t owner, uint32_t group) {
  if (const Decision d = enter("setFileOwner", pathOf(file)); d.fail) return d.error;
  return EnvWrapper::setFileOwner(file, owner, group);
}

int FaultEnv::setPathAttributes(const std::string& path, const FileAttributes& attributes) {
  if (const Decision d = enter("setPathAttributes", path); d.fail) return d.error;
  return EnvWrapper::setPathAttributes(path, attributes);
}

int FaultEnv::deleteFile(const std::string& path) {
  if (const Decision d = enter("deleteFile", path); d.fail) return d.error;
  return EnvWrapper::deleteFile(path);
}

int FaultEnv::renameNoReplace(const std::string& from, const std::string& to) {
  // Both names go into one logged string, so a path filter can match either end. The filter "->
  // Users" picks renames whose new name begins with "Users".
  if (const Decision d = enter("renameNoReplace", from + " -> " + to); d.fail) return d.error;
  return EnvWrapper::renameNoReplace(from, to);
}

int FaultEnv::renameReplace(const std::string& from, const std::string& to) {
  if (const Decision d = enter("renameReplace", from + " -> " + to); d.fail) return d.error;
  return EnvWrapper::renameReplace(from, to);
}

int FaultEnv::openForRename(const std::string& path, FileHandle* file) {
  return opened("openForRename", path, file, [&] { return EnvWrapper::openForRename(path, file); });
}

int FaultEnv::renameHeld(FileHandle file, const std::string& from, const std::string& to,
                         bool replace) {
  if (const Decision d = enter("renameHeld", from + " -> " + to); d.fail) return d.error;
  const int error = EnvWrapper::renameHeld(file, from, to, replace);
  // Later calls on the handle are logged under the new name. After a failed rename the old one
  // stays.
  if (error == 0) filePaths_[file] = to;
  return error;
}

// The handle is used up whatever the outcome. On a planned failure it is therefore closed here,
// without a log entry, while the file itself stays undeleted.
int FaultEnv::deleteHeld(FileHandle file, const std::string& name) {
  const Decision d = enter("deleteHeld", name);
  filePaths_.erase(file);
  if (d.fail) {
    EnvWrapper::close(file);
    return d.error;
  }
  return EnvWrapper::deleteHeld(file, name);
}

int FaultEnv::openForRenameAt(FileHandle dir, const std::string& name, FileHandle* file) {
  return opened("openForRenameAt", pathOf(dir) + "\\" + name, file,
                [&] { return EnvWrapper::openForRenameAt(dir, name, file); });
}

int FaultEnv::renameHeldAt(FileHandle file, FileHandle dir, const std::string& from,
                           const std::string& to, bool replace) {
  // Both names lie in the same directory, so one prefix serves the log entry and the new path kept
  // for the handle.
  const std::string base = pathOf(dir) + "\\";
  if (const Decision d = enter("renameHeldAt", base + from + " -> " + base + to); d.fail) {
    return d.error;
  }
  const int error = EnvWrapper::renameHeldAt(file, dir, from, to, replace);
  if (error == 0) filePaths_[file] = base + to;
  return error;
}

// Returns at once and counts the call, so retry loops run without delay. It is not numbered, so
// waits do not shift a planned call number.
void FaultEnv::waitMilliseconds(int milliseconds) {
  (void)milliseconds;
  ++waits_;
}

int FaultEnv::flushDirectory(const std::string& path) {
  if (const Decision d = enter("flushDirectory", path); d.fail) return d.error;
  return EnvWrapper::flushDirectory(path);
}

int FaultEnv::deleteHeldAt(FileHandle file, FileHandle dir, const std::string& name) {
  const Decision d = enter("deleteHeldAt", pathOf(dir) + "\\" + name);
  filePaths_.erase(file);
  if (d.fail) {
    EnvWrapper::close(file);
    return d.error;
  }
  return EnvWrapper::deleteHeldAt(file, dir, name);
}

int FaultEnv::flushOpenDirectory(FileHandle dir) {
  if (const Decision d = enter("flushOpenDirectory", pathOf(dir)); d.fail) return d.error;
  return EnvWrapper::flushOpenDirectory(dir);
}

int FaultEnv::pathExists(const std::string& path, bool* exists) {
  if (const Decision d = enter("pathExists", path); d.fail) return d.error;
  return EnvWrapper::pathExists(path, exists);
}

int FaultEnv::identity(const std::string& path, FileIdentity* id) {
  if (const Decision d = enter("identity", path); d.fail) return d.error;
  return EnvWrapper::identity(path, id);
}

int FaultEnv::judgeLink(const std::string& path, FileHandle opened, LinkVerdict* verdict,
                        std::string* target) {
  if (const Decision d = enter("judgeLink", path); d.fail) return d.error;
  return EnvWrapper::judgeLink(path, opened, verdict, target);
}

int FaultEnv::pathState(const std::string& path, bool followLinks, FileState* state) {
  if (const Decision d = enter("pathState", path); d.fail) return d.error;
  return EnvWrapper::pathState(path, followLinks, state);
}

int FaultEnv::fileState(FileHandle file, FileState* state) {
  if (const Decision d = enter("fileState", pathOf(file)); d.fail) return d.error;
  return EnvWrapper::fileState(file, state);
}

int FaultEnv::resolvePath(const std::string& path, std::string* resolved, FileIdentity* id) {
  if (const Decision d = enter("resolvePath", path); d.fail) return d.error;
  return EnvWrapper::resolvePath(path, resolved, id);
}

int FaultEnv::findFirst(const std::string& dir, const std::string& suffix, SearchHandle* search,
                        std::string* name) {
  if (const Decision d = enter("findFirst", dir); d.fail) return d.error;
  const int error = EnvWrapper::findFirst(dir, suffix, search, name);
  // Remembered so that findNext and findClose, which get only the search handle, can be matched by
  // directory. It is done on success only, when *search has been filled in.
  if (error == 0) searchPaths_[*search] = dir;
  return error;
}

int FaultEnv::findNext(SearchHandle search, std::string* name) {
  auto it = searchPaths_.find(search);
  const std::string dir = it == searchPaths_.end() ? std::string() : it->second;
  // A planned failure neither advances nor ends the search, so its entry stays and findClose is
  // still due.
  if (const Decision d = enter("findNext", dir); d.fail) return d.error;
  return EnvWrapper::findNext(search, name);
}

int FaultEnv::findClose(SearchHandle search) {
  auto it = searchPaths_.find(search);
  const Decision d = enter("findClose", it == searchPaths_.end() ? std::string() : it->second);
  // As with close: the search is released whatever the answer.
  const int error = EnvWrapper::findClose(search);
  // Erased last, since the iterator above supplies the path for the log.
  searchPaths_.erase(search);
  if (d.fail) return d.error;
  return error;
}

int FaultEnv::checkDirectory(const std::string& dir) {
  if (const Decision d = enter("checkDirectory", dir); d.fail) return d.error;
  return EnvWrapper::checkDirectory(dir);
}

int FaultEnv::lockDirectory(const std::string& path, FileHandle* lock) {
  return opened("lockDirectory", path, lock, [&] { return EnvWrapper::lockDirectory(path, lock); });
}

int FaultEnv::openDirectoryAt(FileHandle base, const std::string& name, FileHandle* dir) {
  // With kNoFile there is no directory to prefix, so the name stands alone: "tags" is logged as
  // "tags" and not as "\tags".
  const std::string path = base == kNoFile ? name : pathOf(base) + "\\" + name;
  return opened("openDirectoryAt", path, dir,
                [&] { return EnvWrapper::openDirectoryAt(base, name, dir); });
}

int FaultEnv::openDirectoryFollowingAt(FileHandle base, const std::string& name, FileHandle* dir) {
  const std::string path = base == kNoFile ? name : pathOf(base) + "\\" + name;
  return opened("openDirectoryFollowingAt", path, dir,
                [&] { return EnvWrapper::openDirectoryFollowingAt(base, name, dir); });
}

int FaultEnv::listDirectoryAt(FileHandle dir,
                              const std::function<void(std::string_view name)>& visit) {
  // The listing is one fault point: a planned failure comes before the visitor has seen any name,
  // not halfway through.
  if (const Decision d = enter("listDirectoryAt", pathOf(dir)); d.fail) return d.error;
  return EnvWrapper::listDirectoryAt(dir, visit);
}

int FaultEnv::deleteFileAt(FileHandle dir, const std::string& name) {
  if (const Decision d = enter("deleteFileAt", pathOf(dir) + "\\" + name); d.fail) {
    return d.error;
  }
  return EnvWrapper::deleteFileAt(dir, name);
}

int FaultEnv::renameAt(FileHandle fromDir, const std::string& from, FileHandle toDir,
                       const std::string& to, bool replace) {
  // The two directories can differ, so each side gets its own prefix, as in "old\Users ->
  // new\Users".
  const std::string path = pathOf(fromDir) + "\\" + from + " -> " + pathOf(toDir) + "\\" + to;
  if (const Decision d = enter("renameAt", path); d.fail) return d.error;
  return EnvWrapper::renameAt(fromDir, from, toDir, to, replace);
}

int FaultEnv::linkAt(FileHandle fromDir, const std::string& from, FileHandle toDir,
                     const std::string& to) {
  const std::string path = pathOf(fromDir) + "\\" + from + " -> " + pathOf(toDir) + "\\" + to;
  if (const Decision d = enter("linkAt", path); d.fail) return d.error;
  return EnvWrapper::linkAt(fromDir, from, toDir, to);
}

int FaultEnv::createDirectoryAt(FileHandle base, const std::string& name, uint32_t mode) {
  const std::string path = base == kNoFile ? name : pathOf(base) + "\\" + name;
  if (const Decision d = enter("createDirectoryAt", path); d.fail) return d.error;
  return EnvWrapper::createDirectoryAt(base, name, mode);
}

int FaultEnv::removeDirectoryAt(FileHandle base, const std::string& name) {
  const std::string path = base == kNoFile ? name : pathOf(base) + "\\" + name;
  if (const Decision d = enter("removeDirectoryAt", path); d.fail) return d.error;
  return EnvWrapper::removeDirectoryAt(base, name);
}

int FaultEnv::fileType(FileHandle file, FileType* type) {
  if (const Decision d = enter("fileType", pathOf(file)); d.fail) return d.error;
  return EnvWrapper::fileType(file, type);
}

void* FaultEnv::allocZeroed(size_t bytes) {
  // There is no path to log, so a fault with a path filter cannot hit an allocation; it has to be
  // picked by call number or operation.
  const Decision d = enter("allocZeroed", std::string());
  if (d.fail) return nullptr;
  return EnvWrapper::allocZeroed(bytes);
}

int FaultEnv::openDirectory(const std::string& path, FileHandle* dir) {
  // Trailing backslashes are dropped from the logged form only, so "board\" is logged as "board",
  // to which the joins here add their own backslash. A lone "\" is kept, and the target gets the
  // path unchanged.
  std::string logged = path;
  while (logged.size() > 1 && logged.back() == '\\') logged.pop_back();
  return opened("openDirectory", logged, dir, [&] { return EnvWrapper::openDirectory(path, dir); });
}

int FaultEnv::findFirstAt(FileHandle dir, const std::string& suffix, SearchHandle* search,
                          std::string* name) {
  // The suffix is not logged, so searches of one directory for different suffixes can be told
  // apart only by their order.
  const std::string path = pathOf(dir);
  if (const Decision d = enter("findFirstAt", path); d.fail) return d.error;
  const int error = EnvWrapper::findFirstAt(dir, suffix, search, name);
  if (error == 0) searchPaths_[*search] = path;
  return error;
}

int FaultEnv::openExistingAt(FileHandle dir, const std::string& name, bool denyReadWrite,
                             FileHandle* file) {
  return opened("openExistingAt", pathIn(dir, name), file,
                [&] { return EnvWrapper::openExistingAt(dir, name, denyReadWrite, file); });
}

int FaultEnv::createNewAt(FileHandle dir, const std::string& name, FileHandle* file) {
  return opened("createNewAt", pathIn(dir, name), file,
                [&] { return EnvWrapper::createNewAt(dir, name, file); });
}

int FaultEnv::pathStateAt(FileHandle dir, const std::string& name, bool followLinks,
                          FileState* state) {
  if (const Decision d = enter("pathStateAt", pathIn(dir, name)); d.fail) return d.error;
  return EnvWrapper::pathStateAt(dir, name, followLinks, state);
}

int FaultEnv::resolvePathAt(FileHandle dir, const std::string& name, std::string* resolved,
                            FileIdentity* id) {
  if (const Decision d = enter("resolvePathAt", pathIn(dir, name)); d.fail) return d.error;
  return EnvWrapper::resolvePathAt(dir, name, resolved, id);
}

int FaultEnv::judgeLinkAt(FileHandle dir, const std::string& name, FileHandle opened,
                          LinkVerdict* verdict, std::string* target) {
  // The whole judgement is one fault point, as with judgeLink; what the target looks at on the way
  // is not numbered.
  if (const Decision d = enter("judgeLinkAt", pathIn(dir, name)); d.fail) return d.error;
  return EnvWrapper::judgeLinkAt(dir, name, opened, verdict, target);
}

}  // namespace winnow
