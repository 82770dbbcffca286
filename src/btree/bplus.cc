// The library's operations: handles, key objects and the recording of
// failures, over btree::Index (see index/bplus.h for the contracts).
//
// Handles come from one counter shared by libraries, indexes and key
// objects, so a handle of one kind is never taken for another. Key objects
// are obtained from env()->allocZeroed like every buffer of the system, so
// that a lack of memory is seen (and can be provoked in tests).
#include "index/bplus.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>

#include "btree/index.h"
#include "btree/library.h"
#include "platform/env.h"

namespace winnow {

namespace {

using btree::Index;
using btree::LeafCursor;
using btree::Status;

struct Library {
  int lastError = 0;
  std::string lastReason;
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

struct Registry {
  BHandle next = 1;
  std::unordered_map<BHandle, std::unique_ptr<Library>> libraries;
  std::unordered_map<BHandle, std::unique_ptr<IndexObject>> indexes;
  std::unordered_map<BHandle, KeyObject*> keys;
  int lastError = 0;
  std::string lastReason;
  // The handles looked up last: a run makes millions of calls with the
  // same library, key object and index, and a hash lookup costs each one.
  BHandle cachedLibrary = 0, cachedKey = 0, cachedIndex = 0;
  Library* cachedLibraryObject = nullptr;
  KeyObject* cachedKeyObject = nullptr;
  IndexObject* cachedIndexObject = nullptr;

  void forgetCached() { cachedLibrary = cachedKey = cachedIndex = 0; }

  BHandle newHandle() {
    BHandle h;
    do {
      h = next++;
    } while (h == 0 || libraries.count(h) || indexes.count(h) || keys.count(h));
    return h;
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

Library* libraryOf(BHandle h) {
  Registry& r = registry();
  if (h != 0 && h == r.cachedLibrary) return r.cachedLibraryObject;
  auto it = r.libraries.find(h);
  if (it == r.libraries.end()) return nullptr;
  r.cachedLibrary = h;
  r.cachedLibraryObject = it->second.get();
  return r.cachedLibraryObject;
}

KeyObject* keyOf(BHandle h) {
  Registry& r = registry();
  if (h != 0 && h == r.cachedKey) return r.cachedKeyObject;
  auto it = r.keys.find(h);
  if (it == r.keys.end()) return nullptr;
  r.cachedKey = h;
  r.cachedKeyObject = it->second;
  return r.cachedKeyObject;
}

IndexObject* indexOf(BHandle library, BHandle h) {
  Registry& r = registry();
  IndexObject* ix = nullptr;
  if (h != 0 && h == r.cachedIndex) {
    ix = r.cachedIndexObject;
  } else {
    auto it = r.indexes.find(h);
    if (it == r.indexes.end()) return nullptr;
    ix = it->second.get();
    r.cachedIndex = h;
    r.cachedIndexObject = ix;
  }
  return ix->library == library ? ix : nullptr;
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
    BHandle h = registry().newHandle();
    registry().libraries[h] = std::make_unique<Library>();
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
  BHandle h = registry().newHandle();
  auto object = std::make_unique<IndexObject>();
  object->library = library;
  object->index = std::move(index);
  registry().indexes[h] = std::move(object);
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
    void* memory = env()->allocZeroed(sizeof(KeyObject));
    if (memory == nullptr) {
      record(lib, ENOMEM, "no memory for a key object");
      return 0;
    }
    KeyObject* k = new (memory) KeyObject();
    k->library = library;
    BHandle h = 0;
    try {
      h = registry().newHandle();
      registry().keys[h] = k;
    } catch (...) {
      destroyKey(k);
      throw;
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
  // Never reads past the text's zero, nor further than one byte too many.
  size_t length = 0;
  while (text != nullptr && length <= kBplusMaxKeyText && text[length] != '\0') ++length;
  if (text == nullptr || length > kBplusMaxKeyText) {
    record(libraryOf(k->library), EINVAL, text ? "key text longer than 32 bytes" : "no key text");
    return 0;
  }
  std::memcpy(k->text, text, length);
  k->length = static_cast<uint8_t>(length);
  k->hasText = true;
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
  registry().keys.erase(key);
  registry().forgetCached();
  destroyKey(k);
  return 1;
}

int32_t BUFFERFLUSH(BHandle library, BHandle index) {
  return guarded(0, [&]() -> int32_t {
    Library* lib = libraryOf(library);
    IndexObject* ix = lib ? indexOf(library, index) : nullptr;
    if (ix == nullptr) {
      record(lib, EINVAL, "not an index handle of this library");
      return 0;
    }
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
    Library* lib = libraryOf(library);
    IndexObject* ix = lib ? indexOf(library, index) : nullptr;
    if (ix == nullptr) {
      record(lib, EINVAL, "not an index handle of this library");
      return 0;
    }
    Status s = ix->index->close();
    registry().indexes.erase(index);
    registry().forgetCached();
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
  r.forgetCached();
  for (auto it = r.indexes.begin(); it != r.indexes.end();) {
    it = it->second->library == library ? r.indexes.erase(it) : std::next(it);
  }
  for (auto it = r.keys.begin(); it != r.keys.end();) {
    if (it->second->library == library) {
      destroyKey(it->second);
      it = r.keys.erase(it);
    } else {
      ++it;
    }
  }
  r.libraries.erase(library);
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
