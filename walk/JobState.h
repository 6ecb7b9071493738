// The process-wide job record: the front end fills the setup fields before
// the worker starts and only reads them afterwards; the walk is the only
// writer of the counters, and sets AbortRequested after a failure, as the
// front end does for Cancel. The counters and the flag are atomic 32-bit
// integers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "slimmer/ProcessFile.h"
#include "walk/OutputFolders.h"

// What a run does beyond the plain rewrite. All of it is off in the Windows
// program; the terminal program sets it from its options.
struct JobOptions
{
    SlimOptions Slim;  // what is asked of the rewrite of each file
    int DryRun;        // every file is read and judged, nothing at all is written
    int CopyOthers;    // into an output folder, every file not rewritten is copied as it is
    int KeepGoing;     // a write failure is shown and counted and the walk goes on, unless every
                       // later write must fail too (a full disk or quota, a read-only volume)
    int WriteBehind;   // into an output folder, results are written by a thread of their own
                       // while the walk reads the files after them (see WriteQueue.h)
    int OneFilePerName;  // into an output folder, no file of the run is written over by another:
                         // a destination one of them took is a write failure (see KeepWrittenFiles)
    int WholeProgressPath;  // the progress text is the whole path, which the front end fits itself
};

struct JobState
{
    std::u16string SourcePath;       // the target as obtained, file or folder
    uint32_t SourceAttributes;       // only the folder bit is tested
    std::u16string SourceBaseDir;    // the folder whose tree is mirrored
    std::u16string SourceParentDir;  // parent of a folder target, folder of a file target
    std::u16string SourceFolderName; // last component of a folder target; empty for a file
    std::u16string OutputRoot;       // root of the output tree; empty: in place
    int ShowsProgress;               // 1: the walk sets the progress text of each file
    std::atomic<int32_t> FileCount;
    std::atomic<int32_t> Mp3Count;
    std::atomic<int32_t> RewrittenCount;
    std::atomic<int32_t> AbortRequested;  // set to 1 by Cancel or after a failure, never reset
    JobOptions Options;

    // What the three counts do not say.
    std::atomic<int32_t> LeftAlone[LeftReasonCount];  // MP3 files left as they were, by LeftAloneReason (and
                                                       // links of other users to folders, not followed)
    std::atomic<int32_t> IdenticalCount;               // counted as rewritten, but already the result: not written
    std::atomic<int32_t> FailedCount;                  // write and memory failures
    std::atomic<int32_t> UnlistedFolders;              // folders that could not be listed
    std::atomic<int32_t> CopiedCount;                  // files copied as they are into the output folder
    std::atomic<int32_t> NotInOutputCount;             // files not rewritten and not copied, so not in the output folder
    std::atomic<int64_t> BytesSaved;                   // bytes the results are smaller than their files
    std::atomic<int32_t> StoppedByFailure;             // 1 when a failure stopped the job
    WrittenFiles OutputFiles;                          // the files the run wrote into output folders

    // Called by the walk's worker for each MP3 file once its result is known;
    // null: not called.
    void (*FileSettled)(const FileResult* Result);

    // Called by the walk's worker to show the failure of a file, in place of
    // the message "<path>　\n\n<what went wrong>"; null: that message.
    void (*FileFailed)(const FileResult* Result);

    // The key by which the entries of each folder are walked, in the order of
    // their keys as bytes (ties in the order listed); null: the order in which
    // the folder lists them.
    std::string (*NameSortKey)(const std::u16string& Name);
};

extern JobState Job;

// Puts every field back to its state at the start of the process.
void ResetJobState();

// Sets the three counts of the summary to 0, before a walk.
void ResetJobCounts();
