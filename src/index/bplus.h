// The B+tree index library as the system sees it.
//
// Handles are opaque 32-bit values; 0 always means failure. Texts are
// zero-terminated. One library handle, from INITBPLUS, serves every other
// call. The library itself lives in btree/.
//
// (The library engineer completes the contracts of every operation here.)
#pragma once

#include <cstdint>

namespace winnow {

using BHandle = uint32_t;

BHandle INITBPLUS();
BHandle OPENINDEX(BHandle library, const char* fileName, int32_t mode);
BHandle MAKEINDEX(BHandle library, const char* fileName, int32_t mode);
BHandle INITKEY(BHandle library);
int32_t SETKEY(BHandle key, const char* text);
int32_t SETRECORDOFFSET(BHandle key, uint32_t offset);
int32_t ADDKEY(BHandle library, BHandle key, BHandle index);
int32_t DEINITKEY(BHandle library, BHandle key);
int32_t CLOSEINDEX(BHandle library, BHandle index);
int32_t DEINITBPLUS(BHandle library);

}  // namespace winnow
