// The progress line on standard error.
#include "platform/progress.h"

#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/env.h"

namespace winnow {
namespace {

constexpr int64_t kRefreshMilliseconds = 250;
// Room left on a shared terminal for the console text before the cursor
// ("Working...").
constexpr int kSharedColumns = 16;
constexpr int kDefaultWidth = 80;
constexpr char kErase[] = "\33[K";

// Set by the constructor of a line that will be shown and cleared by end(). A ProgressLine made in
// between finds it taken and stays unshown, so its calls only keep counts.
ProgressLine* currentLine = nullptr;
volatile std::sig_atomic_t lineVisible = 0;

// 1234567 as "1,234,567".
std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  // Works from the right so that positions still to come don't shift: 1234567 gets a comma at 4,
  // then at 1, and stops there.
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

}  // namespace

ProgressLine::ProgressLine(const char* unit, bool detailOnConsole) : unit_(unit) {
  Env* e = env();
  if (currentLine != nullptr || !e->errorConsoleIsTerminal()) return;
  const char* term = findExactEnvironmentVariable("TERM");
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return;
  sharesTerminal_ = e->consoleIsErrorConsole();
  if (detailOnConsole && sharesTerminal_) return;
  shown_ = true;
  width_ = e->errorConsoleWidth();
  if (width_ <= 0) width_ = kDefaultWidth;
  currentLine = this;
}

ProgressLine::~ProgressLine() { end(); }

ProgressLine* ProgressLine::current() { return currentLine; }

std::string ProgressLine::text() const {
  std::string text;
  if (done_ != 0 || total_ != 0) {
    text = grouped(done_);
    if (total_ != 0) text += " of " + grouped(total_);
    text += " ";
    text += unit_;
  }
  if (phase_ != nullptr) {
    if (!text.empty()) text += ", ";
    text += phase_;
  }
  return text;
}

void ProgressLine::setPhase(const char* phase) {
  phase_ = phase;
  if (shown_) draw();
}

void ProgressLine::look() {
  // Moved on even when nothing is shown, so that count() stays a bare comparison: after a look at
  // 1500 the next comes at 2524.
  nextLook_ = done_ + kProgressLookEvery;
  if (!shown_) return;
  if (env()->steadyMilliseconds() - drawnAt_ >= kRefreshMilliseconds) draw();
}

void ProgressLine::draw() {
  if (ended_) return;
  std::string text = this->text();
  // The last column stays free so that the cursor never wraps to a new line; 80 shared columns
  // leave 80 - 1 - 16 = 63.
  const int room = width_ - 1 - (sharesTerminal_ ? kSharedColumns : 0);
  if (room <= 0) return;
  if (text.size() > static_cast<size_t>(room)) text.resize(static_cast<size_t>(room));
  std::string bytes = kErase;
  // Empty text must skip the move back, because terminals take a count of 0 as 1.
  if (!text.empty()) {
    bytes += text;
    // Back to where the line began, so that the console's own text goes
    // on from there.
    char back[24];
    std::snprintf(back, sizeof back, "\33[%zuD", text.size());
    bytes += back;
  }
  // Set before the write: a signal arriving between the two then causes a needless erase, not a
  // leftover line. hide() clears it after its write for the same reason.
  lineVisible = text.empty() ? 0 : 1;
  env()->writeErrorConsole(bytes.data(), bytes.size());
  drawnAt_ = env()->steadyMilliseconds();
}

void ProgressLine::hide() {
  if (lineVisible == 0 || currentLine != this) return;
  env()->writeErrorConsole(kErase, sizeof kErase - 1);
  lineVisible = 0;
  drawnAt_ = 0;  // drawn again at the next look
}

void ProgressLine::end() {
  if (!shown_ || ended_) return;
  // Must come before currentLine is cleared, since hide() does nothing for a line that is not
  // current.
  hide();
  ended_ = true;
  if (currentLine == this) currentLine = nullptr;
}

void progressTotal(uint64_t total) {
  if (ProgressLine* p = ProgressLine::current()) p->setTotal(total);
}

void progressPhase(const char* phase) {
  if (ProgressLine* p = ProgressLine::current()) p->setPhase(phase);
}

void progressErase() {
  if (ProgressLine* p = ProgressLine::current()) p->end();
}

void progressBeforeConsoleWrite() {
  ProgressLine* p = ProgressLine::current();
  if (p != nullptr && p->sharesTerminal() && lineVisible != 0) p->hide();
}

bool progressLineTakenOff() {
  // Touches only the sig_atomic_t flag, as a signal handler requires. drawnAt_ keeps its value, so
  // the redraw waits out the rest of the 250 ms.
  if (lineVisible == 0) return false;
  lineVisible = 0;
  return true;
}

}  // namespace winnow
