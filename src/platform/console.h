// The console writer. Every line Winnow prints goes through consolePrintf
// or consoleLine, which hand the bytes to env()->writeConsole unbuffered.
//
// When the variable "NO_COLOR" is present and not empty, colour sequences
// (ESC "[" parameters "m") are left out; every other byte, the line-erasing
// ESC "[K" included, stays as it is. The variable is looked up once, at the
// first write of the process.
//
// A console that cannot be written loses the text and nothing else: no
// call here fails or stops the run.
//
// Texts taken from user records (names, aliases, locations) are printed
// through PrintableText, and names and paths taken from the board's
// directories or its journal through printableText, so that their control
// bytes cannot drive the terminal.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace winnow {

// printf-style output of one text of the system.
void consolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Appends printf-style text to *out, whatever its length: for text that is
// gathered before it is printed.
void appendFormatted(std::string* out, const char* format, va_list args);
void appendFormat(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes a text as it stands, followed by one line feed (the banner and the
// fatal texts are printed this way).
void consoleLine(const char* text);

// Writes bytes as they stand (colour filtering applies).
void consoleWrite(const char* data, size_t len);

// Switches the colour sequences off (false) or back on for every later
// text, as "NO_COLOR" does; on by default.
void consoleSetColour(bool on);

// Removes the colour sequences from data[0..len) in place; returns the new
// length. Exposed for tests.
size_t stripColourSequences(char* data, size_t len);

// Forgets whether "NO_COLOR" asked for plain text, so the next write looks
// the variable up again. For tests that change it; a run never calls it.
void resetConsoleColourDecision();

// Writes raw[0..) in its printable form into out[0..capacity): each control
// byte (0x00 to 0x1F and 0x7F) as a caret and a letter ("^[" for ESC, "^?"
// for 0x7F, "^A" for 0x01, "^@" for 0x00), every other byte, 128 to 255
// included, as it is. Writes as much as fits without splitting a caret
// pair and returns the number of bytes written (no terminating zero).
size_t formatPrintable(std::string_view raw, char* out, size_t capacity);

// A text of any length in its printable form (as formatPrintable), for
// names and paths taken from the board's directories or its journal.
std::string printableText(std::string_view raw);

// One text from a user record in its printable form, held in a buffer of
// its own: no memory is allocated, and a text without control bytes is not
// even copied. The text must outlive the object. A text longer than
// kMaxText bytes is cut to its first kMaxText bytes.
//
//   PrintableText shown(name);
//   consolePrintf("Deleted \"%.*s\"...\n", shown.length(), shown.data());
class PrintableText {
 public:
  static constexpr size_t kMaxText = 128;

  explicit PrintableText(std::string_view raw);
  PrintableText(const PrintableText&) = delete;
  PrintableText& operator=(const PrintableText&) = delete;

  const char* data() const { return text_.data(); }
  // The length as printf's "%.*s" takes it.
  int length() const { return static_cast<int>(text_.size()); }
  std::string_view view() const { return text_; }

 private:
  std::string_view text_;
  char buffer_[2 * kMaxText];
};

}  // namespace winnow
