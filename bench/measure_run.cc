// measure_run: runs one program and reports its wall-clock time and peak
// resident memory, for bench/run-bench.
//
//   measure_run CONSOLE_FILE PROGRAM [ARGUMENT...]
//
// PROGRAM runs with its standard output and standard error going to
// CONSOLE_FILE and its standard input from /dev/null. When it ends, one
// line goes to standard output:
//
//   seconds=S peak_kib=K exit=E
//
// S is the time from just before the program was started to just after it
// ended, K its peak resident set in KiB as the kernel counted it, E its exit
// code (128 + the signal number when a signal ended it). This launcher is
// small and started afresh, so the program's peak is its own: a child of a
// large process (a script interpreter) would start its count from the size
// of that process.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

double secondsNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// In the child: the console file as standard output and error, then the
// program. Only async-signal-safe calls between fork and exec.
[[noreturn]] void startProgram(int console, char** argv) {
  const int input = ::open("/dev/null", O_RDONLY);
  if (input < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(console, STDOUT_FILENO) < 0 ||
      ::dup2(console, STDERR_FILENO) < 0) {
    _exit(126);
  }
  ::execvp(argv[0], argv);
  _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: measure_run CONSOLE_FILE PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  const int console = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (console < 0) {
    std::fprintf(stderr, "measure_run: cannot open %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  const double start = secondsNow();
  const pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "measure_run: cannot start a process: %s\n", std::strerror(errno));
    return 2;
  }
  if (child == 0) startProgram(console, argv + 2);

  int status = 0;
  rusage usage;
  pid_t ended;
  while ((ended = ::wait4(child, &status, 0, &usage)) < 0 && errno == EINTR) {
  }
  const double seconds = secondsNow() - start;
  if (ended < 0) {
    std::fprintf(stderr, "measure_run: cannot wait: %s\n", std::strerror(errno));
    return 2;
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("seconds=%.6f peak_kib=%ld exit=%d\n", seconds, usage.ru_maxrss, code);
  return 0;
}
