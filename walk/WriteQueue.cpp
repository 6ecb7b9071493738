#include "walk/WriteQueue.h"

static const size_t GroupFileLimit = 64;
static const uint64_t GroupByteLimit = (uint64_t)64 << 20;

// Makes sure the folder of OutputPath exists. Answers 0 when it cannot be made.
static int ReachOutputFolder(WriteQueue* Queue, const std::u16string& OutputPath)
{
    std::u16string Folder = FolderOf(OutputPath);
    if (Folder == Queue->FolderThere) return 1;  // the files of one folder come one after another
    Queue->FolderThere.clear();
    if (GetPathAttributes(Folder) != NO_PATH_ATTRIBUTES)
    {
        if (Queue->SweptFolders.insert(Folder).second) RemoveStaleTemporaryFiles(Folder);
    }
    else if (CreateDirectoryTree(Folder))
    {
        Queue->SweptFolders.insert(Folder);  // new: nothing stale in it
    }
    else
    {
        return 0;
    }
    Queue->FolderThere = Folder;
    return 1;
}

static int WriteResult(void* Context, PlatformFile* Source, FileResult* Result, const std::u16string& OutputPath,
                       const WritePiece* Pieces, int PieceCount)
{
    WriteQueue* Queue = static_cast<WriteQueue*>(Context);
    if (Queue->DryRun) return FileRewritten;
    if (!OutputPath.empty())
    {
        int Written = ReachOutputFolder(Queue, OutputPath) &&
                      WriteNewFile(OutputPath, Pieces, PieceCount, Source, Queue->KeepTimes);
        return OutcomeOfReplace(Written ? ReplaceDone : ReplaceFailed, Result);
    }
    QueuedReplace Entry;
    int Begun = BeginReplaceFileContents(Source, Result->FilePath, Pieces, PieceCount, Queue->KeepTimes, &Entry.Pending);
    if (Begun == ReplaceDone) Queue->GroupDue = !Queue->Group.empty();  // those before it are not to stay behind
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
    Queue->GroupBytes = 0;
    Queue->GroupDue = 0;
    Queue->FolderThere.clear();
    Queue->SweptFolders.clear();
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
            Stopped = FailureStopsTheJob(Result, Queue->KeepGoing);
        }
        Finished->push_back(std::move(Result));
    }
    Queue->Group.clear();
    Queue->GroupBytes = 0;
    Queue->GroupDue = 0;
}
