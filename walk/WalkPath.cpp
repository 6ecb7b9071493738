#include "walk/WalkPath.h"

#include <vector>

#include "platform/Platform.h"
#include "slimmer/ProcessFile.h"
#include "walk/JobState.h"

void ShortenForDisplay(std::u16string* Dest, const std::u16string& Path)
{
    if (Path.size() <= 50)
    {
        *Dest = Path;
        return;
    }
    *Dest = Path.substr(0, 9) + u" ... " + Path.substr(Path.size() - 40);
}

static const char16_t MemoryMessageEnding[] = u"　\n\nメモリ不足です　";
static const char16_t WriteMessageEnding[] = u"　\n\n書き込みに失敗しました　";

// Shows "<path>　\n\n<what went wrong>" and stops the job after this file.
static void ReportAndAbort(const std::u16string& FilePath, const char16_t* Ending)
{
    ShowUserMessage(FilePath + Ending, MESSAGE_PLAIN);
    Job.AbortRequested = 1;
}

int FinishQueuedFiles(WriteQueue* Queue)
{
    int32_t PutInPlace = 0;
    std::u16string FailedPath;
    int Done = FlushWriteQueue(Queue, &PutInPlace, &FailedPath);
    Job.RewrittenCount += PutInPlace;
    if (!Done) ReportAndAbort(FailedPath, WriteMessageEnding);
    return Done;
}

void WalkFile(WriteQueue* Queue, const std::u16string& FullPath, const std::u16string& OutputPath)
{
    Job.FileCount++;
    if (Job.ProgressDialog)
    {
        std::u16string Shown;
        ShortenForDisplay(&Shown, FullPath);
        SetProgressText(Shown);
    }
    if (!IsMp3Name(FullPath)) return;
    Job.Mp3Count++;
    if (Job.AbortRequested) return;
    int Outcome = ProcessFile(FullPath, OutputPath, &Queue->Writer);
    if (Outcome == FileRewritten) Job.RewrittenCount++;
    if (Outcome == FileNoMemory || Outcome == FileWriteFailed)
    {
        // The files waiting were done before this one: they go first.
        if (FinishQueuedFiles(Queue))
            ReportAndAbort(FullPath, Outcome == FileNoMemory ? MemoryMessageEnding : WriteMessageEnding);
    }
    else if (IsWriteQueueDue(Queue))
    {
        FinishQueuedFiles(Queue);
    }
}

// Answers 1 when the folder is one the walk is already inside: entering it
// again through a link would go round for ever.
static int IsActiveFolder(const std::vector<FolderIdentity>& Active, const FolderIdentity& Folder)
{
    for (const FolderIdentity& Other : Active)
        if (Other.Volume == Folder.Volume && Other.Index == Folder.Index) return 1;
    return 0;
}

// What one walk carries down its tree.
struct WalkState
{
    WriteQueue Queue;
    std::vector<FolderIdentity> Active;  // the folders the walk is inside, outermost first
};

static void WalkEntry(uint32_t Attributes, const std::u16string& Name, const std::u16string& ParentPath,
                      WalkState* Walk)
{
    if (Job.AbortRequested) return;
    std::u16string FullPath = ParentPath.empty() ? Name : ParentPath + PathSeparator + Name;
    if (!(Attributes & FILE_ATTRIBUTE_DIRECTORY_BIT))
    {
        // A temporary file of a run that was stopped is no user file.
        if (IsTemporaryName(Name))
        {
            RemoveStaleTemporaryFile(FullPath);
            return;
        }
        std::u16string OutputPath;
        if (!Job.OutputRoot.empty()) OutputPath = Job.OutputRoot + FullPath.substr(Job.SourceBaseDir.size());
        WalkFile(&Walk->Queue, FullPath, OutputPath);
        return;
    }
    if (Name == u"." || Name == u"..") return;

    FolderIdentity Identity;
    int Known = GetFolderIdentity(FullPath, &Identity);
    if (Known && IsActiveFolder(Walk->Active, Identity)) return;
    FolderListing Listing;
    FolderEntry Entry;
    if (!StartFolderListing(FullPath, &Listing, &Entry)) return;  // cannot be listed: skipped
    if (Known) Walk->Active.push_back(Identity);
    WalkEntry(Entry.Attributes, Entry.Name, FullPath, Walk);
    while (NextFolderEntry(&Listing, &Entry))
    {
        if (Job.AbortRequested) break;
        WalkEntry(Entry.Attributes, Entry.Name, FullPath, Walk);
    }
    EndFolderListing(&Listing);
    if (Known) Walk->Active.pop_back();
}

void WalkPath(uint32_t Attributes, const std::u16string& Name, const std::u16string& ParentPath)
{
    WalkState Walk;
    StartWriteQueue(&Walk.Queue);
    WalkEntry(Attributes, Name, ParentPath, &Walk);
    FinishQueuedFiles(&Walk.Queue);  // the last in-place results, also after a stop
}
