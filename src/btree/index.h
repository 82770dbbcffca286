// One open index: its file, the keys added and not yet written, and the
// writing of them.
//
// A made index (make) starts as an empty file and is written in place at
// its first flush. An opened index (open) is trusted for nothing: its header
// is read and checked by the first operation that needs keys. Writing keys
// into a file that already holds a tree goes through a temporary file beside
// it that is flushed and then renamed over it, so a crash leaves either the
// old or the new tree.
//
// Lookups see the added keys at once. Scans (first, seek, next) see the
// file, so they flush the added keys first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "btree/key_set.h"
#include "btree/status.h"
#include "btree/tree_reader.h"
#include "platform/env.h"

namespace winnow::btree {

class Index {
 public:
  // Creates (or empties) the file and writes an empty index to it.
  static Status make(const std::string& path, std::unique_ptr<Index>* out);
  // Opens an existing file for reading and writing, deny none, without
  // reading it. With readOnly the file is opened for reading alone (so a
  // file that may not be written opens too) and add refuses every key.
  static Status open(const std::string& path, std::unique_ptr<Index>* out, bool readOnly = false);

  // Closes the file without writing keys that are still pending.
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Adds an entry unless the key is held (then *duplicate, Status ok).
  Status add(const uint8_t* key, size_t length, uint32_t value, bool* duplicate);
  // Exact lookup among the pending keys and in the file.
  Status find(const uint8_t* key, size_t length, bool* found, uint32_t* value);

  // Scans over the whole index (pending keys are flushed first).
  Status seekFirst(LeafCursor* cursor, bool* found);
  Status seekKey(const uint8_t* key, size_t length, bool after, LeafCursor* cursor, bool* found);
  Status advance(LeafCursor* cursor, bool* found);

  // Writes every pending key to the file and flushes it to the disk. On
  // failure the pending keys stay and the file holds what it held before.
  Status flush();
  // flush(), then closes the file, checking the close.
  Status close();

  bool hasPending() const { return !keys_.empty(); }
  // Changes each time the file's tree is replaced; cursors from an earlier
  // generation are stale.
  uint64_t generation() const { return generation_; }

  const std::string& path() const { return path_; }
  uint64_t pagesRead() const { return reader_.pagesRead(); }
  const KeySet& pendingKeys() const { return keys_; }
  // A hint that the key is about to be added or looked up (KeySet::prefetch).
  void prefetch(const uint8_t* key, size_t length) const { keys_.prefetch(key, length); }
  // Entries in the file's tree, when its header has been read.
  bool fileEntries(uint32_t* entries) const;

 private:
  Index(std::string path, FileHandle file, bool made);
  Status flushPending();
  // Both set *committed once the file holds the new tree, even when a later
  // step fails.
  Status writeInPlace(bool* committed);
  Status writeReplacement(bool* committed);

  std::string path_;
  FileHandle file_;
  bool made_;
  bool unsynced_ = false;  // written but not yet flushed to the disk
  bool readOnly_ = false;  // opened for reading alone: nothing is ever added
  TreeReader reader_;
  KeySet keys_;
  uint64_t generation_ = 0;
};

}  // namespace winnow::btree
