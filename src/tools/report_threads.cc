// winnow-report's judging across threads. A block of users goes through
// five steps, each block in its own slot of a ring:
//   read       any thread of the pool, blocks taken in file order, into
//              page-aligned buffers (the copy out of the page cache is the
//              largest single cost of the report, more than one thread can
//              copy at the pace the others judge);
//   speculate  the same thread, at once, while the block is in its cache:
//              the pack's judge over the block with a store that takes
//              every key (SpeculativeKeys), the hashes it was offered, and
//              the dates of each last call;
//   judge      the calling thread, in file order: the real key store asked
//              whether it takes the keys as well (it does for all but a
//              few users, who are judged anew through it), the positions
//              and counts, the console's memory of each user;
//   format     any thread of the pool: the tallies, the CSV and
//              spreadsheet rows and the list lines;
//   hand on    the calling thread, in file order: rows to the CSV and the
//              spreadsheet, lines to the console; the slot is then free.
// Everything that depends on the users before a user is worked out in the
// judge step, in order; the other steps work on one block alone, and the
// tallies they keep are sums, merged at the end.
#include "tools/report_threads.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "pack/user_judge.h"
#include "pack/user_record.h"
#include "platform/console.h"
#include "platform/progress.h"
#include "platform/scoped.h"

namespace winnow::report {
namespace {

constexpr size_t kPageBytes = 4096;
constexpr int kMostWorkers = 6;
constexpr int64_t kSecondsPerDay = 86400;

// ---- The dates of the last calls ------------------------------------------

// A local day on which the clock does not change: its first second
// converts to 00:00:00, noon to 12:00:00 and its last second to 23:59:59,
// all of one date. Any second of it converts to that date and the time
// counted from its start.
struct PlainDay {
  int64_t from = 0;  // its first second
  int64_t to = 0;    // the next day's first second; from == to holds nothing
  LocalTime start;   // the conversion of `from`
  int32_t days = 0;  // days and months since it, as the rules count them
  int32_t months = 0;
};

int64_t floorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

bool sameDate(const LocalTime& a, const LocalTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

bool at(const LocalTime& t, int hour, int minute, int second) {
  return t.hour == hour && t.minute == minute && t.second == second;
}

// The plain days met so far, shared by every thread. Each is worked out
// once (four conversions), under the lock: conversions take the C
// library's own lock anyway.
class SharedDays {
 public:
  explicit SharedDays(int64_t now) : now_(now) {}

  // The plain day holding `time`; false when its day is not plain or the
  // time cannot be converted.
  bool find(int64_t time, PlainDay* out) {
    const std::lock_guard<std::mutex> hold(mutex_);
    auto found = days_.upper_bound(time);
    if (found != days_.begin()) {
      --found;
      if (found->second.from <= time && time < found->second.to) {
        *out = found->second;
        return true;
      }
    }
    LocalTime t;
    if (!env()->localTime(time, &t)) return false;
    if (t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 ||
        t.second > 59) {
      return false;
    }
    PlainDay day;
    day.from = time - (t.hour * 3600 + t.minute * 60 + t.second);
    day.to = day.from + kSecondsPerDay;
    LocalTime noon, last;
    if (!env()->localTime(day.from, &day.start) || !env()->localTime(day.from + 43200, &noon) ||
        !env()->localTime(day.to - 1, &last)) {
      return false;
    }
    if (!sameDate(day.start, t) || !sameDate(noon, t) || !sameDate(last, t) ||
        !at(day.start, 0, 0, 0) || !at(noon, 12, 0, 0) || !at(last, 23, 59, 59)) {
      return false;
    }
    LocalTime date;
    date.year = t.year;
    date.month = t.month;
    date.day = t.day;
    day.days = daysSinceLastCall(date, now_);
    day.months = monthsSinceLastCall(date, now_);
    days_[day.from] = day;
    *out = day;
    return true;
  }

 private:
  int64_t now_;
  std::mutex mutex_;
  std::map<int64_t, PlainDay> days_;
};

// One thread's memory of the plain days, in front of the shared one: two
// days for each UTC day, so that a local day that spans two of them is
// found from either.
class ThreadDays {
 public:
  ThreadDays(SharedDays& shared, int64_t now) : shared_(shared), now_(now) {}

  // The user's dates, as Tally::add works them out.
  Dates datesOf(const UserRecord& user) {
    const auto time = static_cast<int64_t>(lastCallTimeOf(user));
    Dates d;
    const PlainDay* day = find(time);
    if (day == nullptr) {
      d.converted = env()->localTime(time, &d.lastCall);
      if (d.converted) {
        d.days = daysSinceLastCall(d.lastCall, now_, &today_);
        d.months = monthsSinceLastCall(d.lastCall, now_, &today_);
      }
      return d;
    }
    d.converted = true;
    d.lastCall = day->start;
    const auto second = static_cast<int32_t>(time - day->from);
    d.lastCall.hour = second / 3600;
    d.lastCall.minute = second / 60 % 60;
    d.lastCall.second = second % 60;
    d.days = day->days;
    d.months = day->months;
    return d;
  }

 private:
  static constexpr size_t kSlots = 4096;
  struct Slot {
    PlainDay day[2];
    uint8_t next = 0;  // the entry the next day takes
  };

  static size_t slotOf(int64_t time) {
    return static_cast<size_t>(static_cast<uint64_t>(floorDiv(time, kSecondsPerDay)) % kSlots);
  }

  const PlainDay* find(int64_t time) {
    Slot& slot = slots_[slotOf(time)];
    for (const PlainDay& d : slot.day) {
      if (d.from <= time && time < d.to) return &d;
    }
    PlainDay day;
    if (!shared_.find(time, &day)) return nullptr;
    put(slotOf(day.from), day);
    if (slotOf(day.to - 1) != slotOf(day.from)) put(slotOf(day.to - 1), day);
    for (const PlainDay& d : slot.day) {
      if (d.from <= time && time < d.to) return &d;
    }
    return nullptr;
  }

  void put(size_t at, const PlainDay& day) {
    Slot& slot = slots_[at];
    for (const PlainDay& d : slot.day) {
      if (d.from == day.from && d.to == day.to) return;
    }
    slot.day[slot.next] = day;
    slot.next ^= 1;
  }

  SharedDays& shared_;
  int64_t now_;
  LocalDates today_;  // for the days that are not plain
  std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
};

// ---- The threads ------------------------------------------------------------

// The threads of one piece of work across threads, with the lock and the
// two wake-ups they share with the calling thread. A body that throws (the
// memory ran out there) ends the whole work: `failed` is set and every
// thread is told to stop; the calling thread then throws std::bad_alloc
// once the threads are stopped.
class Pool {
 public:
  Pool() = default;
  ~Pool() { stopAll(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Starts `count` threads, thread i running body(i). False when not all
  // could be started; those that were are stopped then.
  bool start(int count, std::function<void(int)> body) {
    body_ = std::move(body);
    try {
      threads_.reserve(static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) threads_.emplace_back([this, i] { guarded(i); });
    } catch (const std::system_error&) {
      stopAll();
      return false;
    } catch (const std::bad_alloc&) {
      stopAll();
      return false;
    }
    return true;
  }

  // Tells every thread to stop, wakes them all and waits for them.
  void stopAll() {
    {
      const std::lock_guard<std::mutex> hold(mutex);
      stop = true;
    }
    forWorkers.notify_all();
    forMain.notify_all();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

  std::mutex mutex;
  std::condition_variable forWorkers;  // work to take, or the stop
  std::condition_variable forMain;     // work done, or the stop
  bool stop = false;                   // under the lock
  bool failed = false;                 // a body threw; under the lock

 private:
  void guarded(int i) {
    try {
      body_(i);
    } catch (...) {
      const std::lock_guard<std::mutex> hold(mutex);
      failed = true;
      stop = true;
      forWorkers.notify_all();
      forMain.notify_all();
    }
  }

  std::function<void(int)> body_;
  std::vector<std::thread> threads_;
};

// ---- The pipeline -----------------------------------------------------------

// A page-aligned buffer from the Env.
class PageBuffer {
 public:
  explicit PageBuffer(size_t bytes) : raw_(bytes + kPageBytes) {
    if (raw_) {
      const auto at = reinterpret_cast<uintptr_t>(raw_.bytes());
      bytes_ = raw_.bytes() + ((kPageBytes - at % kPageBytes) % kPageBytes);
    }
  }
  uint8_t* bytes() const { return bytes_; }
  explicit operator bool() const { return bytes_ != nullptr; }

 private:
  EnvBuffer raw_;
  uint8_t* bytes_ = nullptr;
};

// What the speculative judge made of one user.
struct Speculation {
  Judgement judged;
  uint32_t hashes[2] = {};
  int keyCount = 0;
  Dates dates;
};

enum class Step : uint8_t {
  kFree,        // no block; a worker may read the next into it
  kReading,     // taken by a worker, to be read and speculated
  kSpeculated,  // to be judged in order
  kJudged,      // to be formatted
  kFormatting,  // taken by a worker
  kFormatted,   // to be handed on in order
};

struct Block {
  explicit Block(size_t bytes) : buffer(bytes) {}
  PageBuffer buffer;
  Step step = Step::kFree;
  uint64_t number = 0;  // the block's place in the file
  int error = 0;        // of its read
  uint64_t first = 0;   // the 0-based index of its first user
  size_t records = 0;
  std::vector<Speculation> speculated;
  std::vector<UserFate> fates;
  // Users judged anew, by their index in the block, with their kept alias.
  std::vector<std::pair<uint32_t, std::string>> anew;
  std::string csv;
  std::vector<size_t> rowEnds;  // where each CSV row ends in `csv`
  std::vector<SheetRow> rows;
  bool listFormatted = false;
  std::string list;
  uint32_t lines = 0;
};

// A worker's own judge and tallies.
struct Worker {
  Worker(const RetentionRules& rules, SharedDays& shared)
      : judge(rules, keys), tally(rules), days(shared, rules.now) {}
  SpeculativeKeys keys;
  UserJudge judge;
  CompactUserRecord compact;
  Tally tally;
  ThreadDays days;
};

class Pipeline {
 public:
  Pipeline(FileHandle users, size_t blockRecords, size_t listBytes, const JudgingOutputs& out)
      : users_(users),
        blockRecords_(blockRecords),
        listBytes_(listBytes),
        out_(out),
        shared_(out.rules.now),
        listOverBudget_(listBytes == 0) {}

  int run(bool* started) {
    *started = false;
    const unsigned cores = std::thread::hardware_concurrency();
    const int workers = std::clamp(static_cast<int>(cores) - 2, 2, kMostWorkers);
    const size_t slots = static_cast<size_t>(workers) + 4;
    // Without the memory for the blocks and the workers, the users are
    // judged in turn, in the memory that takes.
    try {
      for (size_t i = 0; i < slots; ++i) {
        blocks_.push_back(std::make_unique<Block>(blockRecords_ * kUserRecordSize));
        if (!blocks_.back()->buffer) return 0;
      }
      for (int i = 0; i < workers; ++i) {
        workers_.push_back(std::make_unique<Worker>(out_.rules, shared_));
      }
    } catch (const std::bad_alloc&) {
      return 0;
    }
    // The list lines' form depends on the console, decided once, here,
    // before any thread asks.
    consoleShowsUtf8();
    if (!pool_.start(workers, [this](int i) { work(*workers_[static_cast<size_t>(i)]); })) {
      return 0;
    }
    *started = true;
    if (uint64_t size = 0; env()->fileSize(users_, &size) == 0) {
      progressTotal(size / kUserRecordSize);
    }
    progressPhase("reading \"Users\"");
    const int err = handOnAll();
    pool_.stopAll();
    if (pool_.failed) throw std::bad_alloc();
    for (const auto& w : workers_) out_.tally.merge(w->tally);
    return err;
  }

 private:
  Block& slot(uint64_t number) { return *blocks_[number % blocks_.size()]; }

  // ---- read
  // Reads the block b.number; a block that comes short is the last, a
  // trailing piece shorter than a record passed over.
  void readBlock(Block& b) const {
    const size_t want = blockRecords_ * kUserRecordSize;
    const uint64_t offset = b.number * want;
    size_t have = 0;
    b.error = 0;
    while (have < want) {
      size_t got = 0;
      b.error = env()->readAt(users_, offset + have, b.buffer.bytes() + have, want - have, &got);
      if (b.error != 0 || got == 0) break;
      have += got;
    }
    b.records = b.error != 0 ? 0 : have / kUserRecordSize;
    b.first = b.number * blockRecords_;
  }

  // Where the blocks end, once block b's read says: the first block that
  // failed, or the one after the first that came short. A read in turn
  // stops at whichever comes first, and a failure in the block after a
  // short one is never met. Under the lock.
  void noteEnd(const Block& b) {
    uint64_t end = kUnknown;
    if (b.error != 0) {
      end = b.number;
    } else if (b.records < blockRecords_) {
      end = b.records != 0 ? b.number + 1 : b.number;
    }
    if (end == kUnknown) return;
    if (end < readEnd_ || (end == readEnd_ && b.error == 0)) {
      readEnd_ = end;
      readError_ = b.error;
    }
  }

  // ---- speculate and format, on the pool
  void work(Worker& w) {
    for (;;) {
      Block* b = nullptr;
      bool format = false;
      {
        std::unique_lock<std::mutex> hold(pool_.mutex);
        pool_.forWorkers.wait(hold, [&] {
          if (pool_.stop) return true;
          b = nextTask(&format);
          return b != nullptr;
        });
        if (pool_.stop) return;
        if (format) {
          b->step = Step::kFormatting;
        } else {
          b->step = Step::kReading;
          b->number = nextRead_++;
        }
      }
      if (format) {
        formatBlock(w, *b);
      } else {
        readBlock(*b);
        if (b->records != 0) speculate(w, *b);
      }
      const std::lock_guard<std::mutex> hold(pool_.mutex);
      if (!format) noteEnd(*b);
      b->step = format ? Step::kFormatted : Step::kSpeculated;
      pool_.forMain.notify_one();
    }
  }

  // The earliest block to be formatted, or else the slot of the next
  // block to be read, when it is free and the file has not ended before
  // it; under the lock.
  Block* nextTask(bool* format) {
    Block* toFormat = nullptr;
    for (const auto& b : blocks_) {
      if (b->step == Step::kJudged && (toFormat == nullptr || b->number < toFormat->number)) {
        toFormat = b.get();
      }
    }
    *format = toFormat != nullptr;
    if (toFormat != nullptr) return toFormat;
    Block& next = slot(nextRead_);
    return nextRead_ < readEnd_ && next.step == Step::kFree ? &next : nullptr;
  }

  static const UserRecord& userAt(const Block& b, size_t i) {
    return *reinterpret_cast<const UserRecord*>(b.buffer.bytes() + i * kUserRecordSize);
  }

  static void speculate(Worker& w, Block& b) {
    b.speculated.resize(b.records);
    for (size_t i = 0; i < b.records; ++i) {
      const UserRecord& user = userAt(b, i);
      Speculation& s = b.speculated[i];
      s.judged = w.judge.judge(user, 0, w.compact);
      s.keyCount = w.keys.count();
      s.hashes[0] = w.keys.hashes()[0];
      s.hashes[1] = w.keys.hashes()[1];
      s.dates = w.days.datesOf(user);
      if (s.judged.filing == KeyFiling::kDroppedByRules) s.keyCount = 0;
    }
  }

  void formatBlock(Worker& w, Block& b) const {
    const bool rows = out_.csv != nullptr || out_.sheet != nullptr;
    const bool list = !listOverBudget_.load(std::memory_order_relaxed);
    b.csv.clear();
    b.rowEnds.clear();
    b.rows.clear();
    b.list.clear();
    b.lines = 0;
    b.listFormatted = list;
    size_t nextAnew = 0;
    for (size_t i = 0; i < b.records; ++i) {
      const UserRecord& user = userAt(b, i);
      const UserFate& f = b.fates[i];
      const Dates& dates = b.speculated[i].dates;
      w.tally.count(user, f, dates);
      if (rows) {
        // A user judged anew may have had the alias replaced; any other kept
        // user keeps the alias as read.
        std::string_view handle = handleOf(user);
        if (nextAnew < b.anew.size() && b.anew[nextAnew].first == i) {
          handle = b.anew[nextAnew++].second;
        }
        if (out_.csv != nullptr) {
          appendCsvRow(&b.csv, f, user, handle, dates);
          b.rowEnds.push_back(b.csv.size());
        }
        if (out_.sheet != nullptr) b.rows.push_back(sheetRow(f, user, handle, dates, true));
      }
      if (list && out_.console.lists(f)) {
        ReportConsole::appendListLine(&b.list, user, f);
        ++b.lines;
      }
    }
  }

  // ---- judge and hand on, on the calling thread
  int handOnAll() {
    uint64_t nextJudged = 0;
    uint64_t nextHanded = 0;
    for (;;) {
      Block* judge = nullptr;
      Block* hand = nullptr;
      {
        std::unique_lock<std::mutex> hold(pool_.mutex);
        pool_.forMain.wait(hold, [&] {
          if (pool_.stop) return true;
          if (nextHanded == readEnd_ && readEnd_ != kUnknown) return true;
          Block& j = slot(nextJudged);
          if (nextJudged < readEnd_ && j.number == nextJudged && j.step == Step::kSpeculated) {
            judge = &j;
          }
          Block& h = slot(nextHanded);
          if (nextHanded < nextJudged && h.step == Step::kFormatted) hand = &h;
          return judge != nullptr || hand != nullptr;
        });
        if (pool_.stop) return 0;
        if (judge == nullptr && hand == nullptr) return readError_;
      }
      if (judge != nullptr) {
        judgeBlock(*judge);
        ++nextJudged;
        const std::lock_guard<std::mutex> hold(pool_.mutex);
        judge->step = Step::kJudged;
        pool_.forWorkers.notify_one();
      }
      if (hand != nullptr) {
        handOn(*hand);
        ++nextHanded;
        progressCount(hand->first + hand->records);
        const std::lock_guard<std::mutex> hold(pool_.mutex);
        hand->step = Step::kFree;
        pool_.forWorkers.notify_one();
      }
    }
  }

  void judgeBlock(Block& b) {
    b.fates.resize(b.records);
    b.anew.clear();
    // The store's slots for the keys a few users on are asked for ahead.
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < b.records && i < kAhead; ++i) prefetch(b.speculated[i]);
    for (size_t i = 0; i < b.records; ++i) {
      if (i + kAhead < b.records) prefetch(b.speculated[i + kAhead]);
      const UserRecord& user = userAt(b, i);
      const Speculation& s = b.speculated[i];
      bool anew = false;
      const UserFate f =
          out_.judge.judgeSpeculated(user, s.judged, s.hashes, s.keyCount, compact_, &anew);
      if (anew && isKept(f.fate)) {
        b.anew.emplace_back(static_cast<uint32_t>(i), std::string(handleOf(compact_)));
      }
      out_.console.remember(user, f);
      b.fates[i] = f;
    }
  }

  void prefetch(const Speculation& s) const {
    for (int k = 0; k < s.keyCount && k < 2; ++k) out_.keys.prefetch(s.hashes[k]);
  }

  void handOn(Block& b) {
    if (out_.csv != nullptr) {
      size_t from = 0;
      for (const size_t end : b.rowEnds) {
        out_.csv->add(std::string_view(b.csv).substr(from, end - from));
        from = end;
      }
    }
    if (out_.sheet != nullptr) {
      for (const SheetRow& row : b.rows) {
        if (*out_.sheetFailed) break;
        *out_.sheetFailed = !out_.sheet->addUser(row);
      }
    }
    bool held = b.listFormatted && !listOverBudget_.load(std::memory_order_relaxed) &&
                listHeld_ + b.list.size() <= listBytes_;
    if (!held) listOverBudget_.store(true, std::memory_order_relaxed);
    if (held) listHeld_ += b.list.size();
    out_.console.holdListed(b.first, static_cast<uint32_t>(b.records), std::move(b.list), b.lines,
                            held);
    b.list = std::string();
  }

  static constexpr uint64_t kUnknown = UINT64_MAX;

  FileHandle users_;
  size_t blockRecords_;
  size_t listBytes_;
  const JudgingOutputs& out_;
  SharedDays shared_;
  CompactUserRecord compact_;
  std::vector<std::unique_ptr<Block>> blocks_;
  std::vector<std::unique_ptr<Worker>> workers_;
  uint64_t nextRead_ = 0;        // the next block a worker reads
  uint64_t readEnd_ = kUnknown;  // the number of blocks, once a read has shown it
  int readError_ = 0;
  std::atomic<bool> listOverBudget_;  // no list lines formatted once set
  size_t listHeld_ = 0;
  Pool pool_;  // last, so that its threads stop before the rest goes
};

// ---- Work handed on in order ------------------------------------------------

// A pool that works pieces out in any order and hands them on in order.
// Piece i goes in slot i % slots; a worker takes the next piece only while
// its slot is free, so at most `slots` pieces are held at once.
class InOrderPool {
 public:
  InOrderPool(size_t count, const std::function<void(size_t, uint8_t*, WorkedPiece*)>& work)
      : count_(count), work_(work) {}

  bool run(size_t bufferBytes, const std::function<bool(WorkedPiece&)>& handOn) {
    const unsigned cores = std::thread::hardware_concurrency();
    const int workers = std::clamp(static_cast<int>(cores) - 1, 2, kMostWorkers);
    try {
      pieces_.resize(static_cast<size_t>(workers) * 4);
      done_.assign(pieces_.size(), false);
      for (int i = 0; i < workers; ++i) {
        buffers_.push_back(std::make_unique<PageBuffer>(bufferBytes));
        if (!*buffers_.back()) return false;
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (!pool_.start(workers, [this](int i) { work(buffers_[static_cast<size_t>(i)]->bytes()); })) {
      return false;
    }
    for (size_t next = 0; next < count_; ++next) {
      const size_t at = next % pieces_.size();
      {
        std::unique_lock<std::mutex> hold(pool_.mutex);
        pool_.forMain.wait(hold, [&] { return pool_.failed || done_[at]; });
        if (pool_.failed) break;
      }
      const bool more = handOn(pieces_[at]);
      {
        const std::lock_guard<std::mutex> hold(pool_.mutex);
        done_[at] = false;
        handed_ = next + 1;
      }
      pool_.forWorkers.notify_all();
      if (!more) break;
    }
    pool_.stopAll();
    if (pool_.failed) throw std::bad_alloc();
    return true;
  }

 private:
  void work(uint8_t* buffer) {
    for (;;) {
      size_t item = 0;
      {
        std::unique_lock<std::mutex> hold(pool_.mutex);
        pool_.forWorkers.wait(hold, [&] {
          return pool_.stop || next_ == count_ || next_ < handed_ + pieces_.size();
        });
        if (pool_.stop || next_ == count_) return;
        item = next_++;
      }
      WorkedPiece& piece = pieces_[item % pieces_.size()];
      piece.text.clear();
      piece.lines = 0;
      piece.error = 0;
      piece.cut = false;
      work_(item, buffer, &piece);
      const std::lock_guard<std::mutex> hold(pool_.mutex);
      done_[item % pieces_.size()] = true;
      pool_.forMain.notify_one();
    }
  }

  size_t count_;
  const std::function<void(size_t, uint8_t*, WorkedPiece*)>& work_;
  std::vector<WorkedPiece> pieces_;
  std::vector<bool> done_;
  std::vector<std::unique_ptr<PageBuffer>> buffers_;
  size_t next_ = 0;    // the next piece a worker takes
  size_t handed_ = 0;  // the pieces handed on
  Pool pool_;          // last, so that its threads stop before the rest goes
};

}  // namespace

bool workInOrderAcrossThreads(size_t count, size_t bufferBytes,
                              const std::function<void(size_t, uint8_t*, WorkedPiece*)>& work,
                              const std::function<bool(WorkedPiece&)>& handOn) {
  if (count == 0) return true;
  InOrderPool pool(count, work);
  return pool.run(bufferBytes, handOn);
}

bool judgesAcrossThreads(const ReportTuning& tuning) {
  return !tuning.oneThread && env()->takesCallsFromThreads();
}

int judgeAcrossThreads(FileHandle users, const ReportTuning& tuning, const JudgingOutputs& out,
                       bool* started) {
  Pipeline pipeline(users, tuning.blockRecords != 0 ? tuning.blockRecords : kBlockRecords,
                    tuning.listBytes, out);
  return pipeline.run(started);
}

}  // namespace winnow::report
