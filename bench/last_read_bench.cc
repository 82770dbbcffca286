// The cost of renumbering the last-read files against the floor of reading
// and writing the same bytes with plain buffered I/O, side by side.
//
// A message-base directory of 50 files of 100,000 entries each; about two
// users in three are kept, so every file goes from 400,000 to about 266,700
// bytes. Each
// iteration first puts the original files back (untimed, flushed to disk so
// that no writeback of theirs falls into the timed part), then rewrites all
// 50. Times are wall-clock: waiting for the disk is part of the cost.
//
// Flushing is the same on both sides: the "Flushed" pair flushes every
// rewritten file to disk and the directory once, as a run does; the
// "Unflushed" pair flushes nothing (the renumbering through an Env whose
// flushes do nothing), which shows the cost of the work besides the disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "msgbase/last_read.h"
#include "testing/env_wrapper.h"

namespace winnow {
namespace {

constexpr int kFiles = 50;
constexpr uint32_t kUsers = 100000;

// An Env for the renumbering: no console output, "XMSG" naming the board's
// directory, and optionally flushes that do nothing.
class BenchEnv : public EnvWrapper {
 public:
  BenchEnv(const std::string& directory, bool flushes)
      : xmsg_("XMSG=" + directory), flushes_(flushes) {
    entries_[0] = xmsg_.c_str();
    entries_[1] = nullptr;
  }
  void writeConsole(const char*, size_t) override {}
  const char* const* environment() override { return entries_; }
  int flush(FileHandle file) override { return flushes_ ? EnvWrapper::flush(file) : 0; }
  int flushDirectory(const std::string& path) override {
    return flushes_ ? EnvWrapper::flushDirectory(path) : 0;
  }

 private:
  std::string xmsg_;
  const char* entries_[2];
  bool flushes_;
};

// The board: the directory, the original bytes of every file, the table.
class Board {
 public:
  Board() {
    char pattern[] = "/tmp/winnow-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    directory_ = root_ + "/Message_Bases";
    std::filesystem::create_directory(directory_);
    original_.resize(size_t{kUsers} * 4);
    for (uint32_t i = 0; i < kUsers; ++i) {
      const uint32_t v = i * 2654435761u;
      for (int b = 0; b < 4; ++b) original_[size_t{i} * 4 + b] = static_cast<char>(v >> (8 * b));
    }
    table_.resize(kUsers);
    uint32_t kept = 0;
    // One user in three dropped, scattered as a board's drops are.
    for (uint32_t p = 0; p < kUsers; ++p) {
      const bool dropped = ((p * 2654435761u) >> 16) % 3 == 2;
      table_[p] = dropped ? -1 : static_cast<int32_t>(kept++);
    }
    positions_.oldNewIndex = table_.data();
    positions_.entries = kUsers;
    positions_.readCount = kUsers;
    positions_.keptCount = kept;
  }
  ~Board() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string path(int i) const { return directory_ + "/Base" + std::to_string(i) + ".LMR"; }
  const std::string& directory() const { return directory_; }
  size_t keptBytes() const { return size_t{positions_.keptCount} * 4; }
  size_t bytesPerIteration() const { return kFiles * (original_.size() + keptBytes()); }
  const NewPositions& positions() const { return positions_; }

  // Puts every file back as it was before a renumbering, on disk.
  void restore() const {
    for (int i = 0; i < kFiles; ++i) {
      const int fd = ::open(path(i).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 ||
          ::write(fd, original_.data(), original_.size()) !=
              static_cast<ssize_t>(original_.size()) ||
          ::fsync(fd) != 0 || ::close(fd) != 0) {
        throw std::runtime_error("restore failed: " + path(i));
      }
    }
  }

 private:
  std::string root_;
  std::string directory_;
  std::vector<char> original_;
  std::vector<int32_t> table_;
  NewPositions positions_;
};

void renumbering(benchmark::State& state, bool flushes) {
  Board board;
  BenchEnv quiet(board.directory(), flushes);
  const ScopedEnv installed(&quiet);
  for (auto _ : state) {
    state.PauseTiming();
    board.restore();
    state.ResumeTiming();
    // The two halves as a run drives them: every file prepared, then every
    // replacement put in place.
    LastReadRenumbering renumbering(board.positions());
    renumbering.prepareMessageBases();
    if (renumbering.prepareFailed()) {
      renumbering.discard();
      state.SkipWithError("not prepared");
      break;
    }
    renumbering.putInPlace();
    const LastReadResult& result = renumbering.result();
    if (result.filesRewritten != kFiles || result.anyFailed()) state.SkipWithError("not rewritten");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * board.bytesPerIteration()));
}

// Reads each whole file with one fread and writes the kept share of the
// same bytes back over it with one fwrite: the least any rewrite costs.
void plainIo(benchmark::State& state, bool flushes) {
  Board board;
  std::vector<char> buffer(size_t{kUsers} * 4);
  for (auto _ : state) {
    state.PauseTiming();
    board.restore();
    state.ResumeTiming();
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = board.path(i);
      std::FILE* in = std::fopen(name.c_str(), "rb");
      if (in == nullptr) return state.SkipWithError("open failed");
      const size_t got = std::fread(buffer.data(), 1, buffer.size(), in);
      std::fclose(in);
      std::FILE* out = std::fopen(name.c_str(), "wb");
      if (out == nullptr) return state.SkipWithError("create failed");
      const size_t put = std::fwrite(buffer.data(), 1, board.keptBytes(), out);
      bool ok = got == buffer.size() && put == board.keptBytes() && std::fflush(out) == 0;
      if (flushes) ok = ok && ::fsync(::fileno(out)) == 0;
      ok = std::fclose(out) == 0 && ok;
      if (!ok) return state.SkipWithError("plain read or write failed");
    }
    if (flushes) {
      const int dir = ::open(board.directory().c_str(), O_RDONLY | O_DIRECTORY);
      if (dir < 0 || ::fsync(dir) != 0) return state.SkipWithError("directory flush failed");
      ::close(dir);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * board.bytesPerIteration()));
}

void BM_LastRead_PlainIo_Flushed(benchmark::State& state) { plainIo(state, true); }
void BM_LastRead_Renumber_Flushed(benchmark::State& state) { renumbering(state, true); }
void BM_LastRead_PlainIo_Unflushed(benchmark::State& state) { plainIo(state, false); }
void BM_LastRead_Renumber_Unflushed(benchmark::State& state) { renumbering(state, false); }

BENCHMARK(BM_LastRead_PlainIo_Flushed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LastRead_Renumber_Flushed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LastRead_PlainIo_Unflushed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LastRead_Renumber_Unflushed)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace winnow

BENCHMARK_MAIN();
