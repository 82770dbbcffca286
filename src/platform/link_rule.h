// The owner rule for symbolic links, written once for every system.
//
// Whoever may write a directory of the board may plant a symbolic link in
// it, while a run often has root's rights. A link met inside the board is
// followed only when it belongs to root (kRootOwner) or to the owner of
// what it leads to. The rule is policy, not a system call: it is decided
// here, from what an Env reports about a name (pathState without and with
// following links), about an open file (fileState) and about the path a
// name resolves to (resolvePath), so that every system judges a link the
// same way. Env::judgeLink is this function applied to the Env's own calls.
#pragma once

#include <string>

#include "platform/env.h"

namespace winnow {

// Judges the name `path` itself as Env::judgeLink describes, through the
// calls of `e`. In order: the name itself is looked at without following
// it; then what it leads to, through `opened` when given, else by the
// name; the verdict is taken from the owners; the name must still lead to
// that same object (kStaleError otherwise); for a verdict that is not
// kRefused and a `target` asked for, the resolved path must name that
// object too (kStaleError otherwise) and is handed out; last, the name
// itself must still be what the first look saw (the same object, kind and
// owner; kStaleError otherwise). The first call of `e` that fails gives
// its error, and *verdict is set only when the judgement is complete.
int judgeLinkByOwner(Env& e, const std::string& path, FileHandle opened, Env::LinkVerdict* verdict,
                     std::string* target);

// The same for the name `name` in the open directory `dir`, every look at
// the name taken through the handle (pathStateAt, resolvePathAt): the
// verdict is about the directory the caller works in, whatever its own
// name leads to meanwhile. *target is given only for kFollowed: a name
// that is no link is the caller's own name in that directory. Env::judgeLinkAt
// is this function.
int judgeLinkByOwnerAt(Env& e, FileHandle dir, const std::string& name, FileHandle opened,
                       Env::LinkVerdict* verdict, std::string* target);

}  // namespace winnow
