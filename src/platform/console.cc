// The console writer: formatting, the "NO_COLOR" filter, one write per text.
#include "platform/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/env.h"

namespace winnow {
namespace {

bool colourWanted = true;  // consoleSetColour

// "NO_COLOR" is an ordinary variable of this system, so its name is matched
// exactly (only the board's own "XMSG" and "XXMSG" ignore case).
bool lookUpColoursOff() {
  const char* const* entries = env()->environment();
  if (entries == nullptr) return false;
  constexpr char kName[] = "NO_COLOR=";
  for (; *entries != nullptr; ++entries) {
    if (std::strncmp(*entries, kName, sizeof kName - 1) == 0) {
      return (*entries)[sizeof kName - 1] != '\0';
    }
  }
  return false;
}

// Whether colours are left out: unknown until the first write asks.
enum class ColourDecision { kUndecided, kColours, kPlain };
ColourDecision colourDecision = ColourDecision::kUndecided;

bool coloursOff() {
  if (!colourWanted) return true;
  if (colourDecision == ColourDecision::kUndecided) {
    colourDecision = lookUpColoursOff() ? ColourDecision::kPlain : ColourDecision::kColours;
  }
  return colourDecision == ColourDecision::kPlain;
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

void resetConsoleColourDecision() { colourDecision = ColourDecision::kUndecided; }

size_t formatPrintable(std::string_view raw, char* out, size_t capacity) {
  size_t n = 0;
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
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

std::string printableText(std::string_view raw) {
  std::string out(2 * raw.size(), '\0');
  out.resize(formatPrintable(raw, out.data(), out.size()));
  return out;
}

PrintableText::PrintableText(std::string_view raw) {
  if (raw.size() > kMaxText) raw = raw.substr(0, kMaxText);
  bool clean = true;
  for (const char ch : raw) {
    if (isControl(static_cast<unsigned char>(ch))) {
      clean = false;
      break;
    }
  }
  if (clean) {
    text_ = raw;
    return;
  }
  text_ = std::string_view(buffer_, formatPrintable(raw, buffer_, sizeof buffer_));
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
  if (!coloursOff()) {
    env()->writeConsole(data, len);
    return;
  }
  std::string copy(data, len);
  size_t n = stripColourSequences(copy.data(), copy.size());
  env()->writeConsole(copy.data(), n);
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
