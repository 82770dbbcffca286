// The read-only open: a regular file is read and never written, anything
// else is refused at once without waiting for it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/env.h"
#include "testing/fault_env.h"
#include "support/board_fixture.h"
#include "tools/report.h"

namespace winnow {
namespace {

using testing::TempDir;

// The buffer has room for 8 bytes and the file holds 3, so a short count at the end of a file is
// success with got at 3, not an error. Reading the file again after the close shows that the
// refused write left no byte behind.
TEST(OpenForReading, ReadsARegularFileAndCannotWriteIt) {
  TempDir dir;
  testing::writeFile(dir.file("f"), "abc");
  FileHandle file = kNoFile;
  ASSERT_EQ(env()->openReadOnly(dir.file("f"), &file), 0);
  char bytes[8];
  size_t got = 0;
  EXPECT_EQ(env()->read(file, bytes, sizeof bytes, &got), 0);
  EXPECT_EQ(std::string(bytes, got), "abc");
  size_t put = 0;
  EXPECT_NE(env()->write(file, "x", 1, &put), 0);
  EXPECT_EQ(env()->close(file), 0);
  EXPECT_EQ(testing::readFile(dir.file("f")), "abc");
}

TEST(OpenForReading, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("d").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);  // no writer: a plain open would wait
  struct Case {
    std::string name;
    int error;
  } const cases[] = {{"d", EISDIR}, {"fifo", EINVAL}, {"absent", ENOENT}};
  for (const Case& c : cases) {
    FileHandle file = kNoFile;
    EXPECT_EQ(env()->openReadOnly(dir.file(c.name), &file), c.error) << c.name;
    // A refused open leaves the handle as it was, so the caller has nothing to close.
    EXPECT_EQ(file, kNoFile) << c.name;
  }
}

TEST(OpenForReading, IsAFaultPointThatStopsTheReport) {
  TempDir dir;
  testing::ScopedChdir enter(dir.path());
  testing::writeFile("Users", testing::usersFileBytes({testing::makeUser("Alice Able")}));
  FaultEnv faults;
  faults.captureConsole(true);
  faults.failOperation("openReadOnly", 1);
  ScopedEnv scoped(&faults);
  const char* argv[] = {"winnow-report", nullptr};
  EXPECT_EQ(report::runReport(1, argv), 2);
  // The first file the report opens is the record of the last pack, as a
  // pack's is, and the report stops there with the pack's line.
  EXPECT_EQ(faults.consoleText(),
            "A pack would be refused, and no figures are shown; winnow says:\n"
            "Error 13 reading \"Winnow.Last\"; nothing was changed\n");
  EXPECT_EQ(faults.pathsOf("openReadOnly"), std::vector<std::string>{"Winnow.Last"});
}

}  // namespace
}  // namespace winnow
