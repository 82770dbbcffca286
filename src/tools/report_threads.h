// winnow-report's judging across threads: "Users" read a block at a time
// by a pool of threads, each block's users judged, dated and formatted
// there, and only what depends on the users before them (the name keys,
// the positions, the counts) worked out on the calling thread, block after
// block in file order. Its results are those of the walk in turn
// (report_judging.h) byte for byte: every figure, list line, CSV row and
// spreadsheet row the same, in the same order. The same pool reads again
// the users whose list lines were not held, when the list is printed.
//
// Only for an Env that takes calls from threads
// (Env::takesCallsFromThreads); any other gets the walk in turn, so that
// it sees the same calls in the same order on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "pack/retention.h"
#include "platform/env.h"
#include "tools/report_args.h"
#include "tools/report_console.h"
#include "tools/report_csv.h"
#include "tools/report_judging.h"
#include "tools/report_sheet.h"
#include "tools/report_tally.h"

namespace winnow::report {

// Users per block across threads: about 1 MiB of "Users".
constexpr size_t kBlockRecords = 298;

// At most this much of the list's text is held while judging across
// threads; the users after it are read again when the list is printed,
// across threads as well, so that the memory stays bounded on any board.
constexpr size_t kListBytes = size_t{4} << 20;

// How the report reads and judges. The defaults are the program's own; a
// test sets small blocks to see a small board cut into many of them.
struct ReportTuning {
  bool oneThread = false;         // judge in turn whatever the Env takes
  size_t blockRecords = 0;        // users per block read across threads; 0: kBlockRecords
  size_t listBytes = kListBytes;  // list text held across threads; 0: none
};

// What the judging hands each judged user to, all owned by the caller.
struct JudgingOutputs {
  const Arguments& args;
  const RetentionRules& rules;
  Judge& judge;
  ReportKeyStore& keys;  // the judge's store
  Tally& tally;
  ReportConsole& console;
  CsvSink* csv = nullptr;              // with --csv
  SpreadsheetWriter* sheet = nullptr;  // with --xlsx
  bool* sheetFailed = nullptr;         // set once sheet->addUser failed; then no more rows
};

// Whether the judging goes across threads.
bool judgesAcrossThreads(const ReportTuning& tuning);

// Judges every record of `users` from its start, as the walk in turn
// would: each user, in file order, judged by out.judge, counted in
// out.tally, remembered by out.console (its list line held there, within a
// budget), its CSV row added to out.csv and its spreadsheet row to
// out.sheet. 0, or the error of the read that failed (the users of the
// blocks before it handed on). *started false when the threads could not
// be started: then nothing was read or handed on, and the caller judges in
// turn. Throws std::bad_alloc when memory ran out on any thread.
int judgeAcrossThreads(FileHandle users, const ReportTuning& tuning, const JudgingOutputs& out,
                       bool* started);

// What one piece of work done across threads hands back: the text it
// made, the lines in it, and how its reading ended.
struct WorkedPiece {
  std::string text;
  uint32_t lines = 0;
  int error = 0;     // the read failed; `text` holds nothing then
  bool cut = false;  // the file ended within the piece; nothing after it
};

// Does work(i, buffer, piece) for every i in [0, count) on a pool of
// threads, each with a buffer of `bufferBytes` of its own, and hands each
// piece to handOn on the calling thread, in order of i, as soon as it and
// all before it are done; no more than a few pieces are held ahead of the
// one handed on. Stops, and waits for the pool, once handOn returns false.
// False when the threads could not be started: then no work was done and
// nothing handed on. Throws std::bad_alloc when memory ran out on any
// thread. Only for an Env that takes calls from threads.
bool workInOrderAcrossThreads(size_t count, size_t bufferBytes,
                              const std::function<void(size_t, uint8_t*, WorkedPiece*)>& work,
                              const std::function<bool(WorkedPiece&)>& handOn);

}  // namespace winnow::report
