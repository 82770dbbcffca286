// The handle table and the reuse of key objects (see handles.h).
#include "btree/handles.h"

#include <cerrno>
#include <new>

#include "platform/env.h"

namespace winnow::btree {

namespace {

struct Registry {
  static constexpr uint32_t kEntryBits = 22;  // entries at one time: 4,194,303
  static constexpr uint32_t kEntryMask = (1u << kEntryBits) - 1;
  static constexpr uint32_t kGenerations = 1u << (32 - kEntryBits);

  struct Entry {
    void* object = nullptr;
    uint32_t generation = 0;  // 1 .. kGenerations - 1
    Kind kind = Kind::kFree;
    uint32_t nextFree = 0;    // the next free entry's number plus one, or 0
  };

  std::vector<Entry> entries;
  uint32_t firstFree = 0;  // a free entry's number plus one, or 0
  int lastError = 0;
  std::string lastReason;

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

// Built when the program starts, before main (no guard to test on each
// call); nothing calls the library from another static initialiser.
Registry gRegistry;

}  // namespace

BHandle addHandle(Kind kind, void* object) { return gRegistry.add(kind, object); }

void removeHandle(BHandle h) { gRegistry.remove(h); }

Library* libraryOf(BHandle h) { return static_cast<Library*>(gRegistry.find(h, Kind::kLibrary)); }

KeyObject* keyOf(BHandle h) { return static_cast<KeyObject*>(gRegistry.find(h, Kind::kKey)); }

IndexObject* indexOf(BHandle library, BHandle h) {
  auto* ix = static_cast<IndexObject*>(gRegistry.find(h, Kind::kIndex));
  return ix != nullptr && ix->library == library ? ix : nullptr;
}

void record(Library* lib, int number, const std::string& reason) {
  gRegistry.lastError = number;
  gRegistry.lastReason = reason;
  if (lib != nullptr) {
    lib->lastError = number;
    lib->lastReason = reason;
  }
}

void record(Library* lib, const Status& s) { record(lib, s.number(), s.reason()); }

int lastError() { return gRegistry.lastError; }

const std::string& lastReason() { return gRegistry.lastReason; }

KeyObject* takeKey(Library* lib) {
  if (!lib->spareKeys.empty()) {
    KeyObject* k = lib->spareKeys.back();
    lib->spareKeys.pop_back();
    return k;
  }
  void* memory = env()->allocZeroed(sizeof(KeyObject));
  if (memory == nullptr) {
    record(lib, ENOMEM, "no memory for a key object");
    return nullptr;
  }
  return new (memory) KeyObject();
}

void giveBackKey(Library* lib, KeyObject* k) {
  if (lib->spareKeys.size() >= Library::kSpareKeys) {
    destroyKey(k);
    return;
  }
  // As new for the next takeKey (no text, offset 0, nothing found; the
  // bytes of texts are read only up to their lengths); a scan position
  // goes now.
  k->hasText = false;
  k->length = 0;
  k->offset = 0;
  k->found = false;
  k->atEnd = false;
  k->foundIndex = 0;
  k->foundLength = 0;
  k->foundOffset = 0;
  k->cursor.reset();
  k->cursorGeneration = 0;
  lib->spareKeys.push_back(k);  // within the room reserved
}

void destroyKey(KeyObject* k) {
  k->~KeyObject();
  env()->freeMemory(k);
}

void releaseLibrary(BHandle library) {
  Registry& r = gRegistry;
  Library* lib = libraryOf(library);
  for (size_t n = 0; n < r.entries.size(); ++n) {
    const Registry::Entry& e = r.entries[n];
    if (e.kind == Kind::kIndex && static_cast<IndexObject*>(e.object)->library == library) {
      delete static_cast<IndexObject*>(e.object);
      r.remove(r.handleOf(n));
    } else if (e.kind == Kind::kKey && static_cast<KeyObject*>(e.object)->library == library) {
      destroyKey(static_cast<KeyObject*>(e.object));
      r.remove(r.handleOf(n));
    }
  }
  for (KeyObject* k : lib->spareKeys) destroyKey(k);
  r.remove(library);
  delete lib;
}

}  // namespace winnow::btree
