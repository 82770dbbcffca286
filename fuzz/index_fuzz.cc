// libFuzzer target: arbitrary bytes as a name index file.
//
// The input is written to a temporary file, which is opened through the
// library and read every way the library offers: a full scan, lookups and
// locates of a few keys, adding a key and closing (which rewrites the file
// only when it is a sound index), and the whole-file check. Besides any
// crash, read past a buffer or endless loop, the target stops on a scan
// that is out of order or longer than the file could hold, and on a file
// the check calls sound that the scan or the lookups read differently.
//
// Each input is tried twice: as it is, and with the checksum of every
// whole page put right, so that mutations reach the structural checks
// behind the checksums.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <zlib.h>

#include "btree/check.h"
#include "btree/format.h"
#include "btree/bplus.h"

namespace {

using namespace winnow;

const std::string& scratchPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/winnow-index-fuzz-" +
           std::to_string(getpid());
  }();
  return path;
}

void writeInput(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

void expect(bool condition) {
  if (!condition) std::abort();
}

std::string foundText(BHandle key) {
  char text[kBplusMaxKeyText + 1];
  expect(GETKEYTEXT(key, text, sizeof text) == 1);
  return text;
}

void resealPages(std::vector<uint8_t>* bytes) {
  for (size_t at = 0; at + btree::kPageSize <= bytes->size(); at += btree::kPageSize) {
    uint8_t* page = bytes->data() + at;
    uint32_t crc = static_cast<uint32_t>(crc32(0L, page, btree::kChecksummedBytes));
    for (int i = 0; i < 4; ++i)
      page[btree::kChecksumOffset + i] = static_cast<uint8_t>(crc >> (8 * i));
  }
}

void exercise(const uint8_t* data, size_t size) {
  const std::string& path = scratchPath();
  writeInput(path, data, size);

  btree::CheckReport report;
  bool sound = btree::btreeCheckPath(path, &report).isOk();

  BHandle lib = INITBPLUS();
  BHandle index = OPENINDEX(lib, path.c_str(), 0);
  BHandle key = INITKEY(lib);
  expect(lib != 0 && index != 0 && key != 0);

  // Every cell takes at least 5 bytes of the file, so a longer scan loops.
  std::vector<std::string> scanned;
  int32_t r = FIRSTKEY(lib, key, index);
  while (r == 1) {
    std::string text = foundText(key);
    expect(scanned.empty() || scanned.back() < text);
    scanned.push_back(text);
    expect(scanned.size() <= size / 5);
    r = NEXTKEY(lib, key, index);
  }
  if (sound) expect(r == 0 && scanned.size() == report.entries);

  std::vector<std::string> probes = {"", "5C7CFCB7", "FFFFFFFF", "~"};
  if (!scanned.empty()) probes.push_back(scanned[scanned.size() / 2]);
  if (size >= 8) probes.emplace_back(reinterpret_cast<const char*>(data) + size - 8, 8);
  for (std::string& probe : probes) {
    probe = probe.c_str();  // keys are texts: up to the first zero byte
    SETKEY(key, probe.c_str());
    int32_t found = FINDKEY(lib, key, index);
    expect(found >= -1 && found <= 1);
    int32_t located = LOCATEKEY(lib, key, index);
    expect(located >= -1 && located <= 1);
    if (sound) {
      bool inScan = false;
      for (const std::string& s : scanned) inScan = inScan || s == probe;
      expect(found == (inScan ? 1 : 0));
      expect(located != -1);
      if (located == 1) expect(foundText(key) >= probe);
    }
  }

  SETKEY(key, "~~~~~~~~");
  SETRECORDOFFSET(key, 1);
  int32_t added = ADDKEY(lib, key, index);
  DEINITKEY(lib, key);
  int32_t closed = CLOSEINDEX(lib, index);
  DEINITBPLUS(lib);
  if (added == 1 && closed == 1) expect(btree::btreeCheckPath(path, &report).isOk());

  std::remove(path.c_str());
  std::remove((path + ".tmp").c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  exercise(data, size);
  std::vector<uint8_t> resealed(data, data + size);
  resealPages(&resealed);
  exercise(resealed.data(), resealed.size());
  return 0;
}
