// The console writer. Every line Winnow prints goes through consolePrintf
// or consoleLine, which hand the bytes to env()->writeConsole unbuffered.
//
// Colour sequences (ESC "[" parameters "m") are printed when standard
// output is a terminal whose "TERM" is not "dumb", and left out otherwise;
// every other byte, the line-erasing ESC "[K" included, stays as it is.
// "NO_COLOR" present and not empty leaves them out everywhere; otherwise
// "CLICOLOR_FORCE" or "FORCE_COLOR" present and not empty keeps them in a
// pipe or a file too, the bytes exactly as the texts read. A program that
// printed colour to a terminal ends with consoleFinish, which resets the
// terminal's colours ("\33[0m"). The variables are looked up once, at the
// first write of the process.
//
// A line written for the next one to overwrite ("\r" TEXT "\33[K") is
// written so only on a terminal or with colour forced; in a pipe or a file
// otherwise ("NO_COLOR" included) it ends with a line break instead, so a
// log reads one such line a line (consoleOverwritesLines).
//
// A console that cannot be written loses the text and nothing else: no
// call here fails or stops the run.
//
// Texts taken from user records (names, aliases, locations) are printed
// through PrintableText (or printableForm), so that their control bytes
// cannot drive the terminal, and so that their code page 437 bytes show as
// the characters they stand for on a console whose locale is UTF-8. Names
// and paths taken from the board's directories or its journal go through
// printableText: their control bytes in the same harmless form, every other
// byte as it is.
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

// Whether a line may be written for the next one to overwrite ("\r" TEXT
// "\33[K"): standard output is a terminal (whatever its colours), or
// colour is forced into a pipe or a file. False otherwise, where such a
// line ends with a line break instead. Decided with the colours, once.
bool consoleOverwritesLines();

// The end of a program's console: when colour went to a terminal, resets
// the terminal's colours ("\33[0m"); otherwise writes nothing.
void consoleFinish();

// Whether consoleFinish has a reset to write; read by a signal's handler,
// which writes the reset itself before the signal ends the process.
bool consoleNeedsColourReset();

// For a companion program: the first "--help" or "--version" among
// argv[1..argc) is answered on standard output, with `usage` or with
// "NAME VERSION", and true returned; nothing else is to be done then.
bool answerHelpOrVersion(int argc, const char* const* argv, const char* name, const char* usage);

// Removes the colour sequences from data[0..len) in place; returns the new
// length. Exposed for tests.
size_t stripColourSequences(char* data, size_t len);

// Forgets the decisions taken from the environment (colour or not, and
// the character set of user texts), so the next write or text looks the
// variables up again. For tests that change them; a run never calls it.
void resetConsoleColourDecision();

// Whether user texts are shown in UTF-8: the locale's character set, as
// "LC_ALL", "LC_CTYPE" and "LANG" give it, is UTF-8. Decided once, like
// the colours.
bool consoleShowsUtf8();

// Writes raw[0..) in its printable form into out[0..capacity): each control
// byte (0x00 to 0x1F and 0x7F) as a caret and a letter ("^[" for ESC, "^?"
// for 0x7F, "^A" for 0x01, "^@" for 0x00); with `utf8`, each byte from 128
// to 255 as the UTF-8 form of its code page 437 character (two or three
// bytes), otherwise as it is; every other byte as it is. Writes as much as
// fits without splitting a caret pair or a character and returns the
// number of bytes written (no terminating zero).
size_t formatPrintable(std::string_view raw, char* out, size_t capacity, bool utf8 = false);

// The most bytes formatPrintable writes for one byte of a text.
constexpr size_t kMaxShownBytesPerByte = 3;

// raw in its printable form for this console (consoleShowsUtf8), whatever
// its length: for texts from user records.
std::string printableForm(std::string_view raw);

// A text of any length with its control bytes in the harmless form, for
// names and paths taken from the board's directories or its journal: each
// C0 control as formatPrintable writes it ("^[" for ESC), each C1 control
// (0x80 to 0x9F), as a byte of its own or in its UTF-8 form (C2 80 to
// C2 9F), as "M-^" and the letter of the C0 control 0x80 below it ("M-^["
// for 0x9B, which a terminal may take for the start of a control
// sequence), in every locale; every other byte as it is, so that a name in
// UTF-8 reads as itself.
std::string printableText(std::string_view raw);

// One text from a user record in its printable form for this console, held
// in a buffer of its own: no memory is allocated, and a text without
// control bytes and bytes from 128 to 255 is not even copied. The text
// must outlive the object. A text longer than kMaxText bytes is cut to its
// first kMaxText bytes.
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
  char buffer_[kMaxShownBytesPerByte * kMaxText];
};

}  // namespace winnow
