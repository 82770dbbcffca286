// Reading a file one piece ahead of the code that works on it, and writing
// one behind it.
//
// A pass over a large file reads a buffer, works on it, and reads the next:
// between two buffers it waits for the copy out of the page cache, a good
// share of the pass. ReadAhead reads the next piece into a second buffer on
// a thread of its own while the caller works on the one before; WriteBehind
// likewise writes a piece the caller has filled while it fills the next.
// Only for an Env that takes calls from threads
// (Env::takesCallsFromThreads); any other sees its reads and writes one
// after the other from the caller's thread.
//
// RecordJoiner cuts the pieces read into whole records of a fixed size,
// putting together a record split between two pieces.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace winnow {

class ReadAhead {
 public:
  struct Piece {
    const uint8_t* bytes = nullptr;
    size_t got = 0;  // 0: the end of the file (or a read that failed)
    int err = 0;
    uint32_t crc = 0;  // of every byte read up to the end of this piece, when asked for
  };

  // Reads up to `length` bytes of the next piece into `into`: 0 with *got
  // (0 at the end), or the error.
  using Reader = std::function<int(uint8_t* into, size_t length, size_t* got)>;

  // Pieces of `bytes` bytes go into `first` and `second` in turn. With
  // `crc`, the CRC-32 of the bytes read is carried on from *crc and handed
  // out with each piece.
  ReadAhead(Reader read, uint8_t* first, uint8_t* second, size_t bytes,
            const uint32_t* crc = nullptr);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // False when no thread could be started; nothing was read then.
  bool start();

  // The next piece, once it is read; its buffer stays the caller's until
  // the next call. After a piece of no bytes or one that failed, the
  // thread has stopped.
  Piece next();

 private:
  struct Slot {
    uint8_t* data = nullptr;
    size_t got = 0;
    int err = 0;
    uint32_t crc = 0;
    bool full = false;
  };

  void readPieces();

  Reader read_;
  size_t bytes_;
  bool withCrc_;
  uint32_t crc_;  // the reading thread's own
  Slot slots_[2];
  int current_ = 0;     // the slot next() hands out
  bool taken_ = false;  // whether next() has handed out a piece before
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
};

class WriteBehind {
 public:
  // Writes one piece: 0, or the error. After an error nothing more is
  // written, and the caller learns of it from the next settle().
  using Writer = std::function<int(const uint8_t* bytes, size_t length)>;

  explicit WriteBehind(Writer write) : write_(std::move(write)) {}
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // False when no thread could be started.
  bool start();

  // Waits until the piece handed before is written: 0, or the error of
  // the piece that failed.
  int settle();

  // Hands a piece to the thread; its buffer stays the thread's until the
  // next settle() returns. Only after a settle() that returned 0.
  void hand(const uint8_t* bytes, size_t length);

 private:
  void writePieces();

  Writer write_;
  const uint8_t* piece_ = nullptr;  // handed and not yet written
  size_t length_ = 0;
  int err_ = 0;
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
};

class RecordJoiner {
 public:
  // `carry` holds a record of `recordBytes` bytes: the front of one that a
  // piece ended in the middle of.
  RecordJoiner(size_t recordBytes, uint8_t* carry) : recordBytes_(recordBytes), carry_(carry) {}

  // Hands each record the piece completes or holds whole, in order, to
  // `visit(const uint8_t* record)`, which returns true to go on; keeps a
  // trailing part for the next piece. False when `visit` said stop.
  template <typename Visit>
  bool take(const uint8_t* at, size_t left, Visit visit) {
    if (carried_ != 0) {
      const size_t now = left < recordBytes_ - carried_ ? left : recordBytes_ - carried_;
      std::memcpy(carry_ + carried_, at, now);
      carried_ += now;
      at += now;
      left -= now;
      if (carried_ < recordBytes_) return true;
      carried_ = 0;
      if (!visit(static_cast<const uint8_t*>(carry_))) return false;
    }
    for (; left >= recordBytes_; at += recordBytes_, left -= recordBytes_) {
      if (!visit(at)) return false;
    }
    std::memcpy(carry_, at, left);
    carried_ = left;
    return true;
  }

 private:
  size_t recordBytes_;
  uint8_t* carry_;
  size_t carried_ = 0;
};

}  // namespace winnow
