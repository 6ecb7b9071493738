#include "walk/WriteQueue.h"

#include "walk/Outcomes.h"

static const uint64_t GroupByteLimit = (uint64_t)64 << 20;

// Shares the run's descriptors out: the walk's held folders take an eighth
// of what is above 16, 1 to 32; DescriptorsKept are kept for what a run
// holds besides (the standard streams, its lock and the lock's folder, a
// listing, one file's open with the copy it looks for, the first step of its
// replace); of the rest the group takes three fifths, a replace there
// holding its source, the source's folder and its new file, and the old
// files held after their replace the others, each with its folder. One of
// each at least, so that under 16 descriptors a run may still meet the
// memory failure of no descriptor left.
static const size_t DescriptorsKept = 10;
static void ShareDescriptors(WriteQueue* Queue)
{
    size_t Budget = DescriptorBudget();
    size_t Held = (Budget > 16 ? Budget - 16 : 0) / 8 + 1;
    Queue->HeldFolderLimit = Held < 32 ? Held : 32;
    size_t Kept = DescriptorsKept + Queue->HeldFolderLimit;
    size_t Spare = Budget > Kept ? Budget - Kept : 0;
    size_t Group = Spare / 5;
    Queue->GroupFileLimit = Group < 1 ? 1 : Group > 64 ? 64 : Group;
    size_t Left = Spare > 3 * Queue->GroupFileLimit ? Spare - 3 * Queue->GroupFileLimit : 0;
    Queue->SettlingLimit = Left < 2 ? 1 : Left / 2 > 64 ? 64 : Left / 2;
}

const SettleTiming WalkSettleTiming = {50000000, 100000000};

// Answers State, or OutputNameTaken when the destination is ready but a
// file of this run is there already. Asked just before a write, when
// nothing else of the run is being written.
static int StateBeforeWrite(WriteQueue* Queue, int State, const std::u16string& OutputPath)
{
    if (State == OutputFolderReady && IsTakenByRun(Queue->Folders.Written, &Queue->Folders.There, OutputPath))
        return OutputNameTaken;
    return State;
}

// Hands the copy to the writer, its destination reached as WriteOutput
// reaches a result's; NoRoomBehind where it is to be made at once.
static int CopyBehind(WriteQueue* Queue, FileResult* Result, const std::u16string& OutputPath)
{
    if (!Queue->WriteBehind || !Queue->Group.empty()) return NoRoomBehind;
    int NewFolder = !IsInFolderThere(&Queue->Folders, OutputPath);
    int Scarce = Queue->GroupFileLimit < 8;
    if (NewFolder && (Scarce ? WaitForWriter(&Queue->Behind) : WaitForWrites(&Queue->Behind)))
    {
        Result->Reason = LeftUnsaid;
        return FileUntouched;
    }
    // A destination not ready is told at once, in its order.
    if (ReachDestination(&Queue->Folders, Result->FilePath, OutputPath) != OutputFolderReady ||
        !StartWriter(&Queue->Behind))
        return NoRoomBehind;
    return QueueCopy(&Queue->Behind, Result, &Queue->Folders.There, OutputPath);
}

int CopyToOutput(WriteQueue* Queue, FileResult* Result, const std::u16string& OutputPath, int Behind)
{
    if (Queue->DryRun) return FileRewritten;
    Result->WholeCopy = 1;
    if (Behind) return CopyBehind(Queue, Result, OutputPath);
    int State = StateBeforeWrite(Queue, ReachDestination(&Queue->Folders, Result->FilePath, OutputPath), OutputPath);
    int Written =
        State == OutputFolderReady && CopyWholeFileIn(&Queue->Folders.There, Result->FilePath, OutputPath, Queue->KeepTimes);
    if (Written) RememberWritten(Queue->Folders.Written, &Queue->Folders.There, OutputPath);
    return OutputOutcome(Result, State, Written);
}

// Begins the new file of a result into the output folder and puts it in the
// group, which names it once its flush is waited for with the others.
static int QueueNewFile(WriteQueue* Queue, FileResult* Result, const std::u16string& OutputPath,
                        const WritePiece* Pieces, int PieceCount, const PlatformFile* Source)
{
    QueuedReplace Entry;
    if (!DuplicateFolder(&Queue->Folders.There, &Entry.Folder)) return OutcomeOfReplace(ReplaceFailed, Result);
    int Begun = BeginNewFileIn(&Entry.Folder, OutputPath, Pieces, PieceCount, Source, Queue->KeepTimes, &Entry.Pending);
    if (Begun != ReplacePending)
    {
        if (Begun == ReplaceDone) RememberWritten(Queue->Folders.Written, &Entry.Folder, OutputPath);
        CloseFolder(&Entry.Folder);
        return OutcomeOfReplace(Begun, Result);
    }
    Queue->GroupBytes += TotalLength(Pieces, PieceCount);
    Entry.OutputPath = OutputPath;
    Entry.Result = *Result;
    Entry.Result.Outcome = FileQueued;
    Queue->Group.push_back(std::move(Entry));
    return FileQueued;
}

// Into the output folder: the result is handed to the writer when it may be,
// else begun at once and put in the group once those handed over before it
// are named (so that no two threads name files at once, and the results
// come back in their order; while the group holds results, those behind
// them go there too). A folder not met before is reached only once those
// handed over before it are written, so that a failure among them that
// stops the job leaves no folder made for a file behind it; one found only
// when their flushes are waited for may leave it made, and empty.
static int WriteOutput(WriteQueue* Queue, PlatformFile* Source, FileResult* Result, const std::u16string& OutputPath,
                       const WritePiece* Pieces, int PieceCount)
{
    uint64_t Length = HeldLength(Pieces, PieceCount);
    int Behind = Queue->WriteBehind && FitsBehind(Length) && Queue->Group.empty();
    int NewFolder = !IsInFolderThere(&Queue->Folders, OutputPath);
    // With few descriptors, the writer holds none while a folder is made.
    int Scarce = Queue->GroupFileLimit < 8;
    if (Queue->WriteBehind && ((!Behind || (NewFolder && Scarce)) ? WaitForWriter(&Queue->Behind)
                                                                     : NewFolder && WaitForWrites(&Queue->Behind)))
    {
        Result->Reason = LeftUnsaid;
        return FileUntouched;
    }
    int State = ReachDestination(&Queue->Folders, Result->FilePath, OutputPath);
    if (State == OutputFolderReady && Behind && StartWriter(&Queue->Behind))
    {
        int Queued =
            QueueOutput(&Queue->Behind, Source, Result, &Queue->Folders.There, OutputPath, Pieces, PieceCount, Length);
        if (Queued != NoRoomBehind) return Queued;
    }
    State = StateBeforeWrite(Queue, State, OutputPath);
    if (State != OutputFolderReady) return OutputOutcome(Result, State, 0);
    return QueueNewFile(Queue, Result, OutputPath, Pieces, PieceCount, Source);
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
    Queue->GroupBytes += TotalLength(Pieces, PieceCount);
    Entry.Result = *Result;
    Entry.Result.Outcome = FileQueued;
    Queue->Group.push_back(std::move(Entry));
    return FileQueued;
}

void KeepWrittenFiles(WriteQueue* Queue, WrittenFiles* Written)
{
    Queue->Folders.Written = Written;
    Queue->Behind.Written = Written;
}

void StartWriteQueue(WriteQueue* Queue, int DryRun, int KeepTimes, int KeepGoing, int WriteBehind)
{
    ResetWriter(&Queue->Behind, KeepTimes, KeepGoing);
    Queue->Writer = {Queue, WriteResult};
    Queue->WriteBehind = WriteBehind;
    Queue->GivenUpOutputs = 0;
    Queue->DryRun = DryRun;
    Queue->KeepTimes = KeepTimes;
    Queue->KeepGoing = KeepGoing;
    Queue->Group.clear();
    Queue->Settling.clear();
    Queue->GroupBytes = 0;
    Queue->GroupDue = 0;
    Queue->Folders.TargetKnown = 0;
    ResetOutputFolders(&Queue->Folders);
    ShareDescriptors(Queue);
    Queue->Behind.GroupLimit = Queue->GroupFileLimit;  // a new file and its folder each, where a replace holds three
}

int IsWriteQueueDue(WriteQueue* Queue)
{
    if (Queue->GroupDue || Queue->Group.size() >= Queue->GroupFileLimit || Queue->GroupBytes >= GroupByteLimit)
        return 1;
    return Queue->WriteBehind && HasOutputs(&Queue->Behind, 1);
}

int HasOutputsWaiting(WriteQueue* Queue)
{
    return Queue->WriteBehind && HasOutputs(&Queue->Behind, 0);
}

// Settles the replaces in Queue->Settling from the oldest on, and hands
// their results over: with SettleIfOld those old enough, and those beyond
// SettlingLimit at once.
static void SettleReplaces(WriteQueue* Queue, int When, std::vector<FileResult>* Finished)
{
    while (!Queue->Settling.empty())
    {
        QueuedReplace& Entry = Queue->Settling.front();
        int Answer = SettleReplaceFileContents(
            &Entry.Pending, Queue->Settling.size() > Queue->SettlingLimit ? SettleAtOnce : When, WalkSettleTiming);
        if (Answer == ReplacePending) return;
        Entry.Result.Outcome = OutcomeOfReplace(Answer, &Entry.Result);
        Finished->push_back(std::move(Entry.Result));
        Queue->Settling.pop_front();
    }
}

// The second step of an entry of the group: its replace finished, or its
// new file in the output folder named unless a file of the run took the
// name meanwhile (one before it in the group, of a name that the file
// system takes for the same).
static int FinishEntry(WriteQueue* Queue, QueuedReplace* Entry)
{
    if (Entry->OutputPath.empty()) return OutcomeOfReplace(FinishReplaceFileContents(&Entry->Pending), &Entry->Result);
    int Outcome;
    if (IsTakenByRun(Queue->Folders.Written, &Entry->Folder, Entry->OutputPath))
    {
        AbandonReplaceFileContents(&Entry->Pending);
        Outcome = OutputOutcome(&Entry->Result, OutputNameTaken, 0);
    }
    else
    {
        int Answer = FinishReplaceFileContents(&Entry->Pending);
        if (Answer == ReplaceDone) RememberWritten(Queue->Folders.Written, &Entry->Folder, Entry->OutputPath);
        Outcome = OutcomeOfReplace(Answer, &Entry->Result);
    }
    CloseFolder(&Entry->Folder);
    return Outcome;
}

// Finishes the group's entries in the order they were written and adds
// their results to *Finished (or keeps those whose old files settle);
// answers 1 when a failure among them stopped the job, the entries behind
// it given up.
static int FinishGroup(WriteQueue* Queue, std::vector<FileResult>* Finished)
{
    int Stopped = 0;
    for (QueuedReplace& Entry : Queue->Group)
    {
        FileResult& Result = Entry.Result;
        if (Stopped)
        {
            AbandonReplaceFileContents(&Entry.Pending);
            CloseFolder(&Entry.Folder);
            Result.Outcome = FileUntouched;
            Result.Reason = LeftUnsaid;
        }
        else
        {
            Result.Outcome = FinishEntry(Queue, &Entry);
            Result.ResultLeftAt = Entry.Pending.ResultLeftAt;
            Stopped = FailureStopsTheJob(Result, Queue->KeepGoing);
        }
        if (IsReplaceSettling(&Entry.Pending))
            Queue->Settling.push_back(std::move(Entry));
        else
            Finished->push_back(std::move(Result));
    }
    Queue->Group.clear();
    Queue->GroupBytes = 0;
    Queue->GroupDue = 0;
    return Stopped;
}

void FlushWriteQueue(WriteQueue* Queue, std::vector<FileResult>* Finished, int WaitForAll)
{
    Queue->GivenUpOutputs = TakeOutputs(&Queue->Behind, Finished, WaitForAll);
    FinishGroup(Queue, Finished);
    SettleReplaces(Queue, WaitForAll ? SettleAfterWaiting : SettleIfOld, Finished);
}

void EndWriteQueue(WriteQueue* Queue)
{
    std::vector<FileResult> Uncounted;
    SettleReplaces(Queue, SettleAfterWaiting, &Uncounted);
    StopWriter(&Queue->Behind);
    ResetOutputFolders(&Queue->Folders);
}
