// The B+tree index library as the system sees it.
//
// Handles are opaque 32-bit values; 0 always means failure. Texts are
// zero-terminated. One library handle, from INITBPLUS, serves every other
// call. The library itself lives in btree/; its file format is described in
// docs/index-format.md.
//
// An index maps keys (texts of 0 to 32 bytes) to unsigned 32-bit record
// offsets; a key is held at most once. A key object carries the text and
// offset to add or look up (SETKEY, SETRECORDOFFSET) and, after a lookup or
// scan step, the key found (GETKEYTEXT, GETRECORDOFFSET) and the position
// of a scan.
//
// No operation throws, crashes or loops on a bad file: a file that is not a
// sound index makes the operation that reads it fail. Every failure is
// recorded; BPLUSLASTERROR and BPLUSLASTREASON tell what it was.
//
// One thread: the library keeps process-wide tables and takes no locks.
#pragma once

#include <cstdint>

#include "btree/bplus_types.h"

namespace winnow {

// Starts the library. Returns the library handle, 0 when memory ran out.
BHandle INITBPLUS();

// Opens the existing index file `fileName` (the system's path form) for
// reading and writing, taking no lock (deny none). Succeeds for any file
// that can be so opened: the contents are checked only by the operations
// that read keys (ADDKEY, FINDKEY, LOCATEKEY, FIRSTKEY, NEXTKEY), which fail
// on a file that is not a sound index. `mode` is 0, or kBplusReadOnly to
// open the file for reading alone: a file that may not be written opens
// too, and ADDKEY fails on it (-1, error EBADF).
// Returns the index handle, 0 on failure (BPLUSLASTERROR has the errno).
constexpr int32_t kBplusReadOnly = 1;
BHandle OPENINDEX(BHandle library, const char* fileName, int32_t mode);

// Creates the file `fileName` (emptying one of that name) as an empty index,
// locked against other opens while it is open. `mode` is reserved; pass 0.
// Returns the index handle, 0 on failure.
BHandle MAKEINDEX(BHandle library, const char* fileName, int32_t mode);

// A new key object with no text and offset 0. Returns its handle, 0 when
// the library handle is not valid or memory ran out.
BHandle INITKEY(BHandle library);

// Copies `text` (0 to 32 bytes before its zero) into the key object.
// Returns 1; 0 when the key handle is not valid, text is null or longer than
// 32 bytes (the key object then has no text, and ADDKEY or a lookup with it
// fails).
int32_t SETKEY(BHandle key, const char* text);

// Sets the record offset that ADDKEY stores with the key. Returns 1, 0 when
// the key handle is not valid.
int32_t SETRECORDOFFSET(BHandle key, uint32_t offset);

// Adds the key object's text and offset to the index as a new entry.
// Returns 1 when added. Returns 0 when the index holds the text already
// (a duplicate is refused at once, error EEXIST). Returns -1 on any other
// failure: a handle not valid, a key object without text, no memory, or an
// opened index whose file cannot be read as an index. The key object stays
// usable either way. The entry is in the file after BUFFERFLUSH or
// CLOSEINDEX; lookups see it at once.
int32_t ADDKEY(BHandle library, BHandle key, BHandle index);

// Releases the key object. Returns 1, 0 when the handle is not valid.
int32_t DEINITKEY(BHandle library, BHandle key);

// Writes every entry added so far to the index file and flushes the file
// to the disk. For an index made by MAKEINDEX and not yet written, the tree
// goes into the file itself; otherwise the file is first checked whole (a
// file that is not a sound index makes the call fail and stays untouched),
// then a whole new tree is written to a temporary file beside it (its name
// followed by ".tmp"), flushed, renamed over the index and the directory
// flushed, so that a crash leaves the old or the new index readable. Returns 1 when everything
// added so far is in the file, durably; 0 when not (the added entries are still held and a later
// BUFFERFLUSH or CLOSEINDEX tries again).
int32_t BUFFERFLUSH(BHandle library, BHandle index);

// BUFFERFLUSH, then closes the index file. Returns 1 when every entry added
// is in the file, durably, and the file was closed without error; 0
// otherwise. The index handle is released either way.
int32_t CLOSEINDEX(BHandle library, BHandle index);

// Releases the library, its key objects and its indexes. An index still
// open is closed without writing the entries added since its last flush.
// Returns 1, 0 when the handle is not valid.
int32_t DEINITBPLUS(BHandle library);

// ---- Lookups and scans --------------------------------------------------
// Each returns 1 when it found a key, 0 when there is none, -1 on failure
// (a handle not valid, a key object without the text the call needs, a file
// that cannot be read or is not a sound index). On 1 the key object holds
// the key found (GETKEYTEXT, GETRECORDOFFSET) and the scan position for
// NEXTKEY; on 0 or -1 it holds no key found.
//
// Entries added but not yet written are seen by FINDKEY at once; LOCATEKEY,
// FIRSTKEY and NEXTKEY write them first, as BUFFERFLUSH does.

// The entry whose text equals the key object's text (set by SETKEY).
int32_t FINDKEY(BHandle library, BHandle key, BHandle index);

// The first entry whose text is at or after the key object's text, in
// byte-wise order (a prefix before the longer text).
int32_t LOCATEKEY(BHandle library, BHandle key, BHandle index);

// The entry with the smallest text.
int32_t FIRSTKEY(BHandle library, BHandle key, BHandle index);

// The entry after the key found last with this key object in this index
// (by any of the four). Returns 0 at the end, and again on every later
// call; -1 when the key object has found nothing in this index yet.
int32_t NEXTKEY(BHandle library, BHandle key, BHandle index);

// The record offset of the key found last, into *offset. Returns 1; 0 when
// the key handle is not valid or no key is found.
int32_t GETRECORDOFFSET(BHandle key, uint32_t* offset);

// The text of the key found last, zero-terminated, into buffer[size]; 33
// bytes always suffice. Returns 1; 0 when the key handle is not valid, no
// key is found or the buffer is too small.
int32_t GETKEYTEXT(BHandle key, char* buffer, uint32_t size);

// ---- Errors ----------------------------------------------------------------
// The error number of the library's most recent failure: the operating
// system's errno for a failed system call; EBADMSG for a file that is not a
// sound index; EEXIST for a duplicate; ENOMEM, EINVAL for the library's own
// refusals. 0 when nothing has failed since INITBPLUS. With a handle that is
// not a valid library (0 included), the most recent failure of any call.
int32_t BPLUSLASTERROR(BHandle library);

// A short text saying what that failure was ("not an index file (bad magic
// number)"); "" when none. Valid until the next call of the library.
const char* BPLUSLASTREASON(BHandle library);

}  // namespace winnow
