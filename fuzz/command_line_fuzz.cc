// libFuzzer target: arbitrary argument vectors for parseCommandLine.
//
// The input is cut at zero bytes into the arguments after the program's
// name. The parser's settings and result are compared with a model written
// here from the rules of the command line: a switch starts with "-" or "/";
// every row of the option table whose name starts what follows it (ASCII
// case folded) applies, in table order; a number is white space, a sign and
// digits wrapping modulo 2^32; "?" and the help aliases "-h" and "/h", in
// any case, print the usage text and stop the walk; a word that begins with
// two dashes is a long option and stops the walk too: "--version" (any case)
// silently, any other with the usage text. Besides any crash or sanitizer
// report, the target stops on a difference, on usage text printed without
// the usage result or the other way round, and on any other output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/env.h"
#include "testing/env_wrapper.h"
#include "run/options.h"
#include "run/run_state.h"

namespace {

using namespace winnow;

// Keeps what is printed instead of writing it.
class CapturingEnv : public EnvWrapper {
 public:
  void writeConsole(const char* data, size_t len) override { text.append(data, len); }
  std::string text;
};

void expect(bool condition) {
  if (!condition) std::abort();
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int32_t modelNumber(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  uint64_t value = 0;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  while (*p >= '0' && *p <= '9')
    value = (value * 10 + static_cast<uint64_t>(*p++ - '0')) & 0xFFFFFFFFu;
  if (negative) value = (0x100000000ull - value) & 0xFFFFFFFFu;
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

// The model: the settings, and what stops the walk (kParseContinue when
// nothing does).
int model(const std::vector<std::string>& args, RunOptions* o) {
  for (const std::string& a : args) {
    std::string folded = a;
    for (char& c : folded) c = lower(c);
    if (folded.rfind("--", 0) == 0)
      return folded == "--version" ? kParseVersionAsked : kParseUsageShown;
    if (folded == "-h" || folded == "/h") return kParseUsageShown;
    if (a.empty() || (a[0] != '-' && a[0] != '/')) continue;
    const char first = a.size() > 1 ? lower(a[1]) : '\0';
    const char* number = a.c_str() + 2;
    switch (first) {
      case 'd':
        o->maxInactiveDays = modelNumber(number);
        break;
      case 'e':
        o->exemptLevel = modelNumber(number);
        break;
      case 'm':
        o->maxInactiveMonths = modelNumber(number);
        break;
      case 'q':
        o->quiet = 1;
        break;
      case 'k':
        o->killBackups = 1;
        break;
      case 'r':
        o->renumberIds = 1;
        break;
      case '?':
        return kParseUsageShown;
      default:
        break;
    }
  }
  return kParseContinue;
}

bool sameOptions(const RunOptions& a, const RunOptions& b) {
  return a.maxInactiveDays == b.maxInactiveDays && a.maxInactiveMonths == b.maxInactiveMonths &&
         a.exemptLevel == b.exemptLevel && a.quiet == b.quiet && a.killBackups == b.killBackups &&
         a.renumberIds == b.renumberIds && a.updateLastRead == b.updateLastRead;
}

const std::string& usageText() {
  static const std::string text = [] {
    CapturingEnv capture;
    ScopedEnv scoped(&capture);
    showUsage();
    return capture.text;
  }();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(current);

  std::vector<const char*> argv = {"winnow"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);

  const std::string& usage = usageText();
  CapturingEnv capture;
  RunOptions parsed;
  int result;
  {
    ScopedEnv scoped(&capture);
    result = parseCommandLine(static_cast<int>(args.size() + 1), argv.data(), parsed);
  }
  RunOptions expected;
  const int stop = model(args, &expected);
  const bool usageExpected = stop == kParseUsageShown;

  expect(result == stop);
  expect(capture.text == (usageExpected ? usage : std::string()));
  expect(sameOptions(parsed, expected));
  return 0;
}
