#include "walk/WriteQueue.h"

#include <cstring>
#include <system_error>

static const size_t GroupFileLimit = 64;
static const uint64_t GroupByteLimit = (uint64_t)64 << 20;
static const size_t SettlingLimit = 64;  // old files held after their replace, a descriptor each
// Written behind the walk: at most two results being written, and at most
// 4 MiB in the buffers of the results (until the walk takes them back) and
// in those kept for later results, so that with the file being read the
// program stays within the file, its tag twice and 8 MiB.
static const size_t BehindJobLimit = 2;
static const uint64_t BehindByteLimit = (uint64_t)4 << 20;
static const uint64_t BehindResultLimit = (uint64_t)2 << 20;  // a larger result is written at once

// Answers of ReachOutputFolder.
enum OutputFolderState
{
    OutputFolderMissing = 0,  // it could not be made
    OutputFolderReady = 1,
    OutputFolderInside = 2    // it lies inside the target's tree: nothing is written there
};

// Makes sure the folder of OutputPath exists and lies outside the target's
// tree (a link in the output tree may lead back into it). A folder made gets
// the permissions of the source folder it mirrors, that of SourcePath.
static int ReachOutputFolder(WriteQueue* Queue, const std::u16string& OutputPath, const std::u16string& SourcePath)
{
    std::u16string Folder = FolderOf(OutputPath);
    if (Folder == Queue->FolderThere)  // the files of one folder come one after another
        return Queue->FolderThereRefused ? OutputFolderInside : OutputFolderReady;
    Queue->FolderThere.clear();
    if (!ReachFolderOf(OutputPath, SourcePath, &Queue->FolderThereIsNew)) return OutputFolderMissing;
    // A new folder holds nothing stale; one there already is swept once.
    if (Queue->SweptFolders.insert(Folder).second && !Queue->FolderThereIsNew) RemoveStaleTemporaryFiles(Folder);
    Queue->FolderThere = Folder;
    Queue->FolderThereRefused = Queue->TargetKnown && IsFolderWithin(Folder, Queue->Target, &Queue->FoldersOutside);
    return Queue->FolderThereRefused ? OutputFolderInside : OutputFolderReady;
}

// Answers OutputFolderReady when the result of SourcePath may be written to
// OutputPath: its folder is there, outside the target's tree, and the
// destination is not the source itself under another name.
static int ReachDestination(WriteQueue* Queue, const std::u16string& SourcePath, const std::u16string& OutputPath)
{
    int State = ReachOutputFolder(Queue, OutputPath, SourcePath);
    FolderIdentity Source, Destination;
    // A folder this run made holds only what the run wrote there.
    if (State == OutputFolderReady && !Queue->FolderThereIsNew && GetFolderIdentity(OutputPath, &Destination) &&
        GetFolderIdentity(SourcePath, &Source) && Source.Volume == Destination.Volume && Source.Index == Destination.Index)
        State = OutputFolderInside;
    return State;
}

// The outcome of a write into the output folder. A destination inside the
// target's tree is a write failure with no reason of the system's.
static int OutputOutcome(FileResult* Result, int State, int Written)
{
    if (Written) return FileRewritten;
    if (State != OutputFolderInside) return OutcomeOfReplace(ReplaceFailed, Result);
    Result->FailureKind = FailureOther;
    Result->FailureText.clear();
    return FileWriteFailed;
}

int CopyToOutput(WriteQueue* Queue, FileResult* Result, const std::u16string& OutputPath)
{
    if (Queue->DryRun) return FileRewritten;
    int State = ReachDestination(Queue, Result->FilePath, OutputPath);
    int Written = State == OutputFolderReady && CopyWholeFile(Result->FilePath, OutputPath, Queue->KeepTimes);
    return OutputOutcome(Result, State, Written);
}

// --- Write behind ------------------------------------------------------------
//
// The writer thread takes the jobs in the order they came and writes each as
// a result is written at once. After a failure that stops the job it writes
// none of the jobs behind it: each is given up, left as not reached.

static void WriteBehindTheWalk(WriteQueue* Queue)
{
    BackgroundWriter& Behind = Queue->Behind;
    std::unique_lock<std::mutex> Hold(Behind.Lock);
    for (;;)
    {
        Behind.Changed.wait(Hold, [&] { return Behind.Stopping || Behind.Taken < Behind.Jobs.size(); });
        if (Behind.Taken == Behind.Jobs.size()) return;
        OutputJob& Entry = Behind.Jobs[Behind.Taken++];  // stays in place: the walk takes only jobs done
        int GivenUp = Behind.GivenUp;
        Hold.unlock();
        if (GivenUp)
        {
            Entry.Result.Outcome = FileUntouched;
            Entry.Result.Reason = LeftUnsaid;
        }
        else
        {
            WritePiece Whole = {Entry.Bytes.get(), Entry.Length};
            int Written = WriteNewFile(Entry.OutputPath, &Whole, 1, &Entry.Source, Queue->KeepTimes);
            Entry.Result.Outcome = Written ? FileRewritten : OutcomeOfReplace(ReplaceFailed, &Entry.Result);
        }
        Hold.lock();
        if (!GivenUp && FailureStopsTheJob(Entry.Result, Queue->KeepGoing)) Behind.GivenUp = 1;
        Entry.GivenUp = GivenUp;
        Entry.Done = 1;
        Behind.Unfinished--;
        Behind.Changed.notify_all();
    }
}

static void StopWriter(BackgroundWriter* Behind)
{
    if (!Behind->Thread.joinable()) return;
    {
        std::lock_guard<std::mutex> Hold(Behind->Lock);
        Behind->Stopping = 1;
    }
    Behind->Changed.notify_all();
    Behind->Thread.join();
}

BackgroundWriter::~BackgroundWriter() { StopWriter(this); }

// Waits until every job handed to the writer is done; answers 1 when a
// failure among them stopped the job.
static int WaitForWriter(WriteQueue* Queue)
{
    BackgroundWriter& Behind = Queue->Behind;
    std::unique_lock<std::mutex> Hold(Behind.Lock);
    Behind.Changed.wait(Hold, [&] { return Behind.Unfinished == 0; });
    return Behind.GivenUp;
}

static const int NoRoomBehind = -1;  // an answer of QueueOutput: the result is to be written at once

// The spare that holds Length bytes, the shortest such; -1 when none does.
static int SpareFor(const BackgroundWriter& Behind, uint64_t Length)
{
    int Chosen = -1;
    for (size_t I = 0; I < Behind.Spare.size(); I++)
        if (Behind.Spare[I].second >= Length && (Chosen < 0 || Behind.Spare[I].second < Behind.Spare[Chosen].second))
            Chosen = (int)I;
    return Chosen;
}

// Answers 1 when a buffer of Length bytes can be had within the bytes the
// writer may hold: a spare that holds it, or a new one once the spares go.
static int HasRoomFor(const BackgroundWriter& Behind, uint64_t Length)
{
    if (Behind.Unfinished >= BehindJobLimit) return 0;
    if (SpareFor(Behind, Length) >= 0) return 1;
    uint64_t Spares = 0;
    for (const auto& Kept : Behind.Spare) Spares += Kept.second;
    return Behind.BytesHeld - Spares + Length <= BehindByteLimit;
}

// Takes a buffer of Length bytes, HasRoomFor being 1: a spare, or a new one
// in place of the spares. Answers its size.
static uint32_t TakeBuffer(BackgroundWriter* Behind, uint64_t Length, std::unique_ptr<uint8_t[]>* Buffer)
{
    int Chosen = SpareFor(*Behind, Length);
    if (Chosen >= 0)
    {
        uint32_t Size = Behind->Spare[Chosen].second;
        *Buffer = std::move(Behind->Spare[Chosen].first);
        Behind->Spare.erase(Behind->Spare.begin() + Chosen);
        return Size;
    }
    for (const auto& Kept : Behind->Spare) Behind->BytesHeld -= Kept.second;
    Behind->Spare.clear();
    Buffer->reset(new uint8_t[Length]);
    Behind->BytesHeld += Length;
    return (uint32_t)Length;
}

// Hands the whole result to the writer, once fewer results than it may hold
// are being written and a buffer for it can be had, and answers FileQueued.
// After a failure that stopped the job, answers FileUntouched: the file is
// not reached. When the results written, which the walk has yet to take
// back, leave no room, answers NoRoomBehind once nothing is being written.
static int QueueOutput(WriteQueue* Queue, const PlatformFile* Source, FileResult* Result,
                       const std::u16string& OutputPath, const WritePiece* Pieces, int PieceCount, uint64_t Length)
{
    BackgroundWriter& Behind = Queue->Behind;
    std::unique_lock<std::mutex> Hold(Behind.Lock);
    Behind.Changed.wait(Hold, [&] { return Behind.GivenUp || Behind.Unfinished == 0 || HasRoomFor(Behind, Length); });
    if (Behind.GivenUp)
    {
        Result->Reason = LeftUnsaid;
        return FileUntouched;
    }
    if (!HasRoomFor(Behind, Length)) return NoRoomBehind;
    OutputJob Entry;
    Entry.Capacity = TakeBuffer(&Behind, Length, &Entry.Bytes);
    Hold.unlock();
    uint8_t* At = Entry.Bytes.get();
    for (int I = 0; I < PieceCount; I++)
    {
        std::memcpy(At, Pieces[I].Data, Pieces[I].Length);
        At += Pieces[I].Length;
    }
    Entry.Result = *Result;
    Entry.Result.Outcome = FileQueued;
    Entry.OutputPath = OutputPath;
    Entry.Source = *Source;
    Entry.Source.Handle = -1;
    Entry.Length = (uint32_t)Length;
    Entry.Done = 0;
    Entry.GivenUp = 0;
    Hold.lock();
    Behind.Jobs.push_back(std::move(Entry));
    Behind.Unfinished++;
    Behind.Changed.notify_all();
    return FileQueued;
}

// Starts the writer thread unless it runs; answers 0 when it cannot be
// started, and the results are then written at once.
static int StartWriter(WriteQueue* Queue)
{
    BackgroundWriter& Behind = Queue->Behind;
    if (Behind.Thread.joinable()) return 1;
    try
    {
        Behind.Thread = std::thread(WriteBehindTheWalk, Queue);
    }
    catch (const std::system_error&)
    {
        return 0;
    }
    return 1;
}

// Into the output folder: the result is handed to the writer when it may be,
// else written at once, after those handed over before it. A folder not met
// before is reached only once they are written, so that a failure among them
// that stops the job leaves no folder made for a file behind it.
static int WriteOutput(WriteQueue* Queue, PlatformFile* Source, FileResult* Result, const std::u16string& OutputPath,
                       const WritePiece* Pieces, int PieceCount)
{
    uint64_t Length = 0;
    for (int I = 0; I < PieceCount; I++) Length += Pieces[I].Length;
    int Behind = Queue->WriteBehind && Length <= BehindResultLimit;
    if (Queue->WriteBehind && (!Behind || FolderOf(OutputPath) != Queue->FolderThere) && WaitForWriter(Queue))
    {
        Result->Reason = LeftUnsaid;
        return FileUntouched;
    }
    int State = ReachDestination(Queue, Result->FilePath, OutputPath);
    if (State == OutputFolderReady && Behind && StartWriter(Queue))
    {
        int Queued = QueueOutput(Queue, Source, Result, OutputPath, Pieces, PieceCount, Length);
        if (Queued != NoRoomBehind) return Queued;
    }
    int Written = State == OutputFolderReady && WriteNewFile(OutputPath, Pieces, PieceCount, Source, Queue->KeepTimes);
    return OutputOutcome(Result, State, Written);
}

static int WriteResult(void* Context, PlatformFile* Source, FileResult* Result, const std::u16string& OutputPath,
                       const WritePiece* Pieces, int PieceCount)
{
    WriteQueue* Queue = static_cast<WriteQueue*>(Context);
    if (Queue->DryRun) return FileRewritten;
    if (!OutputPath.empty()) return WriteOutput(Queue, Source, Result, OutputPath, Pieces, PieceCount);
    QueuedReplace Entry;
    int Begun = BeginReplaceFileContents(Source, Result->FilePath, Pieces, PieceCount, Queue->KeepTimes, &Entry.Pending);
    if (Begun == ReplaceDone) Queue->GroupDue = !Queue->Group.empty();  // those before it are not to stay behind
    Result->ResultLeftAt = Entry.Pending.ResultLeftAt;
    if (Begun != ReplacePending) return OutcomeOfReplace(Begun, Result);
    for (int I = 0; I < PieceCount; I++) Queue->GroupBytes += Pieces[I].Length;
    Entry.Result = *Result;
    Entry.Result.Outcome = FileQueued;
    Queue->Group.push_back(std::move(Entry));
    return FileQueued;
}

void StartWriteQueue(WriteQueue* Queue, int DryRun, int KeepTimes, int KeepGoing, int WriteBehind)
{
    StopWriter(&Queue->Behind);
    Queue->Writer = {Queue, WriteResult};
    Queue->WriteBehind = WriteBehind;
    Queue->GivenUpOutputs = 0;
    BackgroundWriter& Behind = Queue->Behind;
    Behind.Jobs.clear();
    Behind.Taken = 0;
    Behind.Unfinished = 0;
    Behind.Spare.clear();
    Behind.BytesHeld = 0;
    Behind.Stopping = 0;
    Behind.GivenUp = 0;
    Queue->DryRun = DryRun;
    Queue->KeepTimes = KeepTimes;
    Queue->KeepGoing = KeepGoing;
    Queue->Group.clear();
    Queue->Settling.clear();
    Queue->GroupBytes = 0;
    Queue->GroupDue = 0;
    Queue->TargetKnown = 0;
    Queue->FolderThere.clear();
    Queue->FolderThereRefused = 0;
    Queue->FolderThereIsNew = 0;
    Queue->SweptFolders.clear();
    Queue->FoldersOutside.clear();
}

int FailureStopsTheJob(const FileResult& Result, int KeepGoing)
{
    if (Result.Outcome == FileNoMemory) return 1;
    if (Result.Outcome != FileWriteFailed) return 0;
    return !KeepGoing || Result.FailureKind == FailureNoSpace || Result.FailureKind == FailureReadOnlyVolume;
}

int IsWriteQueueDue(WriteQueue* Queue)
{
    if (Queue->GroupDue || Queue->Group.size() >= GroupFileLimit || Queue->GroupBytes >= GroupByteLimit) return 1;
    if (!Queue->WriteBehind) return 0;
    std::lock_guard<std::mutex> Hold(Queue->Behind.Lock);
    return !Queue->Behind.Jobs.empty() && Queue->Behind.Jobs.front().Done;
}

int HasOutputsWaiting(WriteQueue* Queue)
{
    if (!Queue->WriteBehind) return 0;
    std::lock_guard<std::mutex> Hold(Queue->Behind.Lock);
    return !Queue->Behind.Jobs.empty();
}

// Hands over the results written behind the walk, oldest first: all of them
// with WaitForAll, else those done.
static void TakeOutputs(WriteQueue* Queue, std::vector<FileResult>* Finished, int WaitForAll)
{
    BackgroundWriter& Behind = Queue->Behind;
    std::unique_lock<std::mutex> Hold(Behind.Lock);
    while (!Behind.Jobs.empty())
    {
        if (!WaitForAll && !Behind.Jobs.front().Done) break;
        Behind.Changed.wait(Hold, [&] { return Behind.Jobs.front().Done != 0; });
        OutputJob& Entry = Behind.Jobs.front();
        Queue->GivenUpOutputs += Entry.GivenUp;
        Finished->push_back(std::move(Entry.Result));
        if (Behind.Spare.size() < BehindJobLimit)  // kept, and still counted
            Behind.Spare.emplace_back(std::move(Entry.Bytes), Entry.Capacity);
        else
            Behind.BytesHeld -= Entry.Capacity;
        Behind.Jobs.pop_front();
        Behind.Taken--;
    }
}

// Settles the replaces in Queue->Settling from the oldest on: with
// SettleIfOld those old enough, and those beyond SettlingLimit at once.
static void SettleReplaces(WriteQueue* Queue, int When)
{
    while (!Queue->Settling.empty() &&
           SettleReplaceFileContents(&Queue->Settling.front(),
                                     Queue->Settling.size() > SettlingLimit ? SettleAtOnce : When))
        Queue->Settling.pop_front();
}

void FlushWriteQueue(WriteQueue* Queue, std::vector<FileResult>* Finished, int WaitForAll)
{
    Queue->GivenUpOutputs = 0;
    TakeOutputs(Queue, Finished, WaitForAll);
    int Stopped = 0;
    for (QueuedReplace& Entry : Queue->Group)
    {
        FileResult& Result = Entry.Result;
        if (Stopped)
        {
            AbandonReplaceFileContents(&Entry.Pending);
            Result.Outcome = FileUntouched;
            Result.Reason = LeftUnsaid;
        }
        else
        {
            Result.Outcome = OutcomeOfReplace(FinishReplaceFileContents(&Entry.Pending), &Result);
            Result.ResultLeftAt = Entry.Pending.ResultLeftAt;
            if (Entry.Pending.Settling)
            {
                Queue->Settling.push_back(std::move(Entry.Pending));
                Entry.Pending = PendingReplace();
            }
            Stopped = FailureStopsTheJob(Result, Queue->KeepGoing);
        }
        Finished->push_back(std::move(Result));
    }
    Queue->Group.clear();
    Queue->GroupBytes = 0;
    Queue->GroupDue = 0;
    SettleReplaces(Queue, SettleIfOld);
}

void EndWriteQueue(WriteQueue* Queue)
{
    SettleReplaces(Queue, SettleAfterWaiting);
    StopWriter(&Queue->Behind);
}
