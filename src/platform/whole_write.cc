// Whole writes (see whole_write.h).
#include "platform/whole_write.h"

#include <cerrno>

namespace winnow {
namespace {

int wholeOrNoSpace(int error, size_t put, size_t len) {
  // The write's own error wins over the count, so a partial write that failed keeps its cause.
  // Without one, 10 of 16 bytes put gives ENOSPC, and a len of 0 gives 0.
  if (error != 0) return error;
  return put < len ? ENOSPC : 0;
}

}  // namespace

int writeWhole(FileHandle file, const void* data, size_t len) {
  size_t put = 0;
  const int error = env()->write(file, data, len, &put);
  return wholeOrNoSpace(error, put, len);
}

int writeWholeAt(FileHandle file, uint64_t offset, const void* data, size_t len) {
  size_t put = 0;
  const int error = env()->writeAt(file, offset, data, len, &put);
  return wholeOrNoSpace(error, put, len);
}

}  // namespace winnow
