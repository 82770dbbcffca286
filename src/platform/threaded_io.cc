// Reading a file ahead and writing one behind (see threaded_io.h).
#include "platform/threaded_io.h"

#include <system_error>
#include <utility>

#include "platform/crc32.h"

namespace winnow {
namespace {

// Starts `body` on *thread: false when no thread could be started.
bool startThread(std::thread* thread, std::function<void()> body) {
  try {
    *thread = std::thread(std::move(body));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Tells a thread to stop (*stop under `mutex`), wakes it and waits for it.
void stopThread(std::mutex& mutex, std::condition_variable& changed, bool* stop,
                std::thread* thread) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    *stop = true;
  }
  changed.notify_all();
  if (thread->joinable()) thread->join();
}

}  // namespace

ReadAhead::ReadAhead(Reader read, uint8_t* first, uint8_t* second, size_t bytes,
                     const uint32_t* crc)
    : read_(std::move(read)),
      bytes_(bytes),
      withCrc_(crc != nullptr),
      crc_(crc != nullptr ? *crc : 0) {
  slots_[0].data = first;
  slots_[1].data = second;
}

ReadAhead::~ReadAhead() { stopThread(mutex_, changed_, &stop_, &thread_); }

bool ReadAhead::start() {
  return startThread(&thread_, [this] { readPieces(); });
}

ReadAhead::Piece ReadAhead::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (taken_) {
    // The piece handed out before is done with: its buffer is free.
    slots_[current_].full = false;
    current_ ^= 1;
    changed_.notify_all();
  }
  changed_.wait(lock, [this] { return slots_[current_].full; });
  taken_ = true;
  const Slot& slot = slots_[current_];
  return Piece{slot.data, slot.got, slot.err, slot.crc};
}

void ReadAhead::readPieces() {
  for (int i = 0;; i ^= 1) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || !slots_[i].full; });
      if (stop_) return;
    }
    Slot& slot = slots_[i];
    size_t got = 0;
    const int err = read_(slot.data, bytes_, &got);
    // The checksum of what was read is taken here too, beside the caller.
    if (err == 0 && withCrc_) crc_ = crc32Update(crc_, slot.data, got);
    std::lock_guard<std::mutex> lock(mutex_);
    slot.got = got;
    slot.err = err;
    slot.crc = crc_;
    slot.full = true;
    changed_.notify_all();
    if (err != 0 || got == 0) return;
  }
}

WriteBehind::~WriteBehind() { stopThread(mutex_, changed_, &stop_, &thread_); }

bool WriteBehind::start() {
  return startThread(&thread_, [this] { writePieces(); });
}

int WriteBehind::settle() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return piece_ == nullptr; });
  return err_;
}

void WriteBehind::hand(const uint8_t* bytes, size_t length) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    piece_ = bytes;
    length_ = length;
  }
  changed_.notify_all();
}

void WriteBehind::writePieces() {
  for (;;) {
    const uint8_t* bytes;
    size_t length;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stop_ || piece_ != nullptr; });
      if (piece_ == nullptr) return;  // stopped with nothing left to write
      bytes = piece_;
      length = length_;
    }
    const int err = write_(bytes, length);
    std::lock_guard<std::mutex> lock(mutex_);
    err_ = err;
    piece_ = nullptr;
    changed_.notify_all();
    if (err != 0) return;
  }
}

}  // namespace winnow
