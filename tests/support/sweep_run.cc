// Test support for whole runs in forked children: boards as maps of files,
// and the child that runs Winnow under a FaultEnv and reports its console,
// its call log and whether it crashed through a file beside the board.
#include "support/sweep_run.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "board/journal.h"
#include "platform/console.h"
#include "platform/env.h"
#include "run/run_driver.h"
#include "support/machine_zone.h"
#include "support/power_cut_env.h"

namespace winnow::testing {
namespace fs = std::filesystem;

// Boards travel as maps from relative file name to bytes: one is written out, a child process runs
// on it, and the directory is read back and compared. On POSIX startChild forks and runChildHere
// does the work in the child, stacking a FaultEnv over the default or power-cut Env, arming the
// planned faults and leaving a report next to the board directory. The parent shares no memory
// with the child; collectChild waits for it and then rebuilds calls and console from that report.
// Each started child must therefore be collected before its results are read.
void writeBoard(const std::string& dir, const BoardFiles& files) {
  for (const auto& [name, bytes] : files) {
    const fs::path path = fs::path(dir) / name;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
}

// A directory that cannot be opened gives an empty map, not an exception. Empty directories leave
// no trace in the result; boardShapes lists those too.
BoardFiles readBoard(const std::string& dir) {
  BoardFiles files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // generic_string gives forward slashes on each system, so names match the keys that tests
    // write.
    files[fs::relative(it->path(), dir).generic_string()] = bytes.str();
  }
  return files;
}

// Bytes that do not decode come back unchanged, so a damaged record is still compared byte for
// byte.
std::string timelessRecord(const std::string& bytes) {
  RunJournal record;
  std::string why;
  if (!decodeJournal(bytes, &record, &why)) return bytes;
  record.startedAt = 0;
  // Where "Users" lay on the disk and when it was last written.
  record.usersState.identity = {};
  record.usersState.modifiedNs = 0;
  return encodeJournal(record);
}

// Lays the journal out field by field instead of calling encodeJournal, so the result does not
// follow changes to that encoder. The order and widths of the puts are the format.
std::string firstVersionOf(const RunJournal& j) {
  std::string out;
  // Lowest byte first, whatever the machine's own order: put(1, 2) appends 01 00, and an index
  // entry of -1 becomes four bytes FF.
  auto put = [&out](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  // A four-byte length and then the bytes, with no terminator.
  auto text = [&](const std::string& t) {
    put(t.size(), 4);
    out += t;
  };
  put(0x4C4A4E57, 4);
  put(1, 2);
  // One bit per flag: killBackups and lastReadOutOfStep without updateLastRead give 1 | 4 = 5.
  put((j.killBackups ? 1 : 0) | (j.updateLastRead ? 2 : 0) | (j.lastReadOutOfStep ? 4 : 0), 2);
  put(static_cast<uint64_t>(j.startedAt), 8);
  for (uint32_t count : {j.readCount, j.keptCount, j.deletedCount, j.duplicateCount}) put(count, 4);
  put(j.newUsers.size, 8);
  put(j.newUsers.crc, 4);
  put(j.newIndex.size, 8);
  put(j.newIndex.crc, 4);
  put(j.oldNewIndex.size(), 4);
  for (int32_t e : j.oldNewIndex) put(static_cast<uint32_t>(e), 4);
  put(j.tagNames.size(), 4);
  for (const std::string& name : j.tagNames) text(name);
  put(j.lastRead.size(), 4);
  for (const LastReadReplacement& f : j.lastRead) {
    text(f.path);
    text(f.temporary);
  }
  put(j.skippedLastRead.size(), 4);
  for (const std::string& path : j.skippedLastRead) text(path);
  // The checksum covers everything put so far and must stay last. It is computed before put
  // appends to `out`, so it does not cover itself.
  put(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(out.data()),
            static_cast<uInt>(out.size())),
      4);
  return out;
}

// Works on its own copy, so the caller's board keeps the original record.
BoardFiles withTimelessRecord(BoardFiles board) {
  if (auto it = board.find("Winnow.Last"); it != board.end())
    it->second = timelessRecord(it->second);
  return board;
}

// Maps each entry to its kind, mode and owner, such as "f 0644 1000:1000", with the target added
// for a link. Contents are left to readBoard.
std::map<std::string, std::string> boardShapes(const std::string& dir) {
  std::map<std::string, std::string> shapes;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // lstat describes a link itself; stat would report the file it points to, and 'l' could never
    // appear.
    struct stat st;
    if (::lstat(it->path().string().c_str(), &st) != 0) continue;
    const char kind = S_ISREG(st.st_mode)   ? 'f'
                      : S_ISDIR(st.st_mode) ? 'd'
                      : S_ISLNK(st.st_mode) ? 'l'
                                            : 'o';
    char text[64];
    std::snprintf(text, sizeof text, "%c %04o %u:%u", kind,
                  static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(st.st_gid));
    std::string shape = text;
    if (kind == 'l') shape += " -> " + fs::read_symlink(it->path(), ec).string();
    shapes[fs::relative(it->path(), dir).generic_string()] = shape;
  }
  return shapes;
}

// Gives only the first difference, or an empty string for equal boards. Missing and changed files
// come before left-over ones, each in name order. An empty `ignore` skips nothing.
std::string boardDifference(const BoardFiles& expected, const BoardFiles& actual,
                            const std::function<bool(const std::string&)>& ignore) {
  auto skip = [&](const std::string& name) { return ignore && ignore(name); };
  for (const auto& [name, bytes] : expected) {
    if (skip(name)) continue;
    auto it = actual.find(name);
    if (it == actual.end()) return "\"" + name + "\" is missing";
    // Records are compared as timelessRecord gives them.
    const bool record = name == "Winnow.Last";
    if (record ? timelessRecord(it->second) != timelessRecord(bytes) : it->second != bytes) {
      return "\"" + name + "\" differs (" + std::to_string(it->second.size()) + " bytes, " +
             std::to_string(bytes.size()) + " expected)";
    }
  }
  for (const auto& [name, bytes] : actual) {
    if (!skip(name) && expected.count(name) == 0) return "\"" + name + "\" is left over";
  }
  return "";
}

namespace {

// A memory file system makes the flushes of thousands of runs free.
std::string sweepBase() {
#ifdef _WIN32
  return "";
#else
  std::error_code ec;
  return fs::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "";
#endif
}

}  // namespace

SweepDir::SweepDir() : dir_(sweepBase(), "winnow-sweep") {}

// The old report goes with the old board: a child that ends before saving one must not be read
// through the report of an earlier run of the same name.
std::string SweepDir::fresh(const std::string& name) const {
  const std::string dir = path() + "/" + name;
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::remove_all(dir + ".report", ec);
  fs::create_directories(dir);
  return dir;
}

namespace {

#ifndef O_BINARY
constexpr int O_BINARY = 0;  // POSIX makes no text files
#endif

std::string reportPath(const std::string& dir) { return dir + ".report"; }

// Written with plain system calls: the run's Env must not see them.
void writeAll(int fd, const std::string& bytes) {
  // write may take only part of the bytes, so the loop goes on from what was accepted. An
  // interrupted call is repeated; any other failure leaves the report short.
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The report: a line "crashed calls", one line per call "operation\tpath",
// then the console to the end of the file.
void saveReport(const std::string& path, const FaultEnv& fault, bool crashed) {
  // readChildReport takes as many lines as this count says before it treats the rest as console
  // text, so callCount() has to equal the number of entries in calls().
  std::string text = std::string(crashed ? "1 " : "0 ") + std::to_string(fault.callCount()) + "\n";
  for (const FaultEnv::Call& c : fault.calls()) text += c.operation + "\t" + c.path + "\n";
  text += fault.consoleText();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0644);
  if (fd < 0) return;
  writeAll(fd, text);
  ::close(fd);
}

}  // namespace

// Never returns normally: it ends the process with the program's code cut to its low byte, so -1
// is seen as 255. `dir` must be absolute, since the report is opened after the chdir and a
// relative path would then start inside the board.
void runChildHere(const std::string& dir, const ChildPlan& plan) {
  const std::string report = reportPath(dir);
  if (chdir(dir.c_str()) != 0) _exit(126);
  // Local time reads the process's own "TZ", not the environment the
  // FaultEnv shows the run, so the child sets it to the plan's.
  std::string zone = kEasternZone;
  // There is no break, so the last "TZ=" entry wins.
  for (const std::string& e : plan.environment) {
    if (e.rfind("TZ=", 0) == 0) zone = e.substr(3);
  }
  setenv("TZ", zone.c_str(), 1);
  // Declared before `fault`, which may pass its calls on to it, and kept in this scope for the
  // crash hook.
  PowerCutEnv powerCut;
  FaultEnv fault(plan.powerCut ? static_cast<Env*>(&powerCut) : defaultEnv());
  fault.captureConsole(true);
  fault.setEnvironment(plan.environment);
  resetConsoleColourDecision();  // the run's own environment decides the colours
  fault.setNow(plan.now);
  // Zero in either call number means no such fault.
  if (plan.failCall != 0) fault.failCall(plan.failCall);
  if (plan.crashBeforeCall != 0) fault.crashBeforeCall(plan.crashBeforeCall);
  if (!plan.crashOperation.empty()) {
    fault.crashBeforeOperation(plan.crashOperation, plan.crashNth, plan.crashPathContains);
  }
  // The report is saved here because _Exit skips the rest of this function. Exit code 99 alone
  // does not prove a crash, as a program could return it; the report's first number does.
  fault.setCrashHook([&fault, &powerCut, report, cut = plan.powerCut] {
    if (cut) powerCut.cutPower();
    saveReport(report, fault, true);
    std::_Exit(99);
  });
  // Runs after the hook is set so that it can replace it, as HeldChild does with one that returns
  // instead of exiting.
  if (plan.setup) plan.setup(fault);

  std::vector<const char*> argv = {"winnow"};
  // Only pointers are stored, so plan.args must stay unchanged during the run. Two arguments make
  // an argc of 3, the final null not counted.
  for (const std::string& a : plan.args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  setEnv(&fault);
  const auto program = plan.program != nullptr ? plan.program : &runWinnow;
  const int code = program(static_cast<int>(plan.args.size() + 1), argv.data());
  setEnv(nullptr);
  saveReport(report, fault, false);
  // No destructors, no test framework teardown: only the parent reports.
  _exit(code & 0xff);
}

// Without a readable first line, only the exit code is filled in.
ChildRun readChildReport(int exitCode, const std::string& dir) {
  ChildRun run;
  run.exitCode = exitCode;
  std::ifstream in(reportPath(dir), std::ios::binary);
  int crashed = 0;
  size_t count = 0;
  if (!(in >> crashed >> count)) return run;
  // Takes the newline after the count; otherwise the first getline would return an empty line and
  // shift each call by one.
  in.get();
  run.crashed = crashed != 0;
  for (size_t i = 0; i < count; ++i) {
    std::string line;
    std::getline(in, line);
    const size_t tab = line.find('\t');
    run.calls.push_back(FaultEnv::Call{i + 1, line.substr(0, tab),
                                       tab == std::string::npos ? "" : line.substr(tab + 1)});
  }
  std::ostringstream rest;
  rest << in.rdbuf();
  run.console = rest.str();
  return run;
}

#ifndef _WIN32
// The children are forked; on Windows they are started as a program of
// their own (sweep_child_windows.cc).
int startChild(const std::string& dir, const ChildPlan& plan) {
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The fork copies the plan, so even `setup`, which is code, reaches the child. runChildHere ends
  // the child, leaving the return below to the parent.
  if (pid == 0) runChildHere(dir, plan);
  return pid;
}

ChildRun collectChild(int pid, const std::string& dir) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit code and gives -1.
  return readChildReport(WIFEXITED(status) ? WEXITSTATUS(status) : -1, dir);
}

HeldChild::HeldChild(const std::string& dir, ChildPlan plan, const std::string& operation,
                     const std::string& pathContains)
    : dir_(dir) {
  if (::pipe(held_) != 0 || ::pipe(release_) != 0) throw std::runtime_error("pipe failed");
  // Replaces any setup the caller's plan had. In the child, `this` is the forked copy, whose pipe
  // numbers are still valid. The hook reports the hold with one byte and then blocks until
  // finish() writes one back.
  plan.setup = [this, operation, pathContains](FaultEnv& fault) {
    fault.crashBeforeOperation(operation, 1, pathContains);
    fault.setCrashHook([this] {
      char c = 'h';
      (void)!::write(held_[1], &c, 1);
      (void)!::read(release_[0], &c, 1);
    });
  };
  pid_ = startChild(dir, plan);
  // The parent keeps only its own ends, so a child that ends without
  // reaching the hold is seen as the end of the pipe.
  ::close(held_[1]);
  // Keeps the destructor from closing this number again, which may by then belong to another file.
  held_[1] = -1;
}

// Closes the pipes but neither releases nor waits for the child, so finish() has to come first.
HeldChild::~HeldChild() {
  for (int fd : {held_[0], held_[1], release_[0], release_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

// Blocks until the child holds (true) or ends without holding (false). Call it once, before
// finish(): a second call would wait on a child that is itself waiting for release.
bool HeldChild::reachedHold() {
  char c = 0;
  return ::read(held_[0], &c, 1) == 1;
}

ChildRun HeldChild::finish() {
  // The release must precede the wait, or parent and child would wait for each other. If the child
  // has already ended, the byte just stays in the pipe, whose read end the parent still has open.
  const char c = 'r';
  (void)!::write(release_[1], &c, 1);
  return collectChild(pid_, dir_);
}

#endif  // _WIN32

ChildRun runInChild(const std::string& dir, const ChildPlan& plan) {
  return collectChild(startChild(dir, plan), dir);
}

}  // namespace winnow::testing
