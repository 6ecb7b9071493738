#include "walk/WalkPath.h"

#include <algorithm>
#include <utility>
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
static const char16_t ReadMessageEnding[] = u"　\n\n読み込みに失敗しました　";

// Shows "<path>　\n\n<what went wrong>", with the system's reason when the
// job goes on past single failures.
static void ReportFailure(const FileResult& Result)
{
    if (Job.FileFailed)
    {
        Job.FileFailed(&Result);
        return;
    }
    // A result that is the only copy left of its file is named where it is.
    std::u16string Text = Result.ResultLeftAt.empty() ? Result.FilePath : Result.ResultLeftAt;
    Text += Result.Outcome == FileNoMemory     ? MemoryMessageEnding
            : Result.Outcome == FileReadFailed ? ReadMessageEnding
                                               : WriteMessageEnding;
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
    case FileReadFailed:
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
    int GivenUpCopies = 0;
    for (const FileResult& Result : Finished)
    {
        if (Result.WholeCopy && Result.Outcome == FileRewritten)
        {
            Job.CopiedCount++;
            continue;
        }
        GivenUpCopies += Result.WholeCopy && Result.Outcome == FileUntouched && Result.Reason == LeftUnsaid;
        GoOn = SettleFile(Result) && GoOn;
    }
    Job.FileCount -= Queue->GivenUpOutputs;
    Job.Mp3Count -= Queue->GivenUpOutputs - GivenUpCopies;
    return GoOn;
}

int FinishQueuedFiles(WriteQueue* Queue) { return SettleQueuedFiles(Queue, 1); }

// Into an output folder, a file that is not rewritten is copied as it is when
// the job asks for a whole copy of the tree, else counted as left out. With
// Behind, the copy is made behind the walk where it can be, and counted
// when it is taken back.
static void CopyOrLeaveOut(WriteQueue* Queue, const std::u16string& FullPath, const std::u16string& OutputPath,
                           int Behind)
{
    if (!Job.Options.CopyOthers)
    {
        Job.NotInOutputCount++;
        return;
    }
    FileResult Copy = FileResult();
    Copy.FilePath = FullPath;
    // A copy is the file as it is, its times too, as cp -p makes it.
    int KeepTimes = Queue->KeepTimes;
    Queue->KeepTimes = 1;
    Copy.Outcome = Behind ? CopyToOutput(Queue, &Copy, OutputPath, 1) : NoRoomBehind;
    // Made at once, after the results handed over before it; when one of
    // them stops the job, the walk has not reached this file.
    int Reached = Copy.Outcome != NoRoomBehind || !HasOutputsWaiting(Queue) || FinishQueuedFiles(Queue);
    if (Reached && Copy.Outcome == NoRoomBehind) Copy.Outcome = CopyToOutput(Queue, &Copy, OutputPath);
    Queue->KeepTimes = KeepTimes;
    if (!Reached || (Copy.Outcome == FileUntouched && Copy.Reason == LeftUnsaid))
        Job.FileCount--;
    else if (Copy.Outcome == FileRewritten)
        Job.CopiedCount++;
    else if (Copy.Outcome != FileQueued)
        SettleFile(Copy);
}

// The identity of the file at FullPath (in Folder, when given), a link
// followed; answers 0 when it cannot be had.
static int FileIdentityOf(const std::u16string& FullPath, const PlatformFolder* Folder, FileIdentity* Identity)
{
    return Folder ? GetIdentityIn(Folder, FullPath, Identity) : GetFolderIdentity(FullPath, Identity);
}

// The sources of waiting results that a walk remembers at most; beyond
// them, the results go first and are forgotten, so the memory they take
// does not grow with the tree when results are written behind the walk.
static const size_t WaitingFileLimit = 4096;

// Answers 1 when the results waiting in Queue are to be put in place before
// the file at FullPath is done: it is one of their sources, met again under
// another name (a second name of it, or through a link to a folder met
// before), which its result holds until it is in place; or the walk
// remembers as many sources as it may. *Known 1 when the file's identity
// was looked up on the way, into *Identity.
static int MustFinishFirst(WriteQueue* Queue, const std::u16string& FullPath, const PlatformFolder* Folder,
                           FileIdentity* Identity, int* Known)
{
    *Known = 0;
    if (Queue->Group.empty() && !HasOutputsWaiting(Queue)) Queue->WaitingFiles.clear();
    if (Queue->WaitingFiles.size() >= WaitingFileLimit) return 1;
    *Known = !Queue->WaitingFiles.empty() && FileIdentityOf(FullPath, Folder, Identity);
    return *Known && Queue->WaitingFiles.count({Identity->Volume, Identity->Index});
}

void WalkFile(WriteQueue* Queue, const std::u16string& FullPath, const std::u16string& OutputPath,
              const PlatformFolder* Folder)
{
    Job.FileCount++;
    if (Job.ShowsProgress)
    {
        std::u16string Shown;
        if (Job.Options.WholeProgressPath)
            Shown = FullPath;
        else
            ShortenForDisplay(&Shown, FullPath);
        SetProgressText(Shown);
    }
    int IsMp3 = IsMp3Name(FullPath);
    if (IsMp3) Job.Mp3Count++;
    if (Job.AbortRequested) return;
    // A file met again while its result waits is done once that result is
    // in place, as the file it is then: the results waiting go first; when
    // one of them stops the job, the walk has not reached this file. The
    // identity looked up on the way is also the one its result waits under.
    FileIdentity Identity;
    int Known = 0;
    if (IsMp3 && MustFinishFirst(Queue, FullPath, Folder, &Identity, &Known))
    {
        Known = 0;  // the file may be its result by now
        if (!FinishQueuedFiles(Queue))
        {
            Job.FileCount--;
            Job.Mp3Count--;
            return;
        }
        Queue->WaitingFiles.clear();
    }
    FileResult Result;
    if (IsMp3) ProcessFile(FullPath, OutputPath, &Job.Options.Slim, &Queue->Writer, &Result, Folder);
    if (IsMp3 && Result.Outcome == FileQueued && (Known || FileIdentityOf(FullPath, Folder, &Identity)))
        Queue->WaitingFiles.insert({Identity.Volume, Identity.Index});
    // Where the job stops at its first failure, a file that cannot be read
    // stays as it is without a word, as one that cannot be opened.
    if (IsMp3 && Result.Outcome == FileReadFailed && !Job.Options.KeepGoing)
    {
        Result.Outcome = FileUntouched;
        Result.Reason = LeftUnreadable;
    }
    // Results still being written behind the walk go first, so that files
    // are settled in the order they were walked; when one of them stops the
    // job, the walk has not reached this file.
    // A copy of another file goes behind them too.
    int CopiesBehind = !IsMp3 && !OutputPath.empty() && Job.Options.CopyOthers && Queue->WriteBehind;
    if ((!IsMp3 || Result.Outcome != FileQueued) && !CopiesBehind && HasOutputsWaiting(Queue) &&
        !FinishQueuedFiles(Queue))
    {
        Job.FileCount--;
        if (IsMp3) Job.Mp3Count--;
        return;
    }
    // What is no regular file, or lies behind a link of another user, is not
    // copied either: it is left alone once.
    if (!OutputPath.empty() &&
        (!IsMp3 || (Result.Outcome == FileUntouched && Result.Reason != LeftNotAFile &&
                    Result.Reason != LeftOtherUsersLink)))
        CopyOrLeaveOut(Queue, FullPath, OutputPath, CopiesBehind);
    if (!IsMp3) return;
    if (Result.Outcome == FileNoMemory ||
        ((Result.Outcome == FileWriteFailed || Result.Outcome == FileReadFailed) &&
         FailureStopsTheJob(Result, Job.Options.KeepGoing)))
    {
        // The files waiting were done before this one: they go first, and
        // when one of them stops the job, this file is not reported.
        if (FinishQueuedFiles(Queue)) SettleFile(Result);
        return;
    }
    SettleFile(Result);
    if (IsWriteQueueDue(Queue)) SettleQueuedFiles(Queue, 0);
}

// The folders a walk holds open at most (the queue's HeldFolderLimit): those
// of the innermost levels. An outer folder is let go and opened again,
// checked to be the same folder, when the walk comes back to it, so the
// descriptors a walk takes do not grow with the depth of the tree.

// A folder the walk is inside: what its listing holds and the walk has yet
// to visit. The listing is read whole when the folder is entered.
struct FolderFrame
{
    std::vector<FolderEntry> Entries;  // as listed, "." and ".." left out
    size_t Next;                       // the next entry to visit
    size_t PathLength;                 // the length of the walk's path at this folder
    PlatformFolder Folder;             // held while among the innermost HeldFolderLimit; else let go
};

// What one walk carries down its tree. The walk is a loop over a stack of
// folders, not a recursion, so a tree of any depth is walked in memory that
// grows with the depth: one path, and for each folder the entries left.
struct WalkState
{
    WriteQueue Queue;
    FolderIdentities Active;           // the folders the walk is inside: entering one again would go round for ever
    FileIdentity OutputRoot;         // the output root, once it exists
    int OutputRootKnown;
    std::u16string Path;               // the path of the entry being visited
    std::vector<FolderFrame> Folders;  // the folders the walk is inside, outermost first
};

// The identity of the output root, once it exists: from the folder held for
// it, or its name in its held parent while it was missing when the walk began,
// so that no path is looked up while results wait to be written; by its path
// where none is held (a dry run).
static int OutputRootIdentity(const OutputFolders& Folders, FileIdentity* Identity)
{
    if (Folders.Root.Handle == -1 || Folders.RootPath.empty()) return GetFolderIdentity(Job.OutputRoot, Identity);
    if (Folders.RootPath == Job.OutputRoot)
    {
        *Identity = Folders.Root.Identity;
        return 1;
    }
    return GetIdentityIn(&Folders.Root, Job.OutputRoot, Identity);
}

// Answers 1 when Folder is the output root: the walk does not go into its
// own output, however it meets it (a link, a bind mount).
static int IsOutputRoot(WalkState* Walk, const FileIdentity& Folder)
{
    if (Job.OutputRoot.empty()) return 0;
    if (!Walk->OutputRootKnown) Walk->OutputRootKnown = OutputRootIdentity(Walk->Queue.Folders, &Walk->OutputRoot);
    return Walk->OutputRootKnown && SameIdentity(Walk->OutputRoot, Folder);
}

// Visits the file Name at the walk's path, in Folder (null for a file target).
static void VisitFile(WalkState* Walk, const std::u16string& Name, const PlatformFolder* Folder)
{
    // A temporary file of a run that was stopped is no user file. It is
    // removed in place; into an output folder the source tree is only read.
    if (IsTemporaryName(Name))
    {
        if (Job.OutputRoot.empty() && !Job.Options.DryRun) RemoveStaleTemporaryFile(Walk->Path);
        return;
    }
    std::u16string OutputPath;
    if (!Job.OutputRoot.empty()) OutputPath = OutputPathOf(Walk->Path);
    WalkFile(&Walk->Queue, Walk->Path, OutputPath, Folder);
}

// A folder that cannot be opened or listed is skipped and counted; what is
// still written behind the walk goes first, and when it stops the job, the
// walk has not reached this folder. With no descriptor or memory left, no
// later folder or file could be opened either: the job stops. A link of
// another user to a folder is not followed: the entry is left alone, with
// its reason.
static void SkipUnlistedFolder(WalkState* Walk, int Failure)
{
    if (HasOutputsWaiting(&Walk->Queue) && !FinishQueuedFiles(&Walk->Queue)) return;
    if (Failure == FailureOtherUsersLink)
    {
        FileResult Left = FileResult();
        Left.FilePath = Walk->Path;
        Left.Outcome = FileUntouched;
        Left.Reason = LeftOtherUsersLink;
        SettleFile(Left);
        return;
    }
    if (Failure == FailureNoResources)
    {
        FileResult Stopped;
        Stopped.FilePath = Walk->Path;
        Stopped.Outcome = FileNoMemory;
        SettleFile(Stopped);
        return;
    }
    Job.UnlistedFolders++;
}

// Puts the entries of a folder in the order of the job's sort keys; entries
// of equal keys keep the order in which they were listed.
static void SortEntries(std::vector<FolderEntry>* Entries)
{
    std::vector<std::pair<std::string, size_t>> Keys;
    Keys.reserve(Entries->size());
    for (size_t At = 0; At < Entries->size(); At++) Keys.push_back({Job.NameSortKey((*Entries)[At].Name), At});
    std::stable_sort(Keys.begin(), Keys.end(),
                     [](const std::pair<std::string, size_t>& A, const std::pair<std::string, size_t>& B)
                     { return A.first < B.first; });
    std::vector<FolderEntry> Sorted;
    Sorted.reserve(Entries->size());
    for (const std::pair<std::string, size_t>& Key : Keys) Sorted.push_back(std::move((*Entries)[Key.second]));
    Entries->swap(Sorted);
}

static int HoldsTemporaryName(const std::vector<FolderEntry>& Entries)
{
    for (const FolderEntry& Entry : Entries)
        if (IsTemporaryName(Entry.Name)) return 1;
    return 0;
}

// Enters the folder at the walk's path, Entry of the innermost folder (the
// target when Entry is null): its listing becomes the top of the walk's
// stack. A link is followed as the folder it leads to; a folder the walk is
// inside already (met again through a link) and the output root are not
// entered.
static void EnterFolder(WalkState* Walk, const FolderEntry* Entry)
{
    FolderFrame Frame;
    int Opened = 0;
    if (Entry)
    {
        Opened = OpenFolderIn(&Walk->Folders.back().Folder, Entry->Name, Walk->Path, Entry->IsLink, &Frame.Folder);
    }
    else
    {
        Opened = OpenFolder(Walk->Path, &Frame.Folder);
    }
    if (!Opened)
    {
        SkipUnlistedFolder(Walk, LastFailureKind());
        return;
    }
    const FileIdentity& Identity = Frame.Folder.Identity;
    if (Walk->Active.count(Identity) || IsOutputRoot(Walk, Identity))
    {
        CloseFolder(&Frame.Folder);
        return;
    }
    if (!ListFolder(&Frame.Folder, Walk->Path, &Frame.Entries))
    {
        int Failure = LastFailureKind();
        CloseFolder(&Frame.Folder);
        SkipUnlistedFolder(Walk, Failure);
        return;
    }
    if (Job.NameSortKey) SortEntries(&Frame.Entries);
    Walk->Active.insert(Identity);
    // In place, what a stopped run left here goes before any file of the
    // folder is read: removing a second name of a file changes the file's
    // status, which would make it look changed while its result waits. The
    // listing just read tells whether there is any.
    if (Job.OutputRoot.empty() && !Job.Options.DryRun && HoldsTemporaryName(Frame.Entries))
        RemoveStaleTemporaryFilesIn(&Frame.Folder, Walk->Path);
    Frame.Next = 0;
    Frame.PathLength = Walk->Path.size();
    Walk->Folders.push_back(std::move(Frame));
    size_t Held = Walk->Queue.HeldFolderLimit;
    if (Walk->Folders.size() > Held) CloseFolder(&Walk->Folders[Walk->Folders.size() - 1 - Held].Folder);
}

// Leaves the innermost folder. The folder the walk comes back to is opened
// again when it was let go; when it is no longer the folder it was (moved or
// swapped meanwhile), the rest of its entries is not visited and it counts
// as a folder that could not be listed.
static void LeaveFolder(WalkState* Walk)
{
    FolderFrame& Left = Walk->Folders.back();
    Walk->Active.erase(Left.Folder.Identity);
    if (Walk->Folders.size() > 1)
    {
        FolderFrame& Outer = Walk->Folders[Walk->Folders.size() - 2];
        if (Outer.Folder.Handle == -1 &&
            !ReopenParentFolder(&Left.Folder, std::u16string_view(Walk->Path).substr(0, Outer.PathLength),
                                Outer.Folder.Identity, &Outer.Folder))
        {
            Outer.Next = Outer.Entries.size();
            Job.UnlistedFolders++;
        }
    }
    CloseFolder(&Left.Folder);
    Walk->Folders.pop_back();
}

// Visits the entry Name in ParentPath and, for a folder, its whole tree,
// depth first, each folder's entries in the order they were listed.
static void WalkTree(uint32_t Attributes, const std::u16string& Name, const std::u16string& ParentPath,
                     WalkState* Walk)
{
    if (Job.AbortRequested) return;
    Walk->Path = ParentPath.empty() ? Name : ParentPath + PathSeparator + Name;
    if (!(Attributes & FILE_ATTRIBUTE_DIRECTORY_BIT))
    {
        VisitFile(Walk, Name, nullptr);
        return;
    }
    if (Name == u"." || Name == u"..") return;
    EnterFolder(Walk, nullptr);
    while (!Walk->Folders.empty())
    {
        FolderFrame& Top = Walk->Folders.back();
        if (Job.AbortRequested || Top.Next == Top.Entries.size())
        {
            LeaveFolder(Walk);
            continue;
        }
        FolderEntry Entry = std::move(Top.Entries[Top.Next++]);
        Walk->Path.resize(Top.PathLength);
        Walk->Path += PathSeparator;
        Walk->Path += Entry.Name;
        if (Entry.Attributes & FILE_ATTRIBUTE_DIRECTORY_BIT)
            EnterFolder(Walk, &Entry);
        else
            VisitFile(Walk, Entry.Name, &Top.Folder);
    }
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
    if (Job.Options.OneFilePerName) KeepWrittenFiles(&Walk.Queue, &Job.OutputFiles);
    // The output tree is reached from its root by name, as the source tree
    // is from the target.
    if (!Job.OutputRoot.empty() && !Job.Options.DryRun)
        HoldOutputRoot(&Walk.Queue.Folders, Job.OutputRoot, Job.SourceBaseDir);
    // A folder target's tree is only read; a file target is kept apart from
    // its result by the check of each destination against its source.
    if (!Job.OutputRoot.empty() && (Job.SourceAttributes & FILE_ATTRIBUTE_DIRECTORY_BIT))
        Walk.Queue.Folders.TargetKnown = GetFolderIdentity(Job.SourceBaseDir, &Walk.Queue.Folders.Target);
    WalkTree(Attributes, Name, ParentPath, &Walk);
    FinishQueuedFiles(&Walk.Queue);  // the last results, also after a stop
    EndWriteQueue(&Walk.Queue);
}
