// Reading ahead: pieces arrive in order with the reader's bytes, results and
// checksum; records cut across pieces of any size come out whole.
#include "platform/threaded_io.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace winnow {
namespace {

// The bytes 0, 1, 2, ... of a file of `size` bytes.
std::string fileOf(size_t size) {
  std::string bytes(size, '\0');
  // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256
  // is 1792 + 1, which is 1 modulo 256. Swapped or repeated pieces therefore show up.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

// Pieces of at most `piece` bytes from `bytes`, the read after `failAfter`
// pieces failing with EIO (0: none fails).
struct Reader {
  // Not owned: the string must outlive the reader.
  const std::string* bytes;
  size_t piece;
  size_t failAfter = 0;
  size_t at = 0, reads = 0;
  int operator()(uint8_t* into, size_t length, size_t* got) {
    // Reads are counted only when failAfter is set. With 3, the fourth call makes reads 4 and
    // fails before anything is copied.
    if (failAfter != 0 && ++reads > failAfter) return EIO;
    // At the end of the file this is 0, and a successful read of 0 bytes is what marks the end.
    const size_t n = std::min({length, piece, bytes->size() - at});
    std::memcpy(into, bytes->data() + at, n);
    at += n;
    *got = n;
    return 0;
  }
};

TEST(ReadAheadTest, PiecesComeInOrderWithTheirChecksum) {
  const std::string file = fileOf(100000);
  for (const size_t piece : {size_t{7}, size_t{999}, size_t{4096}, size_t{200000}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    std::vector<uint8_t> a(4096), b(4096);
    const uint32_t start = 0;
    Reader reader{&file, piece};
    // std::ref passes the reader itself rather than a copy. ahead is declared last and so
    // destroyed first, which joins its thread while the reader and both buffers still exist.
    ReadAhead ahead(std::ref(reader), a.data(), b.data(), a.size(), &start);
    ASSERT_TRUE(ahead.start());
    std::string got;
    uint32_t crc = 0;
    for (;;) {
      const ReadAhead::Piece p = ahead.next();
      ASSERT_EQ(p.err, 0);
      if (p.got == 0) break;
      // The bytes are copied at once because the two buffers are used in turn for later pieces.
      got.append(reinterpret_cast<const char*>(p.bytes), p.got);
      // The checksum runs on from piece to piece, so the last one kept covers the whole file.
      crc = p.crc;
    }
    EXPECT_TRUE(got == file);
    EXPECT_EQ(crc, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(file.data()),
                                               static_cast<uInt>(file.size()))));
  }
}

TEST(ReadAheadTest, AFailedReadIsHandedOutInItsPlace) {
  const std::string file = fileOf(50000);
  std::vector<uint8_t> a(1000), b(1000);
  Reader reader{&file, 1000, 3};
  ReadAhead ahead(std::ref(reader), a.data(), b.data(), a.size());
  ASSERT_TRUE(ahead.start());
  for (int i = 0; i < 3; ++i) {
    const ReadAhead::Piece p = ahead.next();
    EXPECT_EQ(p.err, 0);
    EXPECT_EQ(p.got, 1000u);
    EXPECT_EQ(std::memcmp(p.bytes, file.data() + i * 1000, 1000), 0);
  }
  // The reader may hit the error while earlier pieces are still waiting, but it must come out only
  // after all three of them.
  EXPECT_EQ(ahead.next().err, EIO);
}

TEST(ReadAheadTest, StoppingEarlyLeavesNoThreadBehind) {
  const std::string file = fileOf(1 << 20);
  std::vector<uint8_t> a(512), b(512);
  Reader reader{&file, 512};
  ReadAhead ahead(std::ref(reader), a.data(), b.data(), a.size());
  ASSERT_TRUE(ahead.start());
  // One piece of 2048 is taken, so the thread still has work when the test ends.
  EXPECT_EQ(ahead.next().got, 512u);
  // The destructor stops and joins the thread with both buffers full.
}

TEST(WriteBehindTest, PiecesAreWrittenInOrderUntilOneFails) {
  std::string written;
  int writes = 0;
  WriteBehind behind([&](const uint8_t* bytes, size_t length) {
    // The fourth piece is counted but not appended, which leaves exactly 3000 bytes.
    if (++writes == 4) return ENOSPC;
    written.append(reinterpret_cast<const char*>(bytes), length);
    return 0;
  });
  ASSERT_TRUE(behind.start());
  const std::string file = fileOf(10000);
  std::vector<uint8_t> a(1000), b(1000);
  uint8_t* filling = a.data();
  uint8_t* other = b.data();
  int err = 0;
  for (size_t at = 0; at < file.size(); at += 1000) {
    std::memcpy(filling, file.data() + at, 1000);
    // settle() waits for the piece handed over before and returns its result, so the failure of
    // the piece at 3000 is seen in the round for 4000. It also makes the other buffer free to fill
    // after the swap.
    if ((err = behind.settle()) != 0) break;
    behind.hand(filling, 1000);
    std::swap(filling, other);
  }
  // The last piece's result would otherwise go unseen, as no later round asks for it.
  if (err == 0) err = behind.settle();
  EXPECT_EQ(err, ENOSPC);
  EXPECT_EQ(writes, 4);  // nothing written after the failure
  EXPECT_TRUE(written == file.substr(0, 3000));
}

TEST(RecordJoinerTest, RecordsCutAcrossPiecesComeOutWhole) {
  constexpr size_t kRecord = 37;
  const std::string file = fileOf(kRecord * 50 + 11);  // a trailing part of 11 bytes
  // The sizes cover a record spread over many pieces, one byte less and more than a record, an
  // exact fit, several records in a piece, and the whole file at once.
  for (const size_t piece :
       {size_t{1}, size_t{5}, size_t{36}, size_t{37}, size_t{38}, size_t{100}, size_t{10000}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    // Holds the start of a record until the next piece completes it, so it needs room for one
    // record and must outlive the joiner.
    uint8_t carry[kRecord];
    RecordJoiner joiner(kRecord, carry);
    std::vector<std::string> records;
    for (size_t at = 0; at < file.size(); at += piece) {
      const size_t n = std::min(piece, file.size() - at);
      EXPECT_TRUE(
          joiner.take(reinterpret_cast<const uint8_t*>(file.data()) + at, n, [&](const uint8_t* r) {
            records.emplace_back(reinterpret_cast<const char*>(r), kRecord);
            return true;
          }));
    }
    // The 11 bytes left at the end never fill a record and are not handed out.
    ASSERT_EQ(records.size(), 50u);
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_TRUE(records[i] == file.substr(i * kRecord, kRecord)) << "record " << i;
    }
  }
}

TEST(RecordJoinerTest, StopsWhenTheVisitSaysSo) {
  constexpr size_t kRecord = 10;
  const std::string file = fileOf(95);
  uint8_t carry[kRecord];
  RecordJoiner joiner(kRecord, carry);
  int seen = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
  // 45 bytes give four records and leave 5 bytes carried over. seen stays below 10, so the visit
  // never asks to stop.
  EXPECT_TRUE(joiner.take(bytes, 45, [&](const uint8_t*) { return ++seen < 10; }));
  // The first 5 bytes complete the fifth record. The sixth makes the visit return false, so take()
  // returns false and the remaining records are not visited.
  EXPECT_FALSE(joiner.take(bytes + 45, 50, [&](const uint8_t*) { return ++seen < 6; }));
  EXPECT_EQ(seen, 6);  // four whole in the first piece, the joined one and one more
}

}  // namespace
}  // namespace winnow
