#include "walk/WriteQueue.h"

static const size_t GroupFileLimit = 64;
static const uint64_t GroupByteLimit = (uint64_t)64 << 20;
static const size_t SettlingLimit = 64;  // old files held after their replace, a descriptor each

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

static int WriteResult(void* Context, PlatformFile* Source, FileResult* Result, const std::u16string& OutputPath,
                       const WritePiece* Pieces, int PieceCount)
{
    WriteQueue* Queue = static_cast<WriteQueue*>(Context);
    if (Queue->DryRun) return FileRewritten;
    if (!OutputPath.empty())
    {
        int State = ReachDestination(Queue, Result->FilePath, OutputPath);
        int Written = State == OutputFolderReady && WriteNewFile(OutputPath, Pieces, PieceCount, Source, Queue->KeepTimes);
        return OutputOutcome(Result, State, Written);
    }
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

void StartWriteQueue(WriteQueue* Queue, int DryRun, int KeepTimes, int KeepGoing)
{
    Queue->Writer = {Queue, WriteResult};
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

int IsWriteQueueDue(const WriteQueue* Queue)
{
    return Queue->GroupDue || Queue->Group.size() >= GroupFileLimit || Queue->GroupBytes >= GroupByteLimit;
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

void FlushWriteQueue(WriteQueue* Queue, std::vector<FileResult>* Finished)
{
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

void EndWriteQueue(WriteQueue* Queue) { SettleReplaces(Queue, SettleAfterWaiting); }
