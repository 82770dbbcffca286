// Every name of the board directory that a run makes or reads, in one
// place: the board's pair, the new pair a pack writes beside it, the
// back-up pair the old one becomes, the journal and its temporary form,
// the record of the last pack and the undo's form of it, and the back-up
// forms of the last-read files and of the tag directory.
//
// The names are relative to the board directory, the current directory of
// the run. The names the lower layers look after stay with them: the
// offline-tag directory (pack/offline_tags.h) and the message-base
// directories, last-read files and their replacements (msgbase/last_read.h);
// the back-up forms of these are defined here and handed down by the
// caller. The console texts keep the names written out inside them.
#pragma once

namespace winnow {

// The board directory itself, for the run lock and the directory flushes.
inline constexpr char kBoardDirectory[] = ".";

// The user file, and the new and back-up forms of it.
inline constexpr char kUsersName[] = "Users";
inline constexpr char kNewUsersName[] = "Users.New";
inline constexpr char kOldUsersName[] = "Users.Old";

// The name index, and the new and back-up forms of it.
inline constexpr char kIndexName[] = "User.Name.Index";
inline constexpr char kNewIndexName[] = "User.New.Name.Index";
inline constexpr char kOldIndexName[] = "User.Old.Name.Index";

// The journal of a committed run, and the suffix of the temporary it is
// written to before it takes its name.
inline constexpr char kJournalName[] = "Winnow.Journal";
inline constexpr char kJournalTemporarySuffix[] = ".new";

// The record of the last pack that kept back-ups: its journal, kept once
// the run is done; an undo that has begun renames it to kUndoRecordName
// and removes it when it is done.
inline constexpr char kRecordName[] = "Winnow.Last";
inline constexpr char kUndoRecordName[] = "Winnow.Undo";

// Appended to a last-read file's full name for the original a pack keeps;
// like the replacement's suffix it never ends in ".LMR".
inline constexpr char kLastReadBackupSuffix[] = ".Old";
// Beside "Offline_Tags" in "System": the tags a pack removed.
inline constexpr char kTagBackupDirectory[] = "Offline_Tags.Old";

// One file of the pair under its three names: the board's, the new one a
// pack writes it under, and the back-up the old file becomes.
struct PairNames {
  const char* board;
  const char* fresh;
  const char* backup;
};

// The pair in the order the swap takes it: the user file, then the index.
inline constexpr PairNames kUsersNames{kUsersName, kNewUsersName, kOldUsersName};
inline constexpr PairNames kIndexNames{kIndexName, kNewIndexName, kOldIndexName};

}  // namespace winnow
