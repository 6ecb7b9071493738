// What the terminal program says on standard output besides the summary: a
// line per MP3 file (with --dry-run or --verbose), and the line under the
// summary with what its three counts do not say.
#pragma once

#include <string>

#include "slimmer/ProcessFile.h"

// The line of one MP3 file whose result is known, with its line feed:
// "<path>: 書き換え <size before> → <size after> バイト（削除: <frames>）", or
// "<path>: そのまま（<reason>）", or the like for a result already in place
// and for a failure.
std::string FileLineText(const FileResult& Result);

// For the job's FileSettled hook: writes the file's line to standard output.
void ReportSettledFile(const FileResult* Result);

// The line under the summary, from the job's counters, with its line feed.
// HintId3v24: name --v24 beside the ID3v2.4 files left alone.
std::string DetailLineText(int HintId3v24);
