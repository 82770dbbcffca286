// Building and searching a name index of 2,000,000 keys (8-character
// upper-case hexadecimal, like the names and aliases of a million users).
//
//   WinnowBuild   ADDKEY of every key, then CLOSEINDEX (which flushes); as in
//                 the packing pass, a key object per user (INITKEY, SETKEY,
//                 SETRECORDOFFSET and ADDKEY for two keys, DEINITKEY)
//   SqliteBuild   the same keys into a WITHOUT ROWID table, one transaction
//   FloorBuild    sorting the keys and writing them as full 4 KiB pages
//                 with one flush: what no index build can beat
//   WinnowFind    FINDKEY of random keys on the closed index
//   Comparison    the ratios of the best times above, as counters
//
// Memory is counted, not sampled: the Env's allocations (the library's key
// set) and every operator new of the process go through counters, and the
// build reports the most it held beyond what was held before it, per key.
// The files go to $WINNOW_BENCH_DIR, or the system's temporary directory.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "btree/library.h"
#include "btree/bplus.h"
#include "platform/env.h"
#include "testing/env_wrapper.h"

namespace {

using namespace winnow;

constexpr size_t kKeys = 2'000'000;
constexpr size_t kHeaderBytes = 16;  // in front of every counted block: its size

// ---- Counted memory ----------------------------------------------------------
size_t gHeld = 0;
size_t gPeak = 0;

// Kept out of line: inlined into a replaced operator delete, the compiler
// would take the header in front of the block for a read out of bounds.
[[gnu::noinline]] void* countedAlloc(size_t bytes, void* (*alloc)(size_t)) {
  auto* block = static_cast<unsigned char*>(alloc(bytes + kHeaderBytes));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &bytes, sizeof bytes);
  gHeld += bytes;
  gPeak = std::max(gPeak, gHeld);
  return block + kHeaderBytes;
}

[[gnu::noinline]] void countedFree(void* p, void (*release)(void*)) {
  if (p == nullptr) return;
  auto* block = static_cast<unsigned char*>(p) - kHeaderBytes;
  size_t bytes;
  std::memcpy(&bytes, block, sizeof bytes);
  gHeld -= bytes;
  release(block);
}

void* mallocBytes(size_t n) { return std::malloc(n); }
void* callocBytes(size_t n) { return std::calloc(1, n); }
void freeBytes(void* p) { std::free(p); }

// Forwards to the real Env, counting what allocZeroed hands out.
class CountingEnv : public EnvWrapper {
 public:
  void* allocZeroed(size_t bytes) override {
    return bytes == 0 ? nullptr : countedAlloc(bytes, callocBytes);
  }
  void freeMemory(void* block) override { countedFree(block, freeBytes); }
};

// ---- Inputs --------------------------------------------------------------------
const std::vector<std::array<char, 9>>& keys() {
  static const std::vector<std::array<char, 9>> k = [] {
    std::mt19937_64 rng(20240601);
    std::unordered_set<uint32_t> seen;
    std::vector<std::array<char, 9>> out;
    out.reserve(kKeys);
    while (out.size() < kKeys) {
      uint32_t v = static_cast<uint32_t>(rng());
      if (!seen.insert(v).second) continue;
      std::array<char, 9> text;
      std::snprintf(text.data(), text.size(), "%08X", v);
      out.push_back(text);
    }
    return out;
  }();
  return k;
}

uint32_t offsetOf(size_t i) { return static_cast<uint32_t>(i * 1266); }

std::string workPath(const char* name) {
  const char* dir = std::getenv("WINNOW_BENCH_DIR");
  std::filesystem::path base = dir && *dir ? dir : std::filesystem::temp_directory_path();
  return (base / (std::string("winnow-bench-") + name)).string();
}

double seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// Best times of the build benchmarks, for Comparison.
double gBestWinnow = 0, gBestSqlite = 0, gBestFloor = 0;
double gBytesPerKey = 0, gLibraryBytesPerKey = 0, gMaxPagesPerFind = 0;

void keepBest(double* best, double t) {
  if (*best == 0 || t < *best) *best = t;
}

// ---- Winnow ----------------------------------------------------------------------
void WinnowBuild(benchmark::State& state) {
  const auto& k = keys();
  std::string path = workPath("index");
  CountingEnv counting;
  ScopedEnv scoped(&counting);
  for (auto _ : state) {
    std::filesystem::remove(path);
    size_t before = gHeld;
    gPeak = gHeld;
    auto start = std::chrono::steady_clock::now();
    BHandle lib = INITBPLUS();
    BHandle index = MAKEINDEX(lib, path.c_str(), 0);
    // As the packing pass files a user: one key object per user, for the
    // name and then the handle (two keys a user here).
    for (size_t i = 0; i < k.size(); i += 2) {
      BHandle key = INITKEY(lib);
      for (size_t j = i; j < i + 2 && j < k.size(); ++j) {
        SETKEY(key, k[j].data());
        btree::prefetchKey(lib, key, index);
        SETRECORDOFFSET(key, offsetOf(j));
        if (ADDKEY(lib, key, index) != 1) state.SkipWithError("ADDKEY refused a key");
      }
      DEINITKEY(lib, key);
    }
    btree::IndexStats stats;
    btree::indexStats(lib, index, &stats);
    if (CLOSEINDEX(lib, index) != 1) state.SkipWithError("CLOSEINDEX failed");
    DEINITBPLUS(lib);
    double t = seconds(start);
    state.SetIterationTime(t);
    keepBest(&gBestWinnow, t);
    gBytesPerKey = static_cast<double>(gPeak - before) / k.size();
    gLibraryBytesPerKey = static_cast<double>(stats.peakMemoryBytes) / k.size();
  }
  state.counters["bytes_per_key"] = gBytesPerKey;
  state.counters["keyset_bytes_per_key"] = gLibraryBytesPerKey;
  state.counters["keys_per_s"] = benchmark::Counter(static_cast<double>(k.size()),
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

void WinnowFind(benchmark::State& state) {
  const auto& k = keys();
  std::string path = workPath("index");
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("run WinnowBuild first");
    return;
  }
  BHandle lib = INITBPLUS();
  BHandle index = OPENINDEX(lib, path.c_str(), 0);
  BHandle key = INITKEY(lib);
  SETKEY(key, k[0].data());
  FINDKEY(lib, key, index);  // reads and checks the header once
  std::mt19937_64 rng(7);
  uint64_t maxPages = 0, finds = 0, pages = 0;
  for (auto _ : state) {
    btree::IndexStats before, after;
    btree::indexStats(lib, index, &before);
    size_t i = rng() % k.size();
    SETKEY(key, k[i].data());
    if (FINDKEY(lib, key, index) != 1) state.SkipWithError("FINDKEY missed a key");
    btree::indexStats(lib, index, &after);
    uint64_t read = after.pagesRead - before.pagesRead;
    maxPages = std::max(maxPages, read);
    pages += read;
    ++finds;
  }
  gMaxPagesPerFind = static_cast<double>(maxPages);
  state.counters["max_pages_per_find"] = static_cast<double>(maxPages);
  state.counters["pages_per_find"] = finds ? static_cast<double>(pages) / finds : 0;
  DEINITKEY(lib, key);
  CLOSEINDEX(lib, index);
  DEINITBPLUS(lib);
}

// ---- SQLite ----------------------------------------------------------------------
bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

void SqliteBuild(benchmark::State& state) {
  const auto& k = keys();
  std::string path = workPath("sqlite.db");
  for (auto _ : state) {
    std::filesystem::remove(path);
    auto start = std::chrono::steady_clock::now();
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    bool ok =
        sqlite3_open(path.c_str(), &db) == SQLITE_OK && exec(db, "PRAGMA journal_mode=OFF") &&
        exec(db, "PRAGMA synchronous=OFF") && exec(db, "PRAGMA cache_size=-65536") &&
        exec(db, "CREATE TABLE k(key TEXT PRIMARY KEY, off INTEGER) WITHOUT ROWID") &&
        exec(db, "BEGIN") &&
        sqlite3_prepare_v2(db, "INSERT INTO k VALUES(?, ?)", -1, &insert, nullptr) == SQLITE_OK;
    for (size_t i = 0; ok && i < k.size(); ++i) {
      sqlite3_bind_text(insert, 1, k[i].data(), 8, SQLITE_STATIC);
      sqlite3_bind_int64(insert, 2, offsetOf(i));
      ok = sqlite3_step(insert) == SQLITE_DONE;
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    ok = ok && exec(db, "COMMIT");
    sqlite3_close(db);
    if (!ok) state.SkipWithError("SQLite failed");
    double t = seconds(start);
    state.SetIterationTime(t);
    keepBest(&gBestSqlite, t);
  }
  std::filesystem::remove(path);
}

// ---- The floor -------------------------------------------------------------------
struct FloorEntry {
  std::array<char, 8> key;
  uint32_t offset;
};

void FloorBuild(benchmark::State& state) {
  const auto& k = keys();
  std::string path = workPath("floor");
  for (auto _ : state) {
    std::filesystem::remove(path);
    auto start = std::chrono::steady_clock::now();
    std::vector<FloorEntry> entries(k.size());
    for (size_t i = 0; i < k.size(); ++i) {
      std::memcpy(entries[i].key.data(), k[i].data(), 8);
      entries[i].offset = offsetOf(i);
    }
    std::sort(entries.begin(), entries.end(),
              [](const FloorEntry& a, const FloorEntry& b) { return a.key < b.key; });
    constexpr size_t kPage = 4096;
    constexpr size_t kPerPage = kPage / sizeof(FloorEntry);
    std::vector<unsigned char> pages((entries.size() + kPerPage - 1) / kPerPage * kPage);
    for (size_t i = 0; i < entries.size(); ++i) {
      std::memcpy(pages.data() + (i / kPerPage) * kPage + (i % kPerPage) * sizeof(FloorEntry),
                  &entries[i], sizeof(FloorEntry));
    }
    FileHandle file = kNoFile;
    size_t put = 0;
    bool ok = env()->createOrReplace(path, &file) == 0 &&
              env()->write(file, pages.data(), pages.size(), &put) == 0 && put == pages.size() &&
              env()->flush(file) == 0;
    if (file != kNoFile) env()->close(file);
    if (!ok) state.SkipWithError("writing the floor file failed");
    double t = seconds(start);
    state.SetIterationTime(t);
    keepBest(&gBestFloor, t);
  }
  std::filesystem::remove(path);
}

void Comparison(benchmark::State& state) {
  for (auto _ : state) {
  }
  if (gBestWinnow == 0) return;
  state.counters["winnow_s"] = gBestWinnow;
  state.counters["sqlite_s"] = gBestSqlite;
  state.counters["floor_s"] = gBestFloor;
  state.counters["sqlite_over_winnow"] = gBestSqlite / gBestWinnow;
  state.counters["winnow_over_floor"] = gBestWinnow / gBestFloor;
  state.counters["bytes_per_key"] = gBytesPerKey;
  state.counters["max_pages_per_find"] = gMaxPagesPerFind;
}

BENCHMARK(WinnowBuild)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(SqliteBuild)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(FloorBuild)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(WinnowFind)->Unit(benchmark::kMicrosecond)->Iterations(200000);
BENCHMARK(Comparison)->Iterations(1);

}  // namespace

// Every operator new of the process is counted (see CountingEnv for the
// Env's memory).
void* operator new(size_t n) {
  void* p = countedAlloc(n, mallocBytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return countedAlloc(n, mallocBytes);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return countedAlloc(n, mallocBytes);
}
void operator delete(void* p) noexcept { countedFree(p, freeBytes); }
void operator delete[](void* p) noexcept { countedFree(p, freeBytes); }
void operator delete(void* p, size_t) noexcept { countedFree(p, freeBytes); }
void operator delete[](void* p, size_t) noexcept { countedFree(p, freeBytes); }

BENCHMARK_MAIN();
