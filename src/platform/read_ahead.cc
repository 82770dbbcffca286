// Reading a file one piece ahead (see read_ahead.h).
#include "platform/read_ahead.h"

#include <system_error>
#include <utility>

#include "platform/crc32.h"

namespace winnow {

ReadAhead::ReadAhead(Reader read, uint8_t* first, uint8_t* second, size_t bytes,
                     const uint32_t* crc)
    : read_(std::move(read)),
      bytes_(bytes),
      withCrc_(crc != nullptr),
      crc_(crc != nullptr ? *crc : 0) {
  slots_[0].data = first;
  slots_[1].data = second;
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool ReadAhead::start() {
  try {
    thread_ = std::thread([this] { readPieces(); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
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

}  // namespace winnow
