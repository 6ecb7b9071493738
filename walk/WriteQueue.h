// The results of one walk on their way to the disk. In place, a result is
// written beside its source with its write-out started and waits in a group;
// when the group is due, the flushes are waited for one after the other, by
// which time most of the data is on the disk and one commit of the file
// system serves many files, where a flush right after each write costs a
// commit per file. Into an output folder, each folder is looked up (or made)
// once for its files, and the first time one that existed is written to, the
// temporary files that a stopped run left there are removed. With write
// behind, a result into an output folder is handed to a writer thread of the
// queue's own, which makes its file while the walk reads the files after it;
// the results come back in the order the files were walked. Used by the
// walk's worker only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Platform.h"
#include "slimmer/ProcessFile.h"

struct QueuedReplace
{
    PendingReplace Pending;
    FileResult Result;
};

// A result on its way into the output folder, written behind the walk.
struct OutputJob
{
    FileResult Result;           // as ProcessFile answered it; the writer sets the outcome
    std::u16string OutputPath;
    PlatformFile Source;         // the source's permissions and times; no descriptor
    std::unique_ptr<uint8_t[]> Bytes;  // the result, whole, in a buffer of Capacity bytes
    uint32_t Length;
    uint32_t Capacity;
    int Done;                    // 1 once the writer is through with it
    int GivenUp;                 // 1: not written, being behind a failure that stopped the job
};

// The writer thread of a queue with write behind and the jobs it is handed.
struct BackgroundWriter
{
    std::thread Thread;               // started with the first job
    std::mutex Lock;                  // over everything below
    std::condition_variable Changed;  // a job came or ended, or the writer is to stop
    std::deque<OutputJob> Jobs;       // oldest first, taken by the walk once done
    size_t Taken;                     // the jobs at the front that the writer has taken
    size_t Unfinished;                // the jobs not yet done
    std::vector<std::pair<std::unique_ptr<uint8_t[]>, uint32_t>> Spare;  // buffers of jobs taken back, and their sizes
    uint64_t BytesHeld;               // bytes of the buffers of Jobs and Spare
    int Stopping;                     // 1: the writer ends
    int GivenUp;                      // 1: a failure stopped the job: no later job is written
    ~BackgroundWriter();
};

struct WriteQueue
{
    ResultWriter Writer;                    // what ProcessFile is handed; its Context is this queue
    int DryRun;                             // 1: results are judged, nothing is written
    int KeepTimes;                          // written files keep their sources' times
    int KeepGoing;                          // a failure stops the group only when every later write fails too
    std::vector<QueuedReplace> Group;       // in-place results waiting, in the order they were written
    std::deque<PendingReplace> Settling;    // results in place whose old files are still held, oldest first
    uint64_t GroupBytes;                    // bytes of the results in the group
    int GroupDue;                           // 1: a file was put in place behind the group
    FolderIdentity Target;                  // the folder whose tree is read: no output goes into it
    int TargetKnown;                        // 1 once Target is set
    std::u16string FolderThere;             // the output folder of the last file written, known to exist
    int FolderThereRefused;                 // 1: FolderThere lies inside the target tree
    int FolderThereIsNew;                   // 1: this run made FolderThere
    std::set<std::u16string> SweptFolders;  // output folders cleared of stale temporary files
    FolderIdentities FoldersOutside;        // folders known not to lie within Target
    int WriteBehind;                        // 1: results into an output folder are written behind the walk
    int GivenUpOutputs;                     // results behind a failure that stopped the job, in the last flush
    BackgroundWriter Behind;
};

// Makes Queue empty and ready for a walk with the given options (see
// JobOptions; DryRun writes nothing, not even a folder). The queue stays
// where it is until the walk ends: its writer points at it.
void StartWriteQueue(WriteQueue* Queue, int DryRun, int KeepTimes, int KeepGoing, int WriteBehind = 0);

// Copies the file that Result names as it is to OutputPath, into a folder
// reached as for a result. Answers FileRewritten or FileWriteFailed.
int CopyToOutput(WriteQueue* Queue, FileResult* Result, const std::u16string& OutputPath);

// Answers 1 when the failure of Result stops the job: always, unless the job
// keeps going past single failures and this one does not make every later
// write fail too.
int FailureStopsTheJob(const FileResult& Result, int KeepGoing);

// Answers 1 when the group is to be put in place now: it is full, or a file
// behind it is in place already; with write behind, when the oldest result
// into the output folder is written.
int IsWriteQueueDue(WriteQueue* Queue);

// Answers 1 while results written behind the walk are still to be handed over.
int HasOutputsWaiting(WriteQueue* Queue);

// Puts the group's files in place in the order they were written and adds
// each one's result to *Finished: rewritten, left alone (it changed since it
// was read) or failed. A failure that stops the job (FailureStopsTheJob)
// gives up the files behind it, which stay as they were (left alone, no
// reason given). With write behind, hands over the results into the output
// folder in the order they were queued: all of them, waiting for their
// writes, with WaitForAll, else those written so far. A failure that stops
// the job gives up the results behind it, which are not written; their
// number is in GivenUpOutputs.
void FlushWriteQueue(WriteQueue* Queue, std::vector<FileResult>* Finished, int WaitForAll = 1);

// Lets go of the old files of the results put in place, once their replace
// is old enough (see SettleReplaceFileContents): FlushWriteQueue lets go of
// those that are (and of the oldest at once while more than 64 are held),
// this of all of them, waiting for the youngest, and ends the writer thread.
// The walk ends with it; the queue then holds nothing.
void EndWriteQueue(WriteQueue* Queue);
