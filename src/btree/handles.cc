// The handle table and the reuse of key objects (see handles.h).
#include "btree/handles.h"

#include <cerrno>
#include <new>

#include "platform/env.h"

namespace winnow::btree {

// Built when the program starts, before main (no guard to test on each
// call); nothing calls the library from another static initialiser.
Registry gRegistry;

BHandle addHandle(Kind kind, void* object) { return gRegistry.add(kind, object); }

void removeHandle(BHandle h) { gRegistry.remove(h); }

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
