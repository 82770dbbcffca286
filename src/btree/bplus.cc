// The library's operations: handles, key objects and the recording of
// failures, over btree::Index (see btree/bplus.h for the contracts).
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
#include "btree/bplus.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "btree/index.h"
#include "btree/library.h"
#include "platform/env.h"

namespace winnow {

namespace {

using btree::Index;
using btree::LeafCursor;
using btree::Status;

struct KeyObject;

struct Library {
  static constexpr size_t kSpareKeys = 16;
  int lastError = 0;
  std::string lastReason;
  // Released key objects, kept for INITKEY (room reserved at the start).
  std::vector<KeyObject*> spareKeys;
  // The index of the last ADDKEY, while it is open: SETKEY starts fetching
  // what the next ADDKEY will read.
  btree::Index* lastAddedTo = nullptr;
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

};

// Built when the program starts, before main (no guard to test on each
// call); nothing calls the library from another static initialiser.
Registry gRegistry;

Registry& registry() { return gRegistry; }

Library* libraryOf(BHandle h) { return static_cast<Library*>(registry().find(h, Kind::kLibrary)); }

KeyObject* keyOf(BHandle h) { return static_cast<KeyObject*>(registry().find(h, Kind::kKey)); }

IndexObject* indexOf(BHandle library, BHandle h) {
  auto* ix = static_cast<IndexObject*>(registry().find(h, Kind::kIndex));
  return ix != nullptr && ix->library == library ? ix : nullptr;
}

void record(Library* lib, int number, const std::string& reason) {
  registry().lastError = number;
  registry().lastReason = reason;
  if (lib != nullptr) {
    lib->lastError = number;
    lib->lastReason = reason;
  }
}

void record(Library* lib, const Status& s) { record(lib, s.number(), s.reason()); }

// Runs an operation; memory exhausted inside the standard containers
// becomes an ordinary failure instead of an exception.
template <typename F>
int32_t guarded(int32_t onNoMemory, F f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    record(nullptr, ENOMEM, "out of memory");
    return onNoMemory;
  }
}

void destroyKey(KeyObject* k) {
  k->~KeyObject();
  env()->freeMemory(k);
}

// The parts of a lookup shared by the four: the library, key and index,
// checked together.
struct Call {
  Library* lib = nullptr;
  KeyObject* key = nullptr;
  IndexObject* index = nullptr;
};

bool resolve(BHandle library, BHandle key, BHandle index, Call* c) {
  c->lib = libraryOf(library);
  c->key = keyOf(key);
  c->index = c->lib ? indexOf(library, index) : nullptr;
  if (c->lib == nullptr || c->key == nullptr || c->key->library != library || c->index == nullptr) {
    record(c->lib, EINVAL, "not a handle of this library");
    return false;
  }
  return true;
}

// The library and index of a flush or close; nullptr, with the error
// recorded, when the index is not one of the library's.
IndexObject* resolveIndex(BHandle library, BHandle index, Library** lib) {
  *lib = libraryOf(library);
  IndexObject* ix = *lib ? indexOf(library, index) : nullptr;
  if (ix == nullptr) record(*lib, EINVAL, "not an index handle of this library");
  return ix;
}

void forgetFound(KeyObject* k) {
  k->found = false;
  k->atEnd = false;
  if (k->cursor) k->cursor->valid = false;
}

void rememberFound(KeyObject* k, BHandle index, const uint8_t* text, size_t length, uint32_t offset) {
  k->found = true;
  k->atEnd = false;
  k->foundIndex = index;
  k->foundLength = static_cast<uint8_t>(length);
  if (length > 0) std::memcpy(k->foundText, text, length);
  k->foundOffset = offset;
}

// Turns the outcome of a scan step into the operation's result.
int32_t scanResult(Call& c, BHandle index, const Status& s, bool found) {
  if (!s.isOk()) {
    forgetFound(c.key);
    record(c.lib, s);
    return -1;
  }
  if (!found) {
    forgetFound(c.key);
    return 0;
  }
  const LeafCursor& cur = *c.key->cursor;
  rememberFound(c.key, index, cur.leaf.key(cur.index), cur.leaf.keyLength(cur.index),
                cur.leaf.value(cur.index));
  c.key->cursorGeneration = c.index->index->generation();
  return 1;
}

LeafCursor& cursorOf(KeyObject* k) {
  if (!k->cursor) k->cursor = std::make_unique<LeafCursor>();
  return *k->cursor;
}

bool needText(Call& c) {
  if (c.key->hasText) return true;
  record(c.lib, EINVAL, "the key object has no text");
  forgetFound(c.key);
  return false;
}

}  // namespace

BHandle INITBPLUS() {
  return static_cast<BHandle>(guarded(0, [] {
    auto lib = std::make_unique<Library>();
    lib->spareKeys.reserve(Library::kSpareKeys);
    BHandle h = registry().add(Kind::kLibrary, lib.get());
    if (h == 0) {
      record(nullptr, ENOMEM, "no handle left");
      return 0;
    }
    lib.release();
    return static_cast<int32_t>(h);
  }));
}

static BHandle openOrMake(BHandle library, const char* fileName, bool make) {
  Library* lib = libraryOf(library);
  if (lib == nullptr || fileName == nullptr) {
    record(lib, EINVAL, lib ? "no file name" : "not a library handle");
    return 0;
  }
  std::unique_ptr<Index> index;
  Status s = make ? Index::make(fileName, &index) : Index::open(fileName, &index);
  if (!s.isOk()) {
    record(lib, s);
    return 0;
  }
  auto object = std::make_unique<IndexObject>();
  object->library = library;
  object->index = std::move(index);
  BHandle h = registry().add(Kind::kIndex, object.get());
  if (h == 0) {
    record(lib, ENOMEM, "no handle left");
    return 0;
  }
  object.release();
  return h;
}

BHandle OPENINDEX(BHandle library, const char* fileName, int32_t /*mode*/) {
  return static_cast<BHandle>(
      guarded(0, [&] { return static_cast<int32_t>(openOrMake(library, fileName, false)); }));
}

BHandle MAKEINDEX(BHandle library, const char* fileName, int32_t /*mode*/) {
  return static_cast<BHandle>(
      guarded(0, [&] { return static_cast<int32_t>(openOrMake(library, fileName, true)); }));
}

BHandle INITKEY(BHandle library) {
  return static_cast<BHandle>(guarded(0, [&]() -> int32_t {
    Library* lib = libraryOf(library);
    if (lib == nullptr) {
      record(nullptr, EINVAL, "not a library handle");
      return 0;
    }
    KeyObject* k = nullptr;
    if (!lib->spareKeys.empty()) {
      k = lib->spareKeys.back();
      lib->spareKeys.pop_back();
    } else {
      void* memory = env()->allocZeroed(sizeof(KeyObject));
      if (memory == nullptr) {
        record(lib, ENOMEM, "no memory for a key object");
        return 0;
      }
      k = new (memory) KeyObject();
    }
    k->library = library;
    BHandle h = 0;
    try {
      h = registry().add(Kind::kKey, k);
    } catch (...) {
      destroyKey(k);
      throw;
    }
    if (h == 0) {
      destroyKey(k);
      record(lib, ENOMEM, "no handle left");
    }
    return static_cast<int32_t>(h);
  }));
}

int32_t SETKEY(BHandle key, const char* text) {
  KeyObject* k = keyOf(key);
  if (k == nullptr) {
    record(nullptr, EINVAL, "not a key handle");
    return 0;
  }
  k->hasText = false;
  if (text == nullptr) {
    record(libraryOf(k->library), EINVAL, "no key text");
    return 0;
  }
  // Copied as it is measured, in one reading. Never reads past the text's
  // zero, nor further than one byte too many.
  size_t length = 0;
  for (; length < kBplusMaxKeyText && text[length] != '\0'; ++length) {
    k->text[length] = static_cast<uint8_t>(text[length]);
  }
  if (length == kBplusMaxKeyText && text[length] != '\0') {
    record(libraryOf(k->library), EINVAL, "key text longer than 32 bytes");
    return 0;
  }
  k->length = static_cast<uint8_t>(length);
  k->hasText = true;
  if (Library* lib = libraryOf(k->library); lib != nullptr && lib->lastAddedTo != nullptr) {
    lib->lastAddedTo->prefetch(k->text, length);
  }
  return 1;
}

int32_t SETRECORDOFFSET(BHandle key, uint32_t offset) {
  KeyObject* k = keyOf(key);
  if (k == nullptr) {
    record(nullptr, EINVAL, "not a key handle");
    return 0;
  }
  k->offset = offset;
  return 1;
}

int32_t ADDKEY(BHandle library, BHandle key, BHandle index) {
  return guarded(-1, [&]() -> int32_t {
    Call c;
    if (!resolve(library, key, index, &c)) return -1;
    if (!c.key->hasText) {
      record(c.lib, EINVAL, "the key object has no text");
      return -1;
    }
    bool duplicate = false;
    c.lib->lastAddedTo = c.index->index.get();
    Status s = c.index->index->add(c.key->text, c.key->length, c.key->offset, &duplicate);
    if (!s.isOk()) {
      record(c.lib, s);
      return -1;
    }
    if (duplicate) {
      record(c.lib, EEXIST, "key already in the index");
      return 0;
    }
    return 1;
  });
}

int32_t DEINITKEY(BHandle library, BHandle key) {
  KeyObject* k = keyOf(key);
  if (k == nullptr || k->library != library) {
    record(libraryOf(library), EINVAL, "not a key handle of this library");
    return 0;
  }
  registry().remove(key);
  Library* lib = libraryOf(library);
  if (lib->spareKeys.size() < Library::kSpareKeys) {
    // As new for the next INITKEY (no text, offset 0, nothing found; the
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
  } else {
    destroyKey(k);
  }
  return 1;
}

int32_t BUFFERFLUSH(BHandle library, BHandle index) {
  return guarded(0, [&]() -> int32_t {
    Library* lib = nullptr;
    IndexObject* ix = resolveIndex(library, index, &lib);
    if (ix == nullptr) return 0;
    Status s = ix->index->flush();
    if (!s.isOk()) {
      record(lib, s);
      return 0;
    }
    return 1;
  });
}

int32_t CLOSEINDEX(BHandle library, BHandle index) {
  return guarded(0, [&]() -> int32_t {
    Library* lib = nullptr;
    IndexObject* ix = resolveIndex(library, index, &lib);
    if (ix == nullptr) return 0;
    Status s = ix->index->close();
    if (lib->lastAddedTo == ix->index.get()) lib->lastAddedTo = nullptr;
    registry().remove(index);
    delete ix;
    if (!s.isOk()) {
      record(lib, s);
      return 0;
    }
    return 1;
  });
}

int32_t DEINITBPLUS(BHandle library) {
  Registry& r = registry();
  if (libraryOf(library) == nullptr) {
    record(nullptr, EINVAL, "not a library handle");
    return 0;
  }
  Library* lib = libraryOf(library);
  for (size_t n = 0; n < r.entries.size(); ++n) {
    const Registry::Entry& e = r.entries[n];
    BHandle h = (e.generation << Registry::kEntryBits) | static_cast<BHandle>(n + 1);
    if (e.kind == Kind::kIndex && static_cast<IndexObject*>(e.object)->library == library) {
      delete static_cast<IndexObject*>(e.object);
      r.remove(h);
    } else if (e.kind == Kind::kKey && static_cast<KeyObject*>(e.object)->library == library) {
      destroyKey(static_cast<KeyObject*>(e.object));
      r.remove(h);
    }
  }
  for (KeyObject* k : lib->spareKeys) destroyKey(k);
  r.remove(library);
  delete lib;
  return 1;
}

int32_t FINDKEY(BHandle library, BHandle key, BHandle index) {
  return guarded(-1, [&]() -> int32_t {
    Call c;
    if (!resolve(library, key, index, &c) || !needText(c)) return -1;
    bool found = false;
    uint32_t offset = 0;
    Status s = c.index->index->find(c.key->text, c.key->length, &found, &offset);
    forgetFound(c.key);
    if (!s.isOk()) {
      record(c.lib, s);
      return -1;
    }
    if (!found) return 0;
    rememberFound(c.key, index, c.key->text, c.key->length, offset);
    return 1;
  });
}

int32_t LOCATEKEY(BHandle library, BHandle key, BHandle index) {
  return guarded(-1, [&]() -> int32_t {
    Call c;
    if (!resolve(library, key, index, &c) || !needText(c)) return -1;
    bool found = false;
    Status s = c.index->index->seekKey(c.key->text, c.key->length, false, &cursorOf(c.key), &found);
    return scanResult(c, index, s, found);
  });
}

int32_t FIRSTKEY(BHandle library, BHandle key, BHandle index) {
  return guarded(-1, [&]() -> int32_t {
    Call c;
    if (!resolve(library, key, index, &c)) return -1;
    bool found = false;
    Status s = c.index->index->seekFirst(&cursorOf(c.key), &found);
    return scanResult(c, index, s, found);
  });
}

int32_t NEXTKEY(BHandle library, BHandle key, BHandle index) {
  return guarded(-1, [&]() -> int32_t {
    Call c;
    if (!resolve(library, key, index, &c)) return -1;
    KeyObject* k = c.key;
    if (k->atEnd && k->foundIndex == index) return 0;
    if (!k->found || k->foundIndex != index) {
      record(c.lib, EINVAL, "no key found in this index to go on from");
      return -1;
    }
    Index& ix = *c.index->index;
    LeafCursor& cursor = cursorOf(k);
    bool found = false;
    Status s;
    if (cursor.valid && !ix.hasPending() && k->cursorGeneration == ix.generation()) {
      s = ix.advance(&cursor, &found);
    } else {
      // The position is gone (the key came from FINDKEY, or the file was
      // rewritten since): find the first key after the one found last.
      s = ix.seekKey(k->foundText, k->foundLength, true, &cursor, &found);
    }
    int32_t result = scanResult(c, index, s, found);
    if (result == 0) {
      k->atEnd = true;
      k->foundIndex = index;
    }
    return result;
  });
}

int32_t GETRECORDOFFSET(BHandle key, uint32_t* offset) {
  KeyObject* k = keyOf(key);
  if (k == nullptr || !k->found || offset == nullptr) {
    record(k ? libraryOf(k->library) : nullptr, EINVAL, "no key found");
    return 0;
  }
  *offset = k->foundOffset;
  return 1;
}

int32_t GETKEYTEXT(BHandle key, char* buffer, uint32_t size) {
  KeyObject* k = keyOf(key);
  if (k == nullptr || !k->found || buffer == nullptr || size < k->foundLength + 1u) {
    record(k ? libraryOf(k->library) : nullptr, EINVAL, "no key found, or no room for its text");
    return 0;
  }
  std::memcpy(buffer, k->foundText, k->foundLength);
  buffer[k->foundLength] = '\0';
  return 1;
}

int32_t BPLUSLASTERROR(BHandle library) {
  Library* lib = libraryOf(library);
  return lib ? lib->lastError : registry().lastError;
}

const char* BPLUSLASTREASON(BHandle library) {
  Library* lib = libraryOf(library);
  return lib ? lib->lastReason.c_str() : registry().lastReason.c_str();
}

namespace btree {

bool indexStats(BHandle library, BHandle index, IndexStats* out) {
  IndexObject* ix = libraryOf(library) ? indexOf(library, index) : nullptr;
  if (ix == nullptr) return false;
  out->pagesRead = ix->index->pagesRead();
  out->pendingKeys = ix->index->pendingKeys().size();
  out->memoryBytes = ix->index->pendingKeys().bytesHeld();
  out->peakMemoryBytes = ix->index->pendingKeys().peakBytes();
  return true;
}

}  // namespace btree

}  // namespace winnow
