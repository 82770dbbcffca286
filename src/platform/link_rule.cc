// The owner rule for symbolic links: the looks an Env takes at a name and
// what it leads to, and the verdict and checks made from them.
#include "platform/link_rule.h"

#include <functional>
#include <utility>

namespace winnow {

namespace {

// The looks the rule takes at a name: by path, or through a directory.
struct NameLooks {
  std::function<int(bool followLinks, FileState* state)> state;
  std::function<int(std::string* resolved, FileIdentity* id)> resolve;
  // Whether a target asked for is resolved for a name that is no link
  // too, or only for a followed link.
  bool resolveEveryName = true;
};

int judgeByOwner(Env& e, const NameLooks& looks, FileHandle opened, Env::LinkVerdict* verdict,
                 std::string* target) {
  using Verdict = Env::LinkVerdict;
  FileState link;
  if (const int error = looks.state(/*followLinks=*/false, &link)) return error;
  // The file the caller holds open is what the verdict is about; without
  // one, what the name leads to now.
  FileState leads;
  if (const int error = opened != kNoFile ? e.fileState(opened, &leads)
                                          : looks.state(/*followLinks=*/true, &leads)) {
    return error;
  }
  Verdict found = Verdict::kNotALink;
  if (link.link) {
    found = link.owner == kRootOwner || link.owner == leads.owner ? Verdict::kFollowed
                                                                  : Verdict::kRefused;
  }
  // What the name leads to now must be what was judged: the opened file, or
  // the object looked at, through the same link. A name changed between
  // the looks could otherwise pass one object's owner off as another's.
  FileState now;
  if (const int error = looks.state(/*followLinks=*/true, &now)) return error;
  if (!(now.identity == leads.identity)) return kStaleError;
  if (target != nullptr &&
      (found == Verdict::kFollowed || (found == Verdict::kNotALink && looks.resolveEveryName))) {
    std::string resolved;
    FileIdentity named;
    if (const int error = looks.resolve(&resolved, &named)) return error;
    if (!(named == leads.identity)) return kStaleError;
    *target = std::move(resolved);
  }
  // And the name itself must still be the link (or the file) whose owner
  // was judged: a link swapped for another of a different owner between
  // the first look and now would have been judged by the wrong owner.
  FileState again;
  if (const int error = looks.state(/*followLinks=*/false, &again)) return error;
  if (!(again.identity == link.identity) || again.kind != link.kind || again.link != link.link ||
      again.owner != link.owner) {
    return kStaleError;
  }
  *verdict = found;
  return 0;
}

}  // namespace

int judgeLinkByOwner(Env& e, const std::string& path, FileHandle opened, Env::LinkVerdict* verdict,
                     std::string* target) {
  const NameLooks looks{
      [&](bool follow, FileState* state) { return e.pathState(path, follow, state); },
      [&](std::string* resolved, FileIdentity* id) { return e.resolvePath(path, resolved, id); }};
  return judgeByOwner(e, looks, opened, verdict, target);
}

int judgeLinkByOwnerAt(Env& e, FileHandle dir, const std::string& name, FileHandle opened,
                       Env::LinkVerdict* verdict, std::string* target) {
  const NameLooks looks{
      [&](bool follow, FileState* state) { return e.pathStateAt(dir, name, follow, state); },
      [&](std::string* resolved, FileIdentity* id) {
        return e.resolvePathAt(dir, name, resolved, id);
      },
      /*resolveEveryName=*/false};
  return judgeByOwner(e, looks, opened, verdict, target);
}

// Every Env judges a link by the one rule, through its own looks; the rule
// is defined here, beside it, so that the Env itself needs none of it.
int Env::judgeLink(const std::string& path, FileHandle opened, LinkVerdict* verdict,
                   std::string* target) {
  return judgeLinkByOwner(*this, path, opened, verdict, target);
}

int Env::judgeLinkAt(FileHandle dir, const std::string& name, FileHandle opened,
                     LinkVerdict* verdict, std::string* target) {
  return judgeLinkByOwnerAt(*this, dir, name, opened, verdict, target);
}

}  // namespace winnow
