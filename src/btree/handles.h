// The objects behind the library's handles, and the table that names them.
//
// Handles name entries of one table shared by libraries, indexes and key
// objects: the entry's number and its generation, which changes each time
// the entry is given out again. An entry knows the kind of its object, so a
// handle of one kind is never taken for another, and a released handle is
// refused until its entry has been given out some thousand times more.
// Looking a handle up is an index and two comparisons.
//
// Key objects are obtained from env()->allocZeroed like every buffer of the
// system, so that a lack of memory is seen (and can be provoked in tests).
// The packing pass takes one per user and releases it at once, so a library
// keeps a few released ones and hands them out again, as new.
//
// Only the library's operations (bplus.cc) use this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "btree/bplus_types.h"
#include "btree/index.h"
#include "btree/status.h"

namespace winnow::btree {

struct KeyObject;

struct Library {
  static constexpr size_t kSpareKeys = 16;
  int lastError = 0;
  std::string lastReason;
  // Released key objects, kept for takeKey (room reserved at the start).
  std::vector<KeyObject*> spareKeys;
};

struct KeyObject {
  BHandle library = 0;
  // What SETKEY and SETRECORDOFFSET gave.
  bool hasText = false;
  uint8_t length = 0;
  uint8_t text[kBplusMaxKeyText] = {};
  uint32_t offset = 0;
  // The key found last, and where.
  bool found = false;
  bool atEnd = false;  // NEXTKEY ran off the end
  BHandle foundIndex = 0;
  uint8_t foundLength = 0;
  uint8_t foundText[kBplusMaxKeyText] = {};
  uint32_t foundOffset = 0;
  // The scan position, valid while its index keeps its generation.
  std::unique_ptr<LeafCursor> cursor;
  uint64_t cursorGeneration = 0;
};

struct IndexObject {
  BHandle library = 0;
  std::unique_ptr<Index> index;
};

enum class Kind : uint8_t { kFree, kLibrary, kIndex, kKey };

// The table of handles. Its lookups are inline: every operation makes them.
struct Registry {
  static constexpr uint32_t kEntryBits = 22;  // entries at one time: 4,194,303
  static constexpr uint32_t kEntryMask = (1u << kEntryBits) - 1;
  static constexpr uint32_t kGenerations = 1u << (32 - kEntryBits);

  struct Entry {
    void* object = nullptr;
    uint32_t generation = 0;  // 1 .. kGenerations - 1
    Kind kind = Kind::kFree;
    uint32_t nextFree = 0;  // the next free entry's number plus one, or 0
  };

  std::vector<Entry> entries;
  uint32_t firstFree = 0;  // a free entry's number plus one, or 0
  int lastError = 0;
  std::string lastReason;

  // A handle for `object`, 0 when every entry is taken.
  BHandle add(Kind kind, void* object) {
    uint32_t n;
    if (firstFree != 0) {
      n = firstFree - 1;
      firstFree = entries[n].nextFree;
    } else {
      if (entries.size() >= kEntryMask) return 0;
      entries.emplace_back();
      n = static_cast<uint32_t>(entries.size() - 1);
    }
    Entry& e = entries[n];
    e.generation = e.generation + 1 < kGenerations ? e.generation + 1 : 1;
    e.kind = kind;
    e.object = object;
    // Entry numbers start at 1 in a handle, so no handle is 0.
    return (e.generation << kEntryBits) | (n + 1);
  }

  // The object of a handle of this kind, or null.
  void* find(BHandle h, Kind kind) const {
    uint32_t n = (h & kEntryMask) - 1;
    if (n >= entries.size()) return nullptr;
    const Entry& e = entries[n];
    return e.kind == kind && e.generation == h >> kEntryBits ? e.object : nullptr;
  }

  void remove(BHandle h) {
    uint32_t n = (h & kEntryMask) - 1;
    Entry& e = entries[n];
    e.kind = Kind::kFree;
    e.object = nullptr;
    e.nextFree = firstFree;
    firstFree = n + 1;
  }

  BHandle handleOf(size_t n) const {
    return (entries[n].generation << kEntryBits) | static_cast<BHandle>(n + 1);
  }
};

extern Registry gRegistry;

// A handle for `object`, 0 when every entry is taken.
BHandle addHandle(Kind kind, void* object);
// Frees the entry of a valid handle.
void removeHandle(BHandle h);

// The object of a handle of that kind, or null.
inline Library* libraryOf(BHandle h) {
  return static_cast<Library*>(gRegistry.find(h, Kind::kLibrary));
}
inline KeyObject* keyOf(BHandle h) {
  return static_cast<KeyObject*>(gRegistry.find(h, Kind::kKey));
}
// An index handle of this library, or null.
inline IndexObject* indexOf(BHandle library, BHandle h) {
  auto* ix = static_cast<IndexObject*>(gRegistry.find(h, Kind::kIndex));
  return ix != nullptr && ix->library == library ? ix : nullptr;
}

// Records a failure for BPLUSLASTERROR and BPLUSLASTREASON: process-wide,
// and in the library when there is one.
void record(Library* lib, int number, const std::string& reason);
void record(Library* lib, const Status& s);
// The last failure recorded anywhere.
int lastError();
const std::string& lastReason();

// A key object as new for `lib`: a spare one, or fresh memory. Null, with
// the failure recorded, when memory ran out.
KeyObject* takeKey(Library* lib);
// Keeps a released key object as a spare, as new, or frees it.
void giveBackKey(Library* lib, KeyObject* k);
// Frees a key object at once.
void destroyKey(KeyObject* k);

// Frees every index and key object of the library, its spares and the
// library itself, and their handles.
void releaseLibrary(BHandle library);

}  // namespace winnow::btree
