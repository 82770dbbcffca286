// The radix sort of an index's pending keys, for writing them out.
//
// A slot is `width` key bytes (8, 16 or 32; a shorter key zero-padded)
// followed by a 4-byte value. Slots sit in chunks of 1 << shift slots that
// never move; slot i is slot (i & mask) of chunk i >> shift. Keys are
// compared byte by byte as unsigned bytes, which for zero-padded keys
// without zero bytes is the index's key order.
//
// The sort goes most significant byte first, splitting into groups by one
// byte at a time; a group small enough to stay in the cache is finished
// least significant byte first. A byte that is the same in every slot of a
// group costs no pass.
#pragma once

#include <cstdint>

namespace winnow::btree {

struct SlotChunks {
  uint8_t* const* chunks;
  uint32_t shift;  // slots per chunk: 1 << shift
  uint32_t width;  // key bytes of a slot: 8, 16 or 32
};

// Sorts slots [0, count) by their key bytes, stably (slots with equal keys
// keep their order), each value moving with its key. `spare` is room for
// `count` slots, used while the sort runs; its contents after are
// undefined. Allocates nothing.
void radixSortSlots(const SlotChunks& slots, uint32_t count, uint8_t* spare);

}  // namespace winnow::btree
