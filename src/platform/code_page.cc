// Code page 437 and the locale's character set.
#include "platform/code_page.h"

#include "platform/env.h"

namespace winnow {
namespace {

// The characters of the bytes 128 to 255 of code page 437.
constexpr uint16_t kUpperHalf[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// Decodes one UTF-8 character at text[*at], moving *at past it; false for
// a malformed, over-long or surrogate sequence.
bool decodeUtf8(std::string_view text, size_t* at, uint32_t* code) {
  const auto lead = static_cast<unsigned char>(text[*at]);
  size_t extra = 0;
  uint32_t value = 0;
  // The smallest code point that needs this sequence length; a decoded value below it was written
  // with more bytes than necessary.
  uint32_t least = 0;
  if (lead < 0x80) {
    *code = lead;
    ++*at;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1, value = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, value = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, value = lead & 0x07, least = 0x10000;
  } else {
    // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a character.
    return false;
  }
  // The caller keeps *at below the size, so the subtraction cannot wrap. With size 5, *at 4 and
  // one extra byte, 1 <= 1 stops the read past the end.
  if (text.size() - *at <= extra) return false;  // cut short
  for (size_t i = 1; i <= extra; ++i) {
    const auto next = static_cast<unsigned char>(text[*at + i]);
    if ((next & 0xC0) != 0x80) return false;
    // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes 3 × 64 + 0x29 = 0xE9.
    value = (value << 6) | (next & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  *code = value;
  *at += extra + 1;
  return true;
}

}  // namespace

uint32_t codePage437ToUnicode(unsigned char byte) {
  return byte < 0x80 ? byte : kUpperHalf[byte - 0x80];
}

size_t codePage437ToUtf8(unsigned char byte, char* out, size_t capacity) {
  const uint32_t code = codePage437ToUnicode(byte);
  // The table's values run from 0xA0 to 0x25A0, so two or three bytes are enough for every byte
  // from 128 up. Byte 0x82 is 0xE9 and is written as C3 A9; byte 0xDB is 0x2588 and is written as
  // E2 96 88.
  if (code < 0x800) {
    if (capacity < 2) return 0;
    out[0] = static_cast<char>(0xC0 | (code >> 6));
    out[1] = static_cast<char>(0x80 | (code & 0x3F));
    return 2;
  }
  if (capacity < 3) return 0;
  out[0] = static_cast<char>(0xE0 | (code >> 12));
  out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (code & 0x3F));
  return 3;
}

bool utf8ToCodePage437(std::string_view utf8, std::string* out, uint32_t* failed) {
  // Clearing comes first, so `utf8` must not view the text held in *out.
  out->clear();
  size_t at = 0;
  while (at < utf8.size()) {
    uint32_t code = 0;
    if (!decodeUtf8(utf8, &at, &code)) {
      *failed = 0;
      return false;
    }
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
      continue;
    }
    // The table is searched backwards from character to byte, and its values are all different, so
    // at most one byte matches: 0xE9 is found at index 2 and gives 0x82.
    size_t byte = 0;
    while (byte < 128 && kUpperHalf[byte] != code) ++byte;
    if (byte == 128) {
      *failed = code;
      return false;
    }
    out->push_back(static_cast<char>(0x80 + byte));
  }
  return true;
}

bool localeIsUtf8(std::string_view locale) {
  const size_t dot = locale.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view charset = locale.substr(dot + 1);
  // Without an "@", find gives npos and substr keeps the whole charset.
  charset = charset.substr(0, charset.find('@'));
  std::string folded;
  for (const char c : charset) {
    if (c == '-' || c == '_') continue;
    folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return folded == "utf8";
}

bool environmentLocaleIsUtf8() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = findExactEnvironmentVariable(name);
    // The first non-empty variable decides alone, even when it names another charset: LC_ALL=C
    // with LANG=en_US.UTF-8 answers false.
    if (value != nullptr && *value != '\0') return localeIsUtf8(value);
  }
  return false;
}

}  // namespace winnow
