// What the terminal program says on standard output besides the summary: a
// line per MP3 file (with --dry-run or --verbose), and the line under the
// summary with what its three counts do not say; on standard error, the line
// of each file that failed. Paths are shown as their PATH was given.
#pragma once

#include <string>

#include "slimmer/ProcessFile.h"

// The target walked next: its PATH as given (or typed) and as the walk
// knows it, its full path.
void SetShownTarget(const std::u16string& Given, const std::u16string& Full);

// The output folder as --output gave it, and its full path.
void SetShownOutput(const std::u16string& Given, const std::u16string& Full);

// Path, a path of the target's tree or of the output folder's, as the user gave them: a relative
// PATH shows its files relative too. A path outside the target is shown whole.
std::u16string ShownPath(const std::u16string& Path);

// Path as it lies under the folder target ("Disc 1/01.mp3"); for a file
// target, or a path outside the target, the last component.
std::u16string PathInTarget(const std::u16string& Path);

// The line of one MP3 file whose result is known, with its line feed:
// "<path>: 書き換え <size before> → <size after> バイト（削除: <frames>）", or
// "<path>: そのまま（<reason>）", or the like for a result already in place
// and for a failure.
std::string FileLineText(const FileResult& Result);

// For the job's FileSettled hook: writes the file's line to standard output.
void ReportSettledFile(const FileResult* Result);

// The message of a file that failed, on one line with its line feed:
// "Plumora: <destination>: 書き込みに失敗しました（元: <source>）: <reason>", the
// source named where it is not the destination; a read or memory failure
// names the file read.
std::string FailureLineText(const FileResult& Result);

// For the job's FileFailed hook: writes the failure's line to standard error.
void ReportFailedFile(const FileResult* Result);

// The line under the summary, from the job's counters, with its line feed.
// HintId3v24: name --v24 beside the ID3v2.4 files left alone. NamedNotMp3:
// the files named as targets whose names are no MP3 names. Columns: the
// width the line is broken to fit (0: one line, however long).
std::string DetailLineText(int HintId3v24, int NamedNotMp3, int Columns);
