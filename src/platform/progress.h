// A progress line for long work, on standard error.
//
// The line shows how far the work has got ("512,000 of 1,000,000 users
// read, packing") and is refreshed a few times a second, then erased. It
// is shown only where it helps and harms nothing: standard error must be a
// terminal whose "TERM" is not "dumb", and when standard output carries a
// line per item of the work, standard output must not be that terminal. So
// a pipe or a file never receives it, and standard output is never
// touched: on a terminal that both share, the line is drawn after the
// cursor, the cursor is put back where it was, and the line is erased
// before every console write.
//
// One line at a time: a ProgressLine that is shown is the process's
// current one, which the layers below reach through the progress*
// functions without knowing whether a line is shown at all. Counting is
// cheap: a comparison per call; the clock is read only every
// kProgressLookEvery units.
#pragma once

#include <cstdint>
#include <string>

namespace winnow {

constexpr uint64_t kProgressLookEvery = 1024;

class ProgressLine {
 public:
  // `unit` names what is counted ("users read") and must outlive the
  // object. `detailOnConsole`: standard output carries a line per item.
  ProgressLine(const char* unit, bool detailOnConsole);
  ~ProgressLine();  // erases the line
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool shown() const { return shown_; }
  // Whether standard output is the same terminal.
  bool sharesTerminal() const { return sharesTerminal_; }
  void setTotal(uint64_t total) { total_ = total; }
  // A new phase ("packing"): drawn at once. The text must outlive its use.
  void setPhase(const char* phase);
  void count(uint64_t done) {
    done_ = done;
    if (done_ >= nextLook_) look();
  }
  // Takes the line off the terminal until the next refresh.
  void hide();
  // Takes the line off for good: nothing is drawn any more.
  void end();

  // The line shown now, or nullptr.
  static ProgressLine* current();

  // The text of the line as it would be drawn, for tests.
  std::string text() const;

 private:
  void look();
  void draw();

  const char* unit_;
  const char* phase_ = nullptr;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  uint64_t nextLook_ = 0;
  int64_t drawnAt_ = 0;
  bool shown_ = false;
  bool ended_ = false;
  bool sharesTerminal_ = false;
  int width_ = 0;
};

// The current line's calls, doing nothing when no line is shown.
inline void progressCount(uint64_t done) {
  if (ProgressLine* p = ProgressLine::current()) p->count(done);
}
void progressTotal(uint64_t total);
void progressPhase(const char* phase);
// Ends the current line (before a report, say).
void progressErase();
// Called by the console before it writes: a line on the same terminal
// makes way.
void progressBeforeConsoleWrite();
// Whether a line is on the terminal now, noting that it is not from now
// on: for a signal's handler, which erases it ("\33[K" on standard error)
// before it speaks. The line is drawn again at its next refresh.
bool progressLineTakenOff();

}  // namespace winnow
