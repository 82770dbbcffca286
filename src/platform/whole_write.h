// Writing a buffer whole, or learning why not.
//
// Env::write and Env::writeAt already go on until every byte is written or
// the file stops taking bytes. A regular file stops short without an error
// only when the disk has no room left, so these report that case as ENOSPC:
// the caller sees one error number for every way a write can fall short.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/env.h"

namespace winnow {

// Writes len bytes at the current position. 0 when all of them went; else
// the write's error, or ENOSPC when it stopped short without one.
int writeWhole(FileHandle file, const void* data, size_t len);

// The same at `offset`, leaving the current position alone.
int writeWholeAt(FileHandle file, uint64_t offset, const void* data, size_t len);

}  // namespace winnow
