// Tests of the owner rule for symbolic links (platform/link_rule.h), judged
// from looks that a scripted Env answers: the verdict from the owners, the
// checks that the name still leads to what was judged, the resolved path,
// the order of the looks and the errors they give. The same on every
// system, since no operating system is asked.
#include "platform/link_rule.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "testing/env_wrapper.h"
#include "testing/fault_env.h"

namespace winnow {
namespace {

using Verdict = Env::LinkVerdict;

constexpr uint32_t kSysop = 1000;
constexpr uint32_t kStranger = 1001;

FileState object(uint64_t inode, uint32_t owner, bool link = false) {
  FileState s;
  s.identity = FileIdentity{1, inode};
  s.owner = owner;
  s.link = link;
  s.regular = !link;
  s.kind = link ? 2 : 1;
  return s;
}

// Answers the looks of the rule from a script: the looks at the name
// itself (pathState without following) and at what it leads to (pathState
// following, fileState) each give their answers in turn, the last one
// again once they run out; resolvePath gives `resolved`. Every look is
// logged, and one of them can be made to fail.
class ScriptedEnv : public EnvWrapper {
 public:
  std::vector<FileState> names;
  std::vector<FileState> leads;
  FileState opened;
  std::string resolved = "/board/Message_Bases/A.LMR";
  FileIdentity resolvedId{1, 7};
  std::string failing;  // the look that fails: "lstat", "stat", "fstat", "resolve"
  int failingError = EIO;
  std::vector<std::string> looks;

  // Judged as every Env judges, from this Env's own looks (a wrapper
  // would hand the judgement on to the Env it wraps).
  int judgeLink(const std::string& path, FileHandle opened, LinkVerdict* verdict,
                std::string* target) override {
    return Env::judgeLink(path, opened, verdict, target);
  }
  int pathState(const std::string& path, bool followLinks, FileState* state) override {
    (void)path;
    std::vector<FileState>& answers = followLinks ? leads : names;
    size_t& next = followLinks ? nextLeads_ : nextName_;
    if (const int error = look(followLinks ? "stat" : "lstat")) return error;
    *state = answers.at(next < answers.size() ? next++ : answers.size() - 1);
    return 0;
  }
  int fileState(FileHandle file, FileState* state) override {
    (void)file;
    if (const int error = look("fstat")) return error;
    *state = opened;
    return 0;
  }
  int resolvePath(const std::string& path, std::string* out, FileIdentity* id) override {
    (void)path;
    if (const int error = look("resolve")) return error;
    *out = resolved;
    *id = resolvedId;
    return 0;
  }

 private:
  int look(const char* what) {
    looks.emplace_back(what);
    return failing == what ? failingError : 0;
  }
  size_t nextName_ = 0;
  size_t nextLeads_ = 0;
};

// A link of `linkOwner` that leads to inode 7 of `fileOwner`.
void scriptLink(ScriptedEnv* e, uint32_t linkOwner, uint32_t fileOwner) {
  e->names = {object(3, linkOwner, /*link=*/true)};
  e->leads = {object(7, fileOwner)};
}

int judge(Env& e, FileHandle opened, Verdict* verdict, std::string* target) {
  return judgeLinkByOwner(e, "Message_Bases\\A.LMR", opened, verdict, target);
}

TEST(LinkRule, ANameThatIsNoLinkIsNotALinkAndResolvesToItself) {
  ScriptedEnv e;
  e.names = {object(7, kStranger)};
  e.leads = {object(7, kStranger)};
  Verdict verdict = Verdict::kRefused;
  std::string target;
  ASSERT_EQ(judge(e, kNoFile, &verdict, &target), 0);
  EXPECT_EQ(verdict, Verdict::kNotALink);
  EXPECT_EQ(target, e.resolved);
  EXPECT_EQ(e.looks, (std::vector<std::string>{"lstat", "stat", "stat", "resolve", "lstat"}));
}

TEST(LinkRule, ALinkOfRootOrOfTheOwnerOfWhatItLeadsToIsFollowed) {
  for (const auto& [linkOwner, fileOwner] :
       {std::pair{kRootOwner, kStranger}, std::pair{kSysop, kSysop},
        std::pair{kStranger, kStranger}, std::pair{kRootOwner, kRootOwner}}) {
    ScriptedEnv e;
    scriptLink(&e, linkOwner, fileOwner);
    Verdict verdict = Verdict::kRefused;
    std::string target;
    ASSERT_EQ(judge(e, kNoFile, &verdict, &target), 0) << linkOwner << " " << fileOwner;
    EXPECT_EQ(verdict, Verdict::kFollowed) << linkOwner << " " << fileOwner;
    EXPECT_EQ(target, e.resolved);
  }
}

TEST(LinkRule, AnyOtherLinkIsRefusedAndItsTargetNeitherResolvedNorGiven) {
  for (const auto& [linkOwner, fileOwner] :
       {std::pair{kStranger, kSysop}, std::pair{kStranger, kRootOwner},
        std::pair{kSysop, kRootOwner}}) {
    ScriptedEnv e;
    scriptLink(&e, linkOwner, fileOwner);
    Verdict verdict = Verdict::kNotALink;
    std::string target = "untouched";
    ASSERT_EQ(judge(e, kNoFile, &verdict, &target), 0);
    EXPECT_EQ(verdict, Verdict::kRefused) << linkOwner << " " << fileOwner;
    EXPECT_EQ(target, "untouched");
    EXPECT_EQ(e.looks, (std::vector<std::string>{"lstat", "stat", "stat", "lstat"}));
  }
}

TEST(LinkRule, WithoutATargetNothingIsResolved) {
  ScriptedEnv e;
  scriptLink(&e, kSysop, kSysop);
  Verdict verdict = Verdict::kRefused;
  ASSERT_EQ(judge(e, kNoFile, &verdict, nullptr), 0);
  EXPECT_EQ(verdict, Verdict::kFollowed);
  EXPECT_EQ(e.looks, (std::vector<std::string>{"lstat", "stat", "stat", "lstat"}));
}

// With a handle, the owner that counts is that of the file opened, and the
// name must still lead to that very file.
TEST(LinkRule, AnOpenedFileIsWhatTheVerdictIsAbout) {
  ScriptedEnv e;
  scriptLink(&e, kSysop, kStranger);  // what the name leads to by the time it is judged
  e.opened = object(7, kSysop);
  Verdict verdict = Verdict::kRefused;
  std::string target;
  ASSERT_EQ(judge(e, /*opened=*/5, &verdict, &target), 0);
  EXPECT_EQ(verdict, Verdict::kFollowed);
  EXPECT_EQ(e.looks, (std::vector<std::string>{"lstat", "fstat", "stat", "resolve", "lstat"}));

  ScriptedEnv other;
  scriptLink(&other, kSysop, kSysop);
  other.opened = object(8, kSysop);  // opened through the name before it changed
  verdict = Verdict::kNotALink;
  EXPECT_EQ(judge(other, /*opened=*/5, &verdict, nullptr), kStaleError);
  EXPECT_EQ(verdict, Verdict::kNotALink);  // set only by a complete judgement
}

TEST(LinkRule, ANameChangedBetweenTheLooksIsStale) {
  // What it leads to changes after the owners were compared.
  ScriptedEnv moved;
  moved.names = {object(3, kSysop, true)};
  moved.leads = {object(7, kSysop), object(9, kStranger)};
  Verdict verdict = Verdict::kNotALink;
  EXPECT_EQ(judge(moved, kNoFile, &verdict, nullptr), kStaleError);

  // The resolved path names another file than the one judged.
  ScriptedEnv resolvedElsewhere;
  scriptLink(&resolvedElsewhere, kSysop, kSysop);
  resolvedElsewhere.resolvedId = FileIdentity{1, 9};
  std::string target = "untouched";
  EXPECT_EQ(judge(resolvedElsewhere, kNoFile, &verdict, &target), kStaleError);
  EXPECT_EQ(target, "untouched");

  // The link itself is swapped for another: a new object, another owner,
  // another kind of object under the same identity.
  FileState swappedObject = object(4, kSysop, true);
  FileState swappedOwner = object(3, kStranger, true);
  FileState swappedKind = object(3, kSysop, true);
  swappedKind.kind = 5;
  FileState noLongerALink = object(3, kSysop, true);
  noLongerALink.link = false;
  for (const FileState& later : {swappedObject, swappedOwner, swappedKind, noLongerALink}) {
    ScriptedEnv swapped;
    swapped.names = {object(3, kSysop, true), later};
    swapped.leads = {object(7, kSysop)};
    verdict = Verdict::kNotALink;
    target = "untouched";
    EXPECT_EQ(judge(swapped, kNoFile, &verdict, &target), kStaleError);
    EXPECT_EQ(verdict, Verdict::kNotALink);
    // The target was handed out before the last look, as the rule says.
    EXPECT_EQ(target, swapped.resolved);
  }
}

TEST(LinkRule, AFailedLookEndsTheJudgementWithItsError) {
  for (const char* failing : {"lstat", "stat", "resolve"}) {
    ScriptedEnv e;
    scriptLink(&e, kSysop, kSysop);
    e.failing = failing;
    e.failingError = ENOENT;
    Verdict verdict = Verdict::kRefused;
    std::string target = "untouched";
    EXPECT_EQ(judge(e, kNoFile, &verdict, &target), ENOENT) << failing;
    EXPECT_EQ(verdict, Verdict::kRefused) << failing;
    EXPECT_EQ(target, "untouched") << failing;
    EXPECT_EQ(e.looks.back(), failing);
  }
  ScriptedEnv e;
  scriptLink(&e, kSysop, kSysop);
  e.opened = object(7, kSysop);
  e.failing = "fstat";
  e.failingError = EBADF;
  Verdict verdict = Verdict::kRefused;
  EXPECT_EQ(judge(e, /*opened=*/5, &verdict, nullptr), EBADF);
  EXPECT_EQ(e.looks, (std::vector<std::string>{"lstat", "fstat"}));
}

// Env::judgeLink is the rule applied to the Env's own looks; through a
// wrapper the judgement goes to the wrapped Env whole, so a FaultEnv counts
// one call, and the looks are the wrapped Env's.
TEST(LinkRule, EnvJudgeLinkIsTheRuleAndOneCallThroughAWrapper) {
  ScriptedEnv scripted;
  scriptLink(&scripted, kStranger, kSysop);
  FaultEnv fault(&scripted);
  Verdict verdict = Verdict::kNotALink;
  ASSERT_EQ(fault.judgeLink("Message_Bases\\", kNoFile, &verdict, nullptr), 0);
  EXPECT_EQ(verdict, Verdict::kRefused);
  ASSERT_EQ(fault.callCount(), 1u);
  EXPECT_EQ(fault.calls()[0].operation, "judgeLink");
  EXPECT_EQ(fault.calls()[0].path, "Message_Bases\\");
  EXPECT_EQ(scripted.looks, (std::vector<std::string>{"lstat", "stat", "stat", "lstat"}));
}

}  // namespace
}  // namespace winnow
