// The console writer: formatting, the colour decision, one write per text.
#include "platform/console.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/code_page.h"
#include "platform/env.h"
#include "platform/progress.h"

namespace winnow {
namespace {

bool colourWanted = true;  // consoleSetColour

// Whether colours are printed, and where: unknown until the first write
// asks. The variables are ordinary ones of this system, so their names are
// matched exactly (only the board's own "XMSG" and "XXMSG" ignore case).
enum class ColourDecision { kUndecided, kTerminal, kForced, kPlain };
ColourDecision colourDecision = ColourDecision::kUndecided;
// Whether standard output is a terminal, taken with the colour decision:
// a terminal overwrites a line whatever its colours.
bool consoleOnTerminal = false;

ColourDecision decideColours(bool terminal) {
  if (environmentFlagSet("NO_COLOR")) return ColourDecision::kPlain;
  if (environmentFlagSet("CLICOLOR_FORCE") || environmentFlagSet("FORCE_COLOR")) {
    return terminal ? ColourDecision::kTerminal : ColourDecision::kForced;
  }
  const char* term = findExactEnvironmentVariable("TERM");
  const bool dumb = term != nullptr && std::strcmp(term, "dumb") == 0;
  return terminal && !dumb ? ColourDecision::kTerminal : ColourDecision::kPlain;
}

// Set once colour has gone to a terminal; read by a signal's handler.
volatile std::sig_atomic_t colourOnTerminal = 0;

void decideOnce() {
  if (colourDecision != ColourDecision::kUndecided) return;
  consoleOnTerminal = env()->consoleIsTerminal();
  colourDecision = decideColours(consoleOnTerminal);
}

bool coloursOff() {
  decideOnce();
  if (!colourWanted) return true;
  if (colourDecision == ColourDecision::kTerminal) colourOnTerminal = 1;
  return colourDecision == ColourDecision::kPlain;
}

enum class Charset { kUndecided, kUtf8, kBytes };
Charset charset = Charset::kUndecided;

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

void resetConsoleColourDecision() {
  colourDecision = ColourDecision::kUndecided;
  consoleOnTerminal = false;
  colourOnTerminal = 0;
  charset = Charset::kUndecided;
}

bool consoleShowsUtf8() {
  if (charset == Charset::kUndecided) {
    charset = environmentLocaleIsUtf8() ? Charset::kUtf8 : Charset::kBytes;
  }
  return charset == Charset::kUtf8;
}

bool consoleOverwritesLines() {
  // Forced colour promises the bytes exactly as the texts read, so the
  // overwritten lines stay too; a log without it gets one line each.
  decideOnce();
  return consoleOnTerminal || colourDecision == ColourDecision::kForced;
}

bool consoleNeedsColourReset() { return colourOnTerminal != 0; }

void consoleFinish() {
  if (colourOnTerminal == 0) return;
  progressErase();
  env()->writeConsole("\33[0m", 4);
  colourOnTerminal = 0;
}

size_t formatPrintable(std::string_view raw, char* out, size_t capacity, bool utf8) {
  size_t n = 0;
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 && utf8) {
      const size_t put = codePage437ToUtf8(c, out + n, capacity - n);
      if (put == 0) break;
      n += put;
      continue;
    }
    if (!isControl(c)) {
      if (n + 1 > capacity) break;
      out[n++] = ch;
      continue;
    }
    if (n + 2 > capacity) break;
    out[n++] = '^';
    // 0x00 to 0x1F become "@" to "_", 0x7F becomes "?".
    out[n++] = static_cast<char>(c ^ 0x40);
  }
  return n;
}

bool answerHelpOrVersion(int argc, const char* const* argv, const char* name, const char* usage) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(usage, stdout);
      return true;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s %s\n", name, WINNOW_VERSION);
      return true;
    }
  }
  return false;
}

std::string printableForm(std::string_view raw) {
  std::string out(raw.size() * kMaxShownBytesPerByte, '\0');
  out.resize(formatPrintable(raw, out.data(), out.size(), consoleShowsUtf8()));
  return out;
}

namespace {

// The length of the well-formed UTF-8 sequence at raw[at] (2 to 4 bytes),
// with its code point in *code; 0 when none begins there.
size_t utf8SequenceAt(std::string_view raw, size_t at, uint32_t* code) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(raw[at + k]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  uint32_t value = 0;
  unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong form
    if (lead == 0xED) high = 0x9F;  // no surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (raw.size() - at < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = byte(k);
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return 0;
    value = value << 6 | (next & 0x3F);
  }
  *code = value;
  return length;
}

// A C1 control (0x80 to 0x9F) as "M-^" and the letter of the C0 control
// 0x80 below it: 0x9B, which a terminal may take for the start of a
// control sequence, is "M-^[".
void appendC1(std::string* out, uint32_t code) {
  out->append("M-^");
  out->push_back(static_cast<char>((code - 0x80) ^ 0x40));
}

}  // namespace

std::string printableText(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t at = 0; at < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[at]);
    if (isControl(c)) {
      out.push_back('^');
      out.push_back(static_cast<char>(c ^ 0x40));
      ++at;
      continue;
    }
    if (c < 0x80) {
      out.push_back(raw[at++]);
      continue;
    }
    // A well-formed UTF-8 character stays as it is, unless it is a C1
    // control; a byte of none that is a C1 control in an 8-bit character
    // set is one too.
    uint32_t code = 0;
    if (const size_t length = utf8SequenceAt(raw, at, &code); length != 0) {
      if (code <= 0x9F) {
        appendC1(&out, code);
      } else {
        out.append(raw.substr(at, length));
      }
      at += length;
      continue;
    }
    if (c <= 0x9F) {
      appendC1(&out, c);
    } else {
      out.push_back(raw[at]);
    }
    ++at;
  }
  return out;
}

PrintableText::PrintableText(std::string_view raw) {
  if (raw.size() > kMaxText) raw = raw.substr(0, kMaxText);
  const bool utf8 = consoleShowsUtf8();
  bool clean = true;
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (isControl(c) || (utf8 && c >= 0x80)) {
      clean = false;
      break;
    }
  }
  if (clean) {
    text_ = raw;
    return;
  }
  text_ = std::string_view(buffer_, formatPrintable(raw, buffer_, sizeof buffer_, utf8));
}

void consoleSetColour(bool on) { colourWanted = on; }

size_t stripColourSequences(char* data, size_t len) {
  size_t out = 0;
  size_t i = 0;
  while (i < len) {
    if (data[i] == '\33' && i + 1 < len && data[i + 1] == '[') {
      // A colour sequence is ESC [ followed by digits and semicolons, ended
      // by 'm'. Anything else (ESC [K) is kept whole.
      size_t j = i + 2;
      while (j < len && ((data[j] >= '0' && data[j] <= '9') || data[j] == ';')) ++j;
      if (j < len && data[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    data[out++] = data[i++];
  }
  return out;
}

void consoleWrite(const char* data, size_t len) {
  if (len == 0) return;
  // A progress line on the same terminal makes way first; it is drawn
  // again at its next refresh.
  progressBeforeConsoleWrite();
  if (!coloursOff()) {
    env()->writeConsole(data, len);
    return;
  }
  // A line of the usual length is stripped on the stack: in a pipe or a
  // file every line of a run comes this way.
  char small[512];
  std::string big;
  char* copy = small;
  if (len > sizeof small) {
    big.assign(data, len);
    copy = big.data();
  } else {
    std::memcpy(small, data, len);
  }
  const size_t n = stripColourSequences(copy, len);
  env()->writeConsole(copy, n);
}

void appendFormatted(std::string* out, const char* format, va_list args) {
  char small[512];
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    out->append(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    const size_t at = out->size();
    out->resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(out->data() + at, static_cast<size_t>(n) + 1, format, again);
    out->resize(at + static_cast<size_t>(n));
  }
  va_end(again);
}

void appendFormat(std::string* out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  appendFormatted(out, format, args);
  va_end(args);
}

void consolePrintf(const char* format, ...) {
  // A line of the usual length is formatted on the stack: the pass prints
  // one per user.
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    consoleWrite(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    std::string big;
    appendFormatted(&big, format, again);
    consoleWrite(big.data(), big.size());
  }
  va_end(again);
}

void consoleLine(const char* text) {
  std::string line(text);
  line.push_back('\n');
  consoleWrite(line.data(), line.size());
}

}  // namespace winnow
