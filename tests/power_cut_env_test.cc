// PowerCutEnv: after cutPower() the board holds what a disk would hold
// after a power cut: flushed bytes and flushed directory entries only.
#include "support/power_cut_env.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/board_fixture.h"
#include "support/sweep_run.h"

namespace winnow::testing {
namespace {

// Runs short scripts of file operations through a PowerCutEnv on a small two-file board, cuts the
// power, and compares what is left on disk with the files each script's flushes should have
// preserved. The test lays out a fresh board for each table row and makes it the working
// directory, so the relative names in the steps resolve there. A failed ASSERT in a helper or a
// step returns from that function alone, so the cut and the comparison still run.
void put(Env& e, FileHandle f, const std::string& bytes) {
  size_t n = 0;
  ASSERT_EQ(e.write(f, bytes.data(), bytes.size(), &n), 0);
}

// A new file written, flushed and closed; its directory is left as it is.
void createFlushed(Env& e, const std::string& path, const std::string& bytes) {
  FileHandle f;
  ASSERT_EQ(e.createNew(path, &f), 0);
  put(e, f, bytes);
  // This makes the bytes durable but not the name: a caller that wants the file to outlast the cut
  // must also flush its directory.
  ASSERT_EQ(e.flush(f), 0);
  e.close(f);
}

struct Case {
  const char* what;
  std::function<void(Env&)> steps;
  BoardFiles after;  // what the board holds after the cut
};

TEST(PowerCutEnv, OnlyWhatWasFlushedSurvives) {
  const BoardFiles before = {{"Users", "old"}, {"Message_Bases/A.LMR", "aaaa"}};
  const Case cases[] = {
      {"unflushed bytes of an existing file are lost",
       [](Env& e) {
         FileHandle f;
         ASSERT_EQ(e.openExisting("Users", false, &f), 0);
         // "NEW" is as long as "old", so overwriting in place leaves exactly "NEW" without any
         // truncation.
         put(e, f, "NEW");
         e.close(f);
       },
       before},
      {"flushed bytes of an existing file stay",
       [](Env& e) {
         FileHandle f;
         ASSERT_EQ(e.openExisting("Users", false, &f), 0);
         put(e, f, "NEW");
         ASSERT_EQ(e.flush(f), 0);
         e.close(f);
       },
       {{"Users", "NEW"}, {"Message_Bases/A.LMR", "aaaa"}}},
      {"a held file renamed and one deleted through their holds come back",
       [](Env& e) {
         createFlushed(e, "Users.New", "packed");
         // Makes the name "Users.New" durable before the holds are used, so the cut has to undo
         // just the delete and the rename, and both files reappear under their first names.
         ASSERT_EQ(e.flushDirectory("."), 0);
         FileHandle users = kNoFile;
         FileHandle fresh = kNoFile;
         ASSERT_EQ(e.openForRename("Users", &users), 0);
         ASSERT_EQ(e.openForRename("Users.New", &fresh), 0);
         ASSERT_EQ(e.deleteHeld(users, "Users"), 0);
         ASSERT_EQ(e.renameHeld(fresh, "Users.New", "Users", false), 0);
         // The hold of the renamed file is still open at the cut.
       },
       {{"Users", "old"}, {"Users.New", "packed"}, {"Message_Bases/A.LMR", "aaaa"}}},
      {"a flushed file without its directory flushed is gone",
       [](Env& e) { createFlushed(e, "Users.New", "packed"); }, before},
      {"a file and its directory flushed stays",
       [](Env& e) {
         createFlushed(e, "Users.New", "packed");
         ASSERT_EQ(e.flushDirectory("."), 0);
       },
       {{"Users", "old"}, {"Users.New", "packed"}, {"Message_Bases/A.LMR", "aaaa"}}},
      {"a replacement renamed over its file, directory not flushed",
       [](Env& e) {
         createFlushed(e, "Message_Bases\\A.LMR.new", "bb");
         ASSERT_EQ(e.renameReplace("Message_Bases\\A.LMR.new", "Message_Bases\\A.LMR"), 0);
         ASSERT_EQ(e.flushDirectory("."), 0);  // another directory
       },
       before},
      {"a replacement renamed and its directory flushed",
       [](Env& e) {
         createFlushed(e, "Message_Bases\\A.LMR.new", "bb");
         ASSERT_EQ(e.renameReplace("Message_Bases\\A.LMR.new", "Message_Bases\\A.LMR"), 0);
         ASSERT_EQ(e.flushDirectory("Message_Bases\\"), 0);
       },
       {{"Users", "old"}, {"Message_Bases/A.LMR", "bb"}}},
      {"deletes and renames undone newest first",
       [](Env& e) {
         // "Users" is renamed away, its name is reused, and the renamed file is deleted. Undoing
         // must bring "Users.Old" back first, then drop the new "Users", and rename last, or the
         // name would still be taken.
         ASSERT_EQ(e.renameNoReplace("Users", "Users.Old"), 0);
         FileHandle f;
         ASSERT_EQ(e.createOrReplace("Users", &f), 0);
         put(e, f, "other");
         e.close(f);
         ASSERT_EQ(e.deleteFile("Users.Old"), 0);
       },
       before},
      {"a file replaced by createOrReplace comes back",
       [](Env& e) {
         FileHandle f;
         ASSERT_EQ(e.createOrReplace("Users", &f), 0);
         put(e, f, "cut");
         ASSERT_EQ(e.flush(f), 0);
         e.close(f);
       },
       before},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    writeBoard(dir.path(), before);
    // Declared after the TempDir, so it is destroyed first and the process has left the directory
    // before that object goes.
    ScopedChdir in(dir.path());
    PowerCutEnv e;
    c.steps(e);
    e.cutPower();
    EXPECT_EQ(boardDifference(c.after, readBoard(dir.path())), "");
    EXPECT_EQ(readBoard(dir.path()).size(), c.after.size());
  }
}

}  // namespace
}  // namespace winnow::testing
