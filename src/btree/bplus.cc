// The library's operations over btree::Index (see btree/bplus.h for the
// contracts): each resolves its handles (handles.h), does its work and
// records what failed.
#include "btree/bplus.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "btree/handles.h"
#include "btree/index.h"

namespace winnow {

namespace {

using btree::Index;
using btree::IndexObject;
using btree::indexOf;
using btree::KeyObject;
using btree::keyOf;
using btree::Kind;
using btree::LeafCursor;
using btree::Library;
using btree::libraryOf;
using btree::record;
using btree::Status;

// Runs an operation; memory exhausted inside the standard containers
// becomes an ordinary failure instead of an exception.
template <typename F>
int32_t guarded(int32_t onNoMemory, F f) {
  // Only std::bad_alloc is turned into a result here; any other exception passes through. The
  // caller picks the value: -1 for ADDKEY and the lookups, where 0 already means a duplicate or no
  // key, and 0 where 0 is the failure.
  try {
    return f();
  } catch (const std::bad_alloc&) {
    record(nullptr, ENOMEM, "out of memory");
    return onNoMemory;
  }
}

// The parts of a lookup shared by the four: the library, key and index,
// checked together.
struct Call {
  Library* lib = nullptr;
  KeyObject* key = nullptr;
  IndexObject* index = nullptr;
};

// The index is looked up only under a valid library. The key's stored library handle must equal
// the one given, so a key of one library cannot be used with another. On failure c->lib may be
// null, and the error is then recorded without a library.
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

// The cursor object stays allocated for the next scan, but is marked invalid so that NEXTKEY
// cannot advance from a position that no longer goes with a found key.
void forgetFound(KeyObject* k) {
  k->found = false;
  k->atEnd = false;
  if (k->cursor) k->cursor->valid = false;
}

// The text is copied into the key object, so it stays readable, and NEXTKEY can seek from it,
// after the cursor's leaf has changed.
void rememberFound(KeyObject* k, BHandle index, const uint8_t* text, size_t length,
                   uint32_t offset) {
  k->found = true;
  k->atEnd = false;
  k->foundIndex = index;
  k->foundLength = static_cast<uint8_t>(length);
  if (length > 0) std::memcpy(k->foundText, text, length);
  k->foundOffset = offset;
}

// Turns the outcome of a scan step into the operation's result.
int32_t scanResult(Call& c, BHandle index, const Status& s, bool found) {
  // Failure and "no key" both clear the found state, as the contract of the lookups asks. On
  // success the key is read out of the leaf the cursor now stands on.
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
  // Taken after the step, so it is the generation the cursor was left in. NEXTKEY compares it to
  // tell whether the cursor may still be advanced.
  c.key->cursorGeneration = c.index->index->generation();
  return 1;
}

// Made at the first scan step and reused, so a key object used only for ADDKEY or FINDKEY never
// allocates one.
LeafCursor& cursorOf(KeyObject* k) {
  if (!k->cursor) k->cursor = std::make_unique<LeafCursor>();
  return *k->cursor;
}

// Also drops an earlier find, so that a lookup refused for want of text leaves no old key for
// GETKEYTEXT to return.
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
    // Reserved while still under guarded, so that a failed allocation makes INITBPLUS return 0.
    lib->spareKeys.reserve(Library::kSpareKeys);
    // The unique_ptr still owns the library during this call: if addHandle throws or gives 0, it
    // is freed on the way out. Releasing it earlier would leak it.
    BHandle h = btree::addHandle(Kind::kLibrary, lib.get());
    if (h == 0) {
      record(nullptr, ENOMEM, "no handle left");
      return 0;
    }
    // The handle table holds it from here; releaseLibrary frees it.
    static_cast<void>(lib.release());
    return static_cast<int32_t>(h);
  }));
}

static BHandle openOrMake(BHandle library, const char* fileName, bool make, bool readOnly) {
  Library* lib = libraryOf(library);
  if (lib == nullptr || fileName == nullptr) {
    record(lib, EINVAL, lib ? "no file name" : "not a library handle");
    return 0;
  }
  std::unique_ptr<Index> index;
  // readOnly matters only when opening; an index being made is always written.
  Status s = make ? Index::make(fileName, &index) : Index::open(fileName, &index, readOnly);
  if (!s.isOk()) {
    record(lib, s);
    return 0;
  }
  auto object = std::make_unique<IndexObject>();
  object->library = library;
  object->index = std::move(index);
  // Ownership stays with `object` until the handle exists, so a failure here destroys the index
  // object along with it.
  BHandle h = btree::addHandle(Kind::kIndex, object.get());
  if (h == 0) {
    record(lib, ENOMEM, "no handle left");
    return 0;
  }
  // The handle table holds it from here; CLOSEINDEX frees it.
  static_cast<void>(object.release());
  return h;
}

BHandle OPENINDEX(BHandle library, const char* fileName, int32_t mode) {
  // Any value other than kBplusReadOnly opens the file for reading and writing.
  const bool readOnly = mode == kBplusReadOnly;
  return static_cast<BHandle>(guarded(
      0, [&] { return static_cast<int32_t>(openOrMake(library, fileName, false, readOnly)); }));
}

BHandle MAKEINDEX(BHandle library, const char* fileName, int32_t /*mode*/) {
  return static_cast<BHandle>(
      guarded(0, [&] { return static_cast<int32_t>(openOrMake(library, fileName, true, false)); }));
}

BHandle INITKEY(BHandle library) {
  return static_cast<BHandle>(guarded(0, [&]() -> int32_t {
    Library* lib = libraryOf(library);
    if (lib == nullptr) {
      record(nullptr, EINVAL, "not a library handle");
      return 0;
    }
    KeyObject* k = btree::takeKey(lib);
    if (k == nullptr) return 0;
    // The handle is kept, not the pointer: resolve and DEINITKEY compare it, and SETKEY looks the
    // library up through it to record errors.
    k->library = library;
    BHandle h = 0;
    // k is a plain pointer with no owner, so an exception from addHandle must release it here
    // before going on to guarded.
    try {
      h = btree::addHandle(Kind::kKey, k);
    } catch (...) {
      btree::destroyKey(k);
      throw;
    }
    if (h == 0) {
      btree::destroyKey(k);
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
  // Cleared before any check can fail. The copy below overwrites k->text as it goes, so after a
  // refused text the old one may be partly gone and must not count as set.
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
  // Reading text[32] is in bounds because the 32 bytes before it were not zero. With 32 characters
  // it is the terminator and the text is accepted; with 33 it is the last character and the text
  // is refused.
  if (length == kBplusMaxKeyText && text[length] != '\0') {
    record(libraryOf(k->library), EINVAL, "key text longer than 32 bytes");
    return 0;
  }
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
  // SETKEY leaves this value alone, so it goes with every later ADDKEY of this key object until it
  // is set again.
  k->offset = offset;
  return 1;
}

int32_t ADDKEY(BHandle library, BHandle key, BHandle index) {
  return guarded(-1, [&]() -> int32_t {
    Call c;
    if (!resolve(library, key, index, &c)) return -1;
    // Checked here instead of through needText, which would also forget the found key. ADDKEY
    // leaves the found key and scan position as they are, so a scan can go on after an add.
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
  // The handle goes first, so that it no longer leads to the object once that is given back and
  // perhaps taken again by INITKEY.
  btree::removeHandle(key);
  btree::giveBackKey(libraryOf(library), k);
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
    // The status is held until the handle and the object are gone, so that a failed close releases
    // both as well. After the delete only lib and s may be used.
    Status s = ix->index->close();
    btree::removeHandle(index);
    delete ix;
    if (!s.isOk()) {
      record(lib, s);
      return 0;
    }
    return 1;
  });
}

int32_t DEINITBPLUS(BHandle library) {
  if (libraryOf(library) == nullptr) {
    record(nullptr, EINVAL, "not a library handle");
    return 0;
  }
  btree::releaseLibrary(library);
  return 1;
}

int32_t FINDKEY(BHandle library, BHandle key, BHandle index) {
  return guarded(-1, [&]() -> int32_t {
    Call c;
    if (!resolve(library, key, index, &c) || !needText(c)) return -1;
    bool found = false;
    uint32_t offset = 0;
    Status s = c.index->index->find(c.key->text, c.key->length, &found, &offset);
    // Clears any earlier find whatever the outcome, and invalidates the cursor: FINDKEY sets no
    // scan position, so a NEXTKEY after it has to seek.
    forgetFound(c.key);
    if (!s.isOk()) {
      record(c.lib, s);
      return -1;
    }
    if (!found) return 0;
    // The match is exact, so the key object's own text is also the text found.
    rememberFound(c.key, index, c.key->text, c.key->length, offset);
    return 1;
  });
}

int32_t LOCATEKEY(BHandle library, BHandle key, BHandle index) {
  return guarded(-1, [&]() -> int32_t {
    Call c;
    if (!resolve(library, key, index, &c) || !needText(c)) return -1;
    bool found = false;
    // The false asks for the first key at or after the text; NEXTKEY passes true to get the first
    // key strictly after it.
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
    // Reaching the end cleared `found`, so without this test a repeated call would fall into the
    // next check and return -1 instead of 0. It holds for the same index only.
    if (k->atEnd && k->foundIndex == index) return 0;
    if (!k->found || k->foundIndex != index) {
      record(c.lib, EINVAL, "no key found in this index to go on from");
      return -1;
    }
    Index& ix = *c.index->index;
    LeafCursor& cursor = cursorOf(k);
    bool found = false;
    Status s;
    // The cursor may step on only while its leaf still shows the whole index. If "b" was found and
    // "c" is added but not yet written, advancing would pass "c" by; the seek below writes pending
    // entries first and finds it.
    if (cursor.valid && !ix.hasPending() && k->cursorGeneration == ix.generation()) {
      s = ix.advance(&cursor, &found);
    } else {
      // The position is gone (the key came from FINDKEY, or the file was
      // rewritten since): find the first key after the one found last.
      s = ix.seekKey(k->foundText, k->foundLength, true, &cursor, &found);
    }
    int32_t result = scanResult(c, index, s, found);
    // Set after scanResult, because its forgetFound clears atEnd.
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
  // The extra byte is for the terminating zero: a text of 32 bytes needs a buffer of 33.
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
  // Failures recorded without a valid library, such as a bad key handle in SETKEY, are reached
  // only through the process-wide error, by passing an invalid handle.
  return lib ? lib->lastError : btree::lastError();
}

const char* BPLUSLASTREASON(BHandle library) {
  Library* lib = libraryOf(library);
  return lib ? lib->lastReason.c_str() : btree::lastReason().c_str();
}

}  // namespace winnow
