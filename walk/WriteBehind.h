// Write behind: into an output folder, a result is handed to a writer thread
// of its own, which makes its file while the walk reads the files after it.
// The writer takes the results in the order they came, writes each to a new
// file and starts its write-out; up to 64 such files wait, without their
// names, until their flushes are waited for together and they are named
// (see BeginNewFileIn), and the walk takes them back in their order once
// named. A result's audio stays in its source file, which the job holds
// open, as the walk held it, until its bytes are copied by the writer. Its
// budget: at most two results waiting to be written, and at most 4 MiB in
// the buffers of their tags and blocks and in those kept for later results,
// so that with the file being read the program stays within its tag twice
// and 16 MiB; a result whose tag and block take more than 2 MiB is written
// at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Platform.h"
#include "slimmer/ProcessFile.h"
#include "walk/OutputFolders.h"

// A result on its way into the output folder, written behind the walk.
struct OutputJob
{
    FileResult Result;           // as ProcessFile answered it; the writer sets the outcome
    std::u16string OutputPath;
    PlatformFile Source;         // the source, held open until its bytes are copied; its permissions and times
    PlatformFolder Folder;       // the output folder, held for the writer
    std::unique_ptr<uint8_t[]> Bytes;  // the result's pieces held in memory, in a buffer of Capacity bytes
    WritePiece Pieces[3];        // the result: pieces of Bytes, and a piece of Source
    int PieceCount;
    PendingReplace Pending;      // its new file, written, until it is named
    uint32_t Capacity;
    int Copy;                    // 1: a copy of the file at Result's FilePath as it is, made by the writer
    int Done;                    // 1 once the writer is through with it
    int GivenUp;                 // 1: not written, being behind a failure that stopped the job
};

// The writer thread and the jobs it is handed.
struct BackgroundWriter
{
    std::thread Thread;               // started with the first job
    std::mutex Lock;                  // over everything below
    std::condition_variable Changed;  // a job came or ended, or the writer is to stop
    std::deque<OutputJob> Jobs;       // oldest first, taken by the walk once done
    size_t Taken;                     // the jobs at the front that the writer has taken
    size_t Unfinished;                // the jobs not yet done
    size_t Unwritten;                 // the jobs whose bytes are not yet in their new files
    int Draining;                     // how many wait for jobs to be done: the files begun are named then
    size_t GroupLimit;                // files begun at most before they are named (each holds two descriptors);
                                      // at 1, one result waits to be written, not two
    std::vector<std::pair<std::unique_ptr<uint8_t[]>, uint32_t>> Spare;  // buffers of jobs taken back, and their sizes
    uint64_t BytesHeld;               // bytes of the buffers of Jobs and Spare
    int Stopping;                     // 1: the writer ends
    int GivenUp;                      // 1: a failure stopped the job: no later job is written
    int KeepTimes;                    // written files keep their sources' times
    int KeepGoing;                    // see FailureStopsTheJob
    WrittenFiles* Written = nullptr;  // see KeepWrittenFiles: checked as each job is written
    ~BackgroundWriter();
};

// Ends the writer thread, if one runs, and makes Behind empty, for a walk
// with these options.
void ResetWriter(BackgroundWriter* Behind, int KeepTimes, int KeepGoing);

// Ends the writer thread once it has done the jobs it took; nothing when none runs.
void StopWriter(BackgroundWriter* Behind);

// The bytes of Pieces held in memory: those a job's buffer takes.
uint64_t HeldLength(const WritePiece* Pieces, int PieceCount);

// Answers 1 when a result whose pieces in memory take Length bytes may be
// written behind the walk.
int FitsBehind(uint64_t Length);

// Starts the writer thread unless it runs; answers 0 when it cannot be
// started, and the results are then written at once.
int StartWriter(BackgroundWriter* Behind);

// Waits until every job handed to the writer is done; answers 1 when a
// failure among them stopped the job.
int WaitForWriter(BackgroundWriter* Behind);

// Waits until every job handed to the writer is written to its new file (or
// done without one); answers 1 when a failure so far stopped the job.
int WaitForWrites(BackgroundWriter* Behind);

static const int NoRoomBehind = -1;  // an answer of QueueOutput: the result is to be written at once

// Hands the result to the writer, to be made in the output folder Folder
// (held again for it), once fewer results than it may hold are being
// written and a buffer for its pieces in memory (Length bytes) can be had,
// and answers FileQueued; the writer takes the open Source over (its handle
// is then -1) and copies the pieces of it.
// After a failure that stopped the job, answers FileUntouched: the file is
// not reached. When the results written, which the walk has yet to take
// back, leave no room, answers NoRoomBehind once nothing is being written.
int QueueOutput(BackgroundWriter* Behind, PlatformFile* Source, FileResult* Result, const PlatformFolder* Folder,
                const std::u16string& OutputPath, const WritePiece* Pieces, int PieceCount, uint64_t Length);

// Hands the copy of the file at Result's FilePath, as it is, to the writer,
// to be made in the output folder Folder (see BeginCopyIn) with its times,
// as QueueOutput hands a result over; the writer opens the file.
int QueueCopy(BackgroundWriter* Behind, FileResult* Result, const PlatformFolder* Folder,
              const std::u16string& OutputPath);

// Answers 1 when results are still to be taken back; with OldestDone, only
// when the oldest of them is written.
int HasOutputs(BackgroundWriter* Behind, int OldestDone);

// Takes back the results written, oldest first, into *Finished: all of them,
// waiting for their writes, with WaitForAll, else those done. Answers how
// many of them were given up behind a failure that stopped the job.
int TakeOutputs(BackgroundWriter* Behind, std::vector<FileResult>* Finished, int WaitForAll);
