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

static int WriteResult(void* Context, PlatformFile* Source, const std::u16string& FilePath,
                       const std::u16string& OutputPath, const WritePiece* Pieces, int PieceCount)
{
    WriteQueue* Queue = static_cast<WriteQueue*>(Context);
    if (!OutputPath.empty())
        return ReachOutputFolder(Queue, OutputPath) && WriteNewFile(OutputPath, Pieces, PieceCount) ? FileRewritten
                                                                                                     : FileWriteFailed;
    QueuedReplace Entry;
    Entry.FilePath = FilePath;
    int Begun = BeginReplaceFileContents(Source, FilePath, Pieces, PieceCount, &Entry.Pending);
    if (Begun == ReplaceFailed) return FileWriteFailed;
    if (Begun == ReplaceDone)
    {
        Queue->GroupDue = !Queue->Group.empty();  // those before it are not to stay behind
        return FileRewritten;
    }
    for (int I = 0; I < PieceCount; I++) Queue->GroupBytes += Pieces[I].Length;
    Queue->Group.push_back(std::move(Entry));
    return FileQueued;
}

void StartWriteQueue(WriteQueue* Queue)
{
    Queue->Writer = {Queue, WriteResult};
    Queue->Group.clear();
    Queue->GroupBytes = 0;
    Queue->GroupDue = 0;
    Queue->FolderThere.clear();
    Queue->SweptFolders.clear();
}

int IsWriteQueueDue(const WriteQueue* Queue)
{
    return Queue->GroupDue || Queue->Group.size() >= GroupFileLimit || Queue->GroupBytes >= GroupByteLimit;
}

int FlushWriteQueue(WriteQueue* Queue, int32_t* PutInPlace, std::u16string* FailedPath)
{
    *PutInPlace = 0;
    int Failed = 0;
    for (QueuedReplace& Entry : Queue->Group)
    {
        if (Failed)
        {
            AbandonReplaceFileContents(&Entry.Pending);
        }
        else if (FinishReplaceFileContents(&Entry.Pending))
        {
            (*PutInPlace)++;
        }
        else
        {
            *FailedPath = Entry.FilePath;
            Failed = 1;
        }
    }
    Queue->Group.clear();
    Queue->GroupBytes = 0;
    Queue->GroupDue = 0;
    return !Failed;
}
