// Code page 437, the character set of the board's texts, and the console's
// own character set as the locale variables name it.
//
// The board keeps names, aliases and locations as code page 437 bytes. A
// console whose locale's character set is UTF-8 shows each byte from 128 to
// 255 as the code page 437 character it stands for; any other console gets
// the bytes as they are. The files always keep their bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace winnow {

// The Unicode code point of a code page 437 byte from 128 to 255.
uint32_t codePage437ToUnicode(unsigned char byte);

// Appends the UTF-8 form of a code page 437 byte from 128 to 255 to
// out[0..capacity); returns the number of bytes written (2 or 3), or 0 when
// they do not fit.
size_t codePage437ToUtf8(unsigned char byte, char* out, size_t capacity);

// Converts a text typed in UTF-8 to code page 437 bytes: ASCII stays as it
// is, every other character becomes its code page 437 byte. False when the
// text is not valid UTF-8 or holds a character the code page lacks; then
// *failed holds that character's code point (0 for invalid UTF-8) and *out
// what was converted before it.
bool utf8ToCodePage437(std::string_view utf8, std::string* out, uint32_t* failed);

// Whether a locale name ("C.UTF-8", "en_US.utf8", "de_DE.UTF-8@euro")
// names the UTF-8 character set: its part after the dot and before any
// "@", compared without regard to case, with "-" and "_" left out, is
// "utf8".
bool localeIsUtf8(std::string_view locale);

// Whether the process's locale, as its environment gives it (the first of
// "LC_ALL", "LC_CTYPE" and "LANG" that is set and not empty), has UTF-8 as
// its character set. Read from env()->environment() on every call; no
// locale of the C library is set or consulted.
bool environmentLocaleIsUtf8();

}  // namespace winnow
