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

std::string printableForm(std::string_view raw) {
  std::string out(raw.size() * kMaxShownBytesPerByte, '\0');
  out.resize(formatPrintable(raw, out.data(), out.size(), consoleShowsUtf8()));
  return out;
}

std::string printableText(std::string_view raw) {
  std::string out(2 * raw.size(), '\0');
  out.resize(formatPrintable(raw, out.data(), out.size()));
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
