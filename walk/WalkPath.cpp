#include "walk/WalkPath.h"

#include <vector>

#include "platform/Platform.h"
#include "slimmer/ProcessFile.h"
#include "walk/JobState.h"
#include "walk/Outcomes.h"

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

// Shows "<path>　\n\n<what went wrong>", with the system's reason when the
// job goes on past single failures.
static void ReportFailure(const FileResult& Result)
{
    // A result that is the only copy left of its file is named where it is.
    std::u16string Text = Result.ResultLeftAt.empty() ? Result.FilePath : Result.ResultLeftAt;
    Text += Result.Outcome == FileNoMemory ? MemoryMessageEnding : WriteMessageEnding;
    if (Job.Options.KeepGoing && !Result.FailureText.empty()) Text += u"(" + Result.FailureText + u")";
    ShowUserMessage(Text, MESSAGE_PLAIN);
}

// Counts one MP3 file whose result is known, shows a failure and hands the
// result to the front end. A failure that stops the job sets AbortRequested;
// answers 0 then.
static int SettleFile(const FileResult& Result)
{
    int GoOn = 1;
    switch (Result.Outcome)
    {
    case FileRewritten:
        Job.RewrittenCount++;
        if (Result.Identical) Job.IdenticalCount++;
        Job.BytesSaved += (int64_t)Result.SizeBefore - (int64_t)Result.SizeAfter;
        break;
    case FileUntouched:
        if (Result.Reason != LeftUnsaid) Job.LeftAlone[Result.Reason]++;
        break;
    case FileNoMemory:
    case FileWriteFailed:
        Job.FailedCount++;
        ReportFailure(Result);
        if (FailureStopsTheJob(Result, Job.Options.KeepGoing))
        {
            Job.StoppedByFailure = 1;
            Job.AbortRequested = 1;
            GoOn = 0;
        }
        break;
    default:
        break;
    }
    if (Job.FileSettled && Result.Outcome != FileQueued && !(Result.Outcome == FileUntouched && Result.Reason == LeftUnsaid))
        Job.FileSettled(&Result);
    return GoOn;
}

// Settles the results the queue hands over (see FlushWriteQueue). Files
// walked behind a failure that stopped the job, whose results were given up
// unwritten, are not counted: the walk stopped before them.
static int SettleQueuedFiles(WriteQueue* Queue, int WaitForAll)
{
    std::vector<FileResult> Finished;
    FlushWriteQueue(Queue, &Finished, WaitForAll);
    int GoOn = 1;
    for (const FileResult& Result : Finished) GoOn = SettleFile(Result) && GoOn;
    Job.FileCount -= Queue->GivenUpOutputs;
    Job.Mp3Count -= Queue->GivenUpOutputs;
    return GoOn;
}

int FinishQueuedFiles(WriteQueue* Queue) { return SettleQueuedFiles(Queue, 1); }

// Into an output folder, a file that is not rewritten is copied as it is when
// the job asks for a whole copy of the tree, else counted as left out.
static void CopyOrLeaveOut(WriteQueue* Queue, const std::u16string& FullPath, const std::u16string& OutputPath)
{
    if (!Job.Options.CopyOthers)
    {
        Job.NotInOutputCount++;
        return;
    }
    FileResult Copy;
    Copy.FilePath = FullPath;
    Copy.Outcome = CopyToOutput(Queue, &Copy, OutputPath);
    if (Copy.Outcome == FileRewritten)
        Job.CopiedCount++;
    else
        SettleFile(Copy);
}

void WalkFile(WriteQueue* Queue, const std::u16string& FullPath, const std::u16string& OutputPath)
{
    Job.FileCount++;
    if (Job.ShowsProgress)
    {
        std::u16string Shown;
        ShortenForDisplay(&Shown, FullPath);
        SetProgressText(Shown);
    }
    int IsMp3 = IsMp3Name(FullPath);
    if (IsMp3) Job.Mp3Count++;
    if (Job.AbortRequested) return;
    FileResult Result;
    if (IsMp3) ProcessFile(FullPath, OutputPath, &Job.Options.Slim, &Queue->Writer, &Result);
    // Results still being written behind the walk go first, so that files
    // are settled in the order they were walked; when one of them stops the
    // job, the walk has not reached this file.
    if ((!IsMp3 || Result.Outcome != FileQueued) && HasOutputsWaiting(Queue) && !FinishQueuedFiles(Queue))
    {
        Job.FileCount--;
        if (IsMp3) Job.Mp3Count--;
        return;
    }
    if (!OutputPath.empty() && (!IsMp3 || Result.Outcome == FileUntouched)) CopyOrLeaveOut(Queue, FullPath, OutputPath);
    if (!IsMp3) return;
    if (Result.Outcome == FileNoMemory || (Result.Outcome == FileWriteFailed && FailureStopsTheJob(Result, Job.Options.KeepGoing)))
    {
        // The files waiting were done before this one: they go first, and
        // when one of them stops the job, this file is not reported.
        if (FinishQueuedFiles(Queue)) SettleFile(Result);
        return;
    }
    SettleFile(Result);
    if (IsWriteQueueDue(Queue)) SettleQueuedFiles(Queue, 0);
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
    FolderIdentity OutputRoot;           // the output root, once it exists
    int OutputRootKnown;
};

// Answers 1 when Folder is the output root: the walk does not go into its
// own output, however it meets it (a link, a bind mount).
static int IsOutputRoot(WalkState* Walk, const FolderIdentity& Folder)
{
    if (Job.OutputRoot.empty()) return 0;
    if (!Walk->OutputRootKnown) Walk->OutputRootKnown = GetFolderIdentity(Job.OutputRoot, &Walk->OutputRoot);
    return Walk->OutputRootKnown && Walk->OutputRoot.Volume == Folder.Volume && Walk->OutputRoot.Index == Folder.Index;
}

static void WalkEntry(uint32_t Attributes, const std::u16string& Name, const std::u16string& ParentPath,
                      WalkState* Walk)
{
    if (Job.AbortRequested) return;
    std::u16string FullPath = ParentPath.empty() ? Name : ParentPath + PathSeparator + Name;
    if (!(Attributes & FILE_ATTRIBUTE_DIRECTORY_BIT))
    {
        // A temporary file of a run that was stopped is no user file. It is
        // removed in place; into an output folder the source tree is only read.
        if (IsTemporaryName(Name))
        {
            if (Job.OutputRoot.empty() && !Job.Options.DryRun) RemoveStaleTemporaryFile(FullPath);
            return;
        }
        std::u16string OutputPath;
        if (!Job.OutputRoot.empty()) OutputPath = OutputPathOf(FullPath);
        WalkFile(&Walk->Queue, FullPath, OutputPath);
        return;
    }
    if (Name == u"." || Name == u"..") return;

    FolderIdentity Identity;
    int Known = GetFolderIdentity(FullPath, &Identity);
    if (Known && (IsActiveFolder(Walk->Active, Identity) || IsOutputRoot(Walk, Identity))) return;
    FolderListing Listing;
    FolderEntry Entry;
    if (!StartFolderListing(FullPath, &Listing, &Entry))  // cannot be listed: skipped
    {
        // What is still written behind the walk goes first; when it stops
        // the job, the walk has not reached this folder.
        int Failure = LastFailureKind();
        if (HasOutputsWaiting(&Walk->Queue) && !FinishQueuedFiles(&Walk->Queue)) return;
        if (Failure == FailureNoResources)
        {
            // No descriptor or memory left: no later folder or file could be
            // opened either.
            FileResult Stopped;
            Stopped.FilePath = FullPath;
            Stopped.Outcome = FileNoMemory;
            SettleFile(Stopped);
            return;
        }
        Job.UnlistedFolders++;
        return;
    }
    if (Known) Walk->Active.push_back(Identity);
    // In place, what a stopped run left here goes before any file of the
    // folder is read: removing a second name of a file changes the file's
    // status, which would make it look changed while its result waits.
    if (Job.OutputRoot.empty() && !Job.Options.DryRun) RemoveStaleTemporaryFiles(FullPath);
    WalkEntry(Entry.Attributes, Entry.Name, FullPath, Walk);
    while (NextFolderEntry(&Listing, &Entry))
    {
        if (Job.AbortRequested) break;
        WalkEntry(Entry.Attributes, Entry.Name, FullPath, Walk);
    }
    EndFolderListing(&Listing);
    if (Known) Walk->Active.pop_back();
}

std::u16string OutputPathOf(const std::u16string& FullPath)
{
    size_t Start = Job.SourceBaseDir.size();
    if (Start < FullPath.size() && FullPath[Start] == PathSeparator) Start++;
    const std::u16string& Root = Job.OutputRoot;
    std::u16string Joined = Root;
    if (Root.empty() || Root.back() != PathSeparator) Joined += PathSeparator;
    return Joined.append(FullPath, Start, std::u16string::npos);
}

void WalkPath(uint32_t Attributes, const std::u16string& Name, const std::u16string& ParentPath)
{
    WalkState Walk;
    Walk.OutputRootKnown = 0;
    StartWriteQueue(&Walk.Queue, Job.Options.DryRun, Job.Options.Slim.KeepTimes, Job.Options.KeepGoing,
                    Job.Options.WriteBehind);
    // A folder target's tree is only read; a file target is kept apart from
    // its result by the check of each destination against its source.
    if (!Job.OutputRoot.empty() && (Job.SourceAttributes & FILE_ATTRIBUTE_DIRECTORY_BIT))
        Walk.Queue.Folders.TargetKnown = GetFolderIdentity(Job.SourceBaseDir, &Walk.Queue.Folders.Target);
    WalkEntry(Attributes, Name, ParentPath, &Walk);
    FinishQueuedFiles(&Walk.Queue);  // the last results, also after a stop
    EndWriteQueue(&Walk.Queue);
}
