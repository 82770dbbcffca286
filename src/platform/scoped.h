// Owners of what an Env hands out: an open file, closed when the owner
// goes unless closed before; and memory from allocZeroed, freed when the
// owner goes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/env.h"

namespace winnow {

class ScopedFile {
 public:
  explicit ScopedFile(FileHandle file = kNoFile) : file_(file) {}
  ~ScopedFile() { close(); }
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;

  FileHandle get() const { return file_; }
  // Where an open call puts the handle.
  FileHandle* out() { return &file_; }
  // The handle is gone afterwards, whatever the result; 0 when none was
  // open.
  int close() {
    if (file_ == kNoFile) return 0;
    const FileHandle file = file_;
    file_ = kNoFile;
    return env()->close(file);
  }

 private:
  FileHandle file_;
};

// The memory goes back to the Env that gave it, even when another was
// installed meanwhile.
class EnvBuffer {
 public:
  explicit EnvBuffer(size_t bytes) : env_(env()), data_(env_->allocZeroed(bytes)) {}
  ~EnvBuffer() {
    if (data_ != nullptr) env_->freeMemory(data_);
  }
  EnvBuffer(const EnvBuffer&) = delete;
  EnvBuffer& operator=(const EnvBuffer&) = delete;
  uint8_t* bytes() const { return static_cast<uint8_t*>(data_); }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  Env* env_;
  void* data_;
};

}  // namespace winnow
