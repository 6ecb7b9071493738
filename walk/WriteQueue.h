// The results of one walk on their way to the disk. In place, a result is
// written beside its source with its write-out started and waits in a group;
// when the group is due, the flushes are waited for one after the other, by
// which time most of the data is on the disk and one commit of the file
// system serves many files, where a flush right after each write costs a
// commit per file. Into an output folder, the folders are reached as
// OutputFolders.h tells; with write behind (WriteBehind.h), a result is
// handed to a writer thread of the queue's own, and the results come back in
// the order the files were walked. Used by the walk's worker only.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "slimmer/ProcessFile.h"
#include "walk/OutputFolders.h"
#include "walk/WriteBehind.h"

// A result in the group: a replace in place, or a new file of the output
// folder Folder, to be named OutputPath.
struct QueuedReplace
{
    PendingReplace Pending;
    FileResult Result;
    std::u16string OutputPath;  // empty in place
    PlatformFolder Folder;      // the output folder, held for the entry
};

struct WriteQueue
{
    ResultWriter Writer;                    // what ProcessFile is handed; its Context is this queue
    int DryRun;                             // 1: results are judged, nothing is written
    int KeepTimes;                          // written files keep their sources' times
    int KeepGoing;                          // a failure stops the group only when every later write fails too
    std::vector<QueuedReplace> Group;       // results waiting for their flushes, in the order they were written
    // Results in place whose answers wait for the settle of their old files
    // (see SettleReplaceFileContents), oldest first.
    std::deque<QueuedReplace> Settling;
    uint64_t GroupBytes;                    // bytes of the results in the group
    int GroupDue;                           // 1: a file was put in place behind the group
    OutputFolders Folders;                  // the output folders reached; set its Target after the start
    int WriteBehind;                        // 1: results into an output folder are written behind the walk
    int GivenUpOutputs;                     // results behind a failure that stopped the job, in the last flush
    BackgroundWriter Behind;
    FolderIdentities WaitingFiles;          // the sources of the results waiting, by identity (the walk's, see WalkFile)
    // The run's descriptors shared out at the start (DescriptorBudget), so
    // that a run completes under any limit of open files from 16 up.
    size_t GroupFileLimit = 64;             // replaces in the group at most: 3 descriptors each, 64 where plenty
    size_t SettlingLimit = 64;              // old files held after their replace: 2 each, 64 where plenty
    size_t HeldFolderLimit = 32;            // folders the walk holds open (see WalkPath.cpp): 32 where plenty
};

// How a walk settles the old files of its replaces (see
// SettleReplaceFileContents): held while the walk goes on until the rename
// is 50 ms old, far longer than an open takes from finding a file to asking
// for it, also on a busy machine where the opener waits some time slices for
// a processor on the way; those let in may keep the old file open for 100 ms.
extern const SettleTiming WalkSettleTiming;

// Makes Queue empty and ready for a walk with the given options (see
// JobOptions; DryRun writes nothing, not even a folder). The queue stays
// where it is until the walk ends: its writer points at it.
void StartWriteQueue(WriteQueue* Queue, int DryRun, int KeepTimes, int KeepGoing, int WriteBehind = 0);

// From now on, a result or copy into the output folder goes only where no
// file of Written is (see IsTakenByRun), and each one written is added to
// it; where one is, it is a write failure (OutputOutcome). Null: not checked.
void KeepWrittenFiles(WriteQueue* Queue, WrittenFiles* Written);

// Copies the file that Result names as it is to OutputPath, into a folder
// reached as for a result. Answers FileRewritten or FileWriteFailed; or,
// with Behind, hands the copy to the writer behind the walk as a result
// written behind is: FileQueued, FileUntouched after a failure that stopped
// the job, or NoRoomBehind (of WriteBehind.h) when it is to be made at once,
// the results handed over before it put in place first.
int CopyToOutput(WriteQueue* Queue, FileResult* Result, const std::u16string& OutputPath, int Behind = 0);

// Answers 1 when the group is to be put in place now: it is full, or a file
// behind it is in place already; with write behind, when the oldest result
// into the output folder is written.
int IsWriteQueueDue(WriteQueue* Queue);

// Answers 1 while results written behind the walk are still to be handed over.
int HasOutputsWaiting(WriteQueue* Queue);

// Puts the group's files in place in the order they were written and adds
// each one's result to *Finished: rewritten, left alone (it changed since it
// was read, or another program has it open) or failed. The result of a
// replace whose old file is held (see SettleReplaceFileContents) is known
// only once that is let go: when the replace is old enough (the oldest at
// once while more than SettlingLimit are held), and with WaitForAll for all
// of them: at once where a lease tells of the opens, else waiting for the
// youngest. A failure that stops the job (FailureStopsTheJob)
// gives up the files behind it, which stay as they were (left alone, no
// reason given). With write behind, hands over the results into the output
// folder in the order they were queued: all of them, waiting for their
// writes, with WaitForAll, else those written so far. A failure that stops
// the job gives up the results behind it, which are not written; their
// number is in GivenUpOutputs.
void FlushWriteQueue(WriteQueue* Queue, std::vector<FileResult>* Finished, int WaitForAll = 1);

// Ends the writer thread; the walk ends with it, and the queue then holds
// nothing. A result put in place whose old file is still held (only when
// the last FlushWriteQueue did not wait for all) is settled, uncounted.
void EndWriteQueue(WriteQueue* Queue);
