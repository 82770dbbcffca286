// Test support on Windows: the child of a sweep run is the program
// winnow-sweep-child (tests/support/windows/sweep_child_main.cc), since
// Windows has no fork. Its plan goes to a file beside the board: the
// arguments, the environment, the clock and the chosen faults; a `setup`
// step, being code, cannot go with it.
#include <windows.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "run/run_driver.h"
#include "support/sweep_run.h"
#include "support/windows_process.h"
#include "tools/undo.h"

namespace winnow::testing {
namespace {

std::string planPath(const std::string& dir) { return dir + ".plan"; }

void putText(std::ostream& out, const std::string& text) {
  out << ' ' << text.size() << ':' << text;
}

std::string getText(std::istream& in) {
  size_t size = 0;
  char colon = 0;
  if (!(in >> size) || !in.get(colon) || colon != ':') throw std::runtime_error("bad child plan");
  std::string text(size, '\0');
  in.read(text.data(), static_cast<std::streamsize>(size));
  return text;
}

// The programs a child can run, by the name its plan gives them.
using Program = int (*)(int argc, const char* const* argv);
struct NamedProgram {
  const char* name;
  Program program;
};
const NamedProgram kPrograms[] = {{"winnow", nullptr}, {"undo", &undo::runUndo}};

// The processes started and not yet collected, by process id.
std::mutex childrenLock;
std::map<int, intptr_t> children;

}  // namespace

ChildPlan readChildPlan(const std::string& dir) {
  std::ifstream in(planPath(dir), std::ios::binary);
  ChildPlan plan;
  size_t args = 0, entries = 0;
  int powerCut = 0;
  in >> plan.now >> plan.failCall >> plan.crashBeforeCall >> powerCut >> args;
  plan.powerCut = powerCut != 0;
  for (size_t i = 0; i < args; ++i) plan.args.push_back(getText(in));
  in >> entries;
  for (size_t i = 0; i < entries; ++i) plan.environment.push_back(getText(in));
  const std::string program = getText(in);
  plan.crashOperation = getText(in);
  in >> plan.crashNth;
  plan.crashPathContains = getText(in);
  if (!in) throw std::runtime_error("bad child plan " + planPath(dir));
  bool known = false;
  for (const NamedProgram& p : kPrograms) {
    if (program == p.name) {
      plan.program = p.program;
      known = true;
    }
  }
  if (!known) throw std::runtime_error("no program " + program + " for a child");
  return plan;
}

int startChild(const std::string& dir, const ChildPlan& plan) {
  if (plan.setup) throw std::logic_error("a child plan with a setup step needs fork");
  const char* program = nullptr;
  for (const NamedProgram& p : kPrograms) {
    if (plan.program == p.program || (p.program == nullptr && plan.program == &runWinnow))
      program = p.name;
  }
  if (program == nullptr) throw std::logic_error("a child program of its own needs fork");
  {
    std::ofstream out(planPath(dir), std::ios::binary | std::ios::trunc);
    out << plan.now << ' ' << plan.failCall << ' ' << plan.crashBeforeCall << ' '
        << (plan.powerCut ? 1 : 0) << ' ' << plan.args.size();
    for (const std::string& a : plan.args) putText(out, a);
    out << ' ' << plan.environment.size();
    for (const std::string& e : plan.environment) putText(out, e);
    putText(out, program);
    putText(out, plan.crashOperation);
    out << ' ' << plan.crashNth;
    putText(out, plan.crashPathContains);
    if (!out) throw std::runtime_error("cannot write " + planPath(dir));
  }
  // The child's console is captured by its FaultEnv; what the program
  // itself might print goes nowhere.
  const intptr_t process = startWindowsProgram(testProgramDirectory() + "\\winnow-sweep-child.exe",
                                               {dir}, "", currentEnvironment(), 0, 0);
  const int pid = static_cast<int>(::GetProcessId(reinterpret_cast<HANDLE>(process)));
  std::lock_guard<std::mutex> lock(childrenLock);
  children[pid] = process;
  return pid;
}

ChildRun collectChild(int pid, const std::string& dir) {
  intptr_t process = 0;
  {
    std::lock_guard<std::mutex> lock(childrenLock);
    auto it = children.find(pid);
    if (it == children.end()) throw std::logic_error("no such child");
    process = it->second;
    children.erase(it);
  }
  return readChildReport(waitWindowsProgram(process), dir);
}

HeldChild::HeldChild(const std::string& dir, ChildPlan, const std::string&, const std::string&)
    : dir_(dir) {
  throw std::logic_error("a held child needs fork");
}

HeldChild::~HeldChild() = default;
bool HeldChild::reachedHold() { return false; }
ChildRun HeldChild::finish() { return ChildRun(); }

}  // namespace winnow::testing
