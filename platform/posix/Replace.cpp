// The replace of a source file in steps: Begin writes the result to a new
// file that carries the source's owner, permissions and attributes (or hands
// over to the write through the source, ThroughCopy.cpp), Finish renames it
// over the source once both are checked, Settle lets the old file go once
// the rename is old enough, or gives it its name back when another program
// wrote to it, and Abandon gives a pending replace up.
#include "platform/posix/Replace.h"

#include <cstdlib>
#include <new>
#include <vector>

#include "platform/FaultPlan.h"
#include "platform/Platform.h"
#include "platform/TempName.h"
#include "platform/posix/Attributes.h"
#include "platform/posix/Calls.h"
#include "platform/posix/Io.h"
#include "platform/posix/NewFiles.h"
#include "platform/posix/Paths.h"
#include "platform/posix/ThroughCopy.h"

// Now on the clock that no setting of the time moves, in nanoseconds.
static int64_t SteadyNow()
{
    struct timespec Now;
    clock_gettime(CLOCK_MONOTONIC, &Now);
    return Nanoseconds(Now);
}

int FindDestination(int Fd, const std::string& SourcePath, std::string* Destination, struct stat* Status)
{
    struct stat Own, DestinationStatus;
    if (!Status) Status = &Own;
    if (fstat(Fd, Status) != 0 || ResolveLastLinks(SourcePath, Destination, &DestinationStatus) != 0 ||
        !SameFile(DestinationStatus, *Status))
        return ReplaceChanged;  // the name no longer leads to the file that was read
    return ReplacePending;
}

int KeepOpenersOut(int Fd)
{
    if (AnnounceLeaseBreaks(Fd) != 0) return OpenersUnknown;
    if (TakeWriteLease(Fd) == 0) return OpenersKeptOut;
    return errno == EAGAIN ? OpenersThere : OpenersUnknown;
}

// --- The state of a replace --------------------------------------------------

PendingState* HandOverToPending(PlatformFile* Source, int NewFd, const std::string& NewPath,
                                const std::string& Destination, PendingReplace* Pending)
{
    PendingState* State = new (std::nothrow) PendingState;
    if (!State)
    {
        SavedError = ENOMEM;
        return nullptr;
    }
    State->Source = *Source;
    Source->Handle = -1;
    Source->Folder = -1;
    State->NewFile = NewFd;
    State->NewPath = NewPath;
    State->Destination = Destination;
    Pending->State = State;
    return State;
}

void EndPending(PendingReplace* Pending)
{
    PendingState* State = Pending->State;
    if (!State) return;
    if (State->NewFile >= 0) close(State->NewFile);
    ReleaseBuffer(State->Old, (uint32_t)State->OldSize);
    if (State->OldFd >= 0) close(State->OldFd);
    if (State->NewOnly) State->Source.Folder = -1;  // the caller's hold of the output folder
    CloseFile(&State->Source);
    delete State;
    Pending->State = nullptr;
}

// The steps of a replace are made relative to the folder that the source
// was opened in (see UseHeldFolder).
static void UseSourceFolder(const PlatformFile* Source)
{
    UseHeldFolder((int)Source->Folder, PathToUtf8(Source->FolderPath));
}

// --- Begin -------------------------------------------------------------------

// The file is taken as its open found it: the second step finds whatever
// changed since, its names and its status among it, before the replace.
static int BeginReplaceSteps(PlatformFile* Source, const std::u16string& SourcePath, const WritePiece* Pieces,
                             int PieceCount, int KeepTimes, PendingReplace* Pending)
{
    std::string Destination = PathToUtf8(SourcePath);
    struct stat Named;
    if (Source->NamedByLink && (ResolveLastLinks(Destination, &Destination, &Named) != 0 ||
                                !SameIdentity(IdentityOf(Named), Source->Identity)))
    {
        CloseFile(Source);
        return ReplaceChanged;  // the name no longer leads to the file that was read
    }
    // A file of more than one name stays one file under all of them.
    if (Source->Links > 1) return BeginThroughSource(Source, Destination, Pieces, PieceCount, KeepTimes, Pending);

    std::string TemporaryPath;
    int Fd = CreateNewFileBeside(Destination, 0600, &TemporaryPath);
    if (Fd < 0)
    {
        CloseFile(Source);
        return LastFailureKind() == FailureAccessDenied ? ReplaceRefused : ReplaceFailed;
    }
    uid_t RunOwner;
    int Marked;
    int Carried = CarryFileIdentity(Source, Fd, &RunOwner, &Marked);
    if (Carried == CarryImpossible)
    {
        // The new file cannot carry what the file has: the file itself is kept instead.
        DiscardTemporaryFile(Fd, TemporaryPath);
        return BeginThroughSource(Source, Destination, Pieces, PieceCount, KeepTimes, Pending);
    }
    if (Carried != CarriedAll || !WritePiecesAt(Fd, Pieces, PieceCount, AtPosition, OpWrite) ||
        (KeepTimes && !KeepTimesOf(Fd, Source)))
    {
        DiscardTemporaryFile(Fd, TemporaryPath);
        CloseFile(Source);
        return ReplaceFailed;
    }
    // The flush of the second step then finds the data on its way, or on
    // the disk already.
    StartFileWriteOut(Fd);
    if (PendingState* State = HandOverToPending(Source, Fd, TemporaryPath, Destination, Pending))
    {
        State->NewSize = TotalLength(Pieces, PieceCount);
        State->RunOwner = RunOwner;
        State->NewMarked = Marked;
        return ReplacePending;
    }
    DiscardTemporaryFile(Fd, TemporaryPath);
    CloseFile(Source);
    return ReplaceFailed;
}

int BeginReplaceFileContents(PlatformFile* Source, const std::u16string& SourcePath, const WritePiece* Pieces,
                             int PieceCount, int KeepTimes, PendingReplace* Pending)
{
    *Pending = PendingReplace();
    UseSourceFolder(Source);
    int Begun = BeginReplaceSteps(Source, SourcePath, Pieces, PieceCount, KeepTimes, Pending);
    LeaveHeldFolder();
    return Begun;
}

// --- Finish ------------------------------------------------------------------

// Appends to the file To what another program appended to the file From
// past its first Length bytes: a program that opened one of them while it
// had the name both share writes to it afterwards. Answers the length of
// From up to which its bytes are in To now.
static uint64_t CarryLateAppends(int From, uint64_t Length, int To)
{
    struct stat Status;
    if (fstat(From, &Status) != 0 || (uint64_t)Status.st_size <= Length) return Length;
    // Not from the heap's allocator, which throws: this also runs while a
    // walk is left by an exception (see AbandonReplaceFileContents).
    size_t AppendedLength = (size_t)((uint64_t)Status.st_size - Length);
    uint8_t* Appended = static_cast<uint8_t*>(malloc(AppendedLength));
    int Flags = Appended && ReadAt(From, Appended, AppendedLength, Length) ? fcntl(To, F_GETFL) : -1;
    // Appended after what others append to it meanwhile.
    if (Flags < 0 || fcntl(To, F_SETFL, Flags | O_APPEND) != 0)
    {
        free(Appended);
        return Length;
    }
    // The replace is done: a write that fails here is no failure of it.
    int Error = SavedError;
    uint64_t Written;
    int Done = WriteAt(To, Appended, AppendedLength, AtPosition, &Written);
    SavedError = Error;
    free(Appended);
    return Done ? (uint64_t)Status.st_size : Length + Written;
}

// Gives the old file, of the identity Old, a second name bound to it beside
// Destination, by which it can take its name back after the rename, and
// which the sweep knows when a run is stopped meanwhile. Answers that name;
// empty on a file system without second names.
static std::string KeepSecondName(const FileIdentity& Old, const std::string& Destination)
{
    std::string Kept;
    BoundNaming With = {-1, &Destination};
    if (!TakeBoundName(Destination, Old.Volume, Old.Index, TemporaryNewFile, LinkFromPath, &With, &Kept)) Kept.clear();
    return Kept;
}

// Answers 1 when Name still leads to the old file of Pending, not followed.
static int IsNameOfOldFile(const std::string& Name, const PendingState* Pending)
{
    struct stat Named;
    return !Name.empty() && StatPath(Name, &Named, AT_SYMLINK_NOFOLLOW) == 0 &&
           SameIdentity(IdentityOf(Named), Pending->OldFile);
}

// Renames the new file Fd, of the temporary name Named, over Destination,
// whose file Pending->Source is, of the status Old, which keeps a second
// name. The old file is looked at once more after the rename: one that
// another program wrote to since the last look takes its name back, with
// what was appended to the new file meanwhile (ReplaceChanged). Else
// Pending is left settling (see SettleReplaceFileContents), and on a file
// system without second names what a program that had the old file open
// appended to it after all is carried over to the new file. Under a lease
// (Leased) that no open had broken at the last look, no other program has
// the old file open, and one that opens it waits: none can have written to
// it, and it is not looked at again.
static int SwapInPlace(int Fd, const std::string& Named, const std::string& Destination, PendingState* Pending,
                       const struct stat& Old, int Leased)
{
    const PlatformFile* Source = &Pending->Source;
    int OldFd = Descriptor(Source);
    // What an allocation that fails from here on leaves is in Pending, so
    // that AbandonReplaceFileContents finds it: the second name is moved
    // there as it is taken.
    Pending->Destination = Destination;
    Pending->OldFile = IdentityOf(Old);
    // Before its second name: a temporary file from then on.
    Pending->OldMarked = MarkRootTemporary(OldFd, Pending->RunOwner, Old.st_uid);
    Pending->Kept = KeepSecondName(Pending->OldFile, Destination);
    const std::string& Kept = Pending->Kept;
    if (RenamePath(Named, Destination) != 0)
    {
        Remember();
        if (!Kept.empty()) UnlinkPath(Kept);
        Pending->Kept.clear();
        if (Pending->OldMarked) UnmarkRootTemporary(OldFd);
        return ReplaceFailed;
    }
    if (Pending->NewMarked) UnmarkRootTemporary(Fd);  // in place now
    if (!Leased && !Kept.empty() && !IsUnwritten(OldFd, Source) && RenamePath(Kept, Destination) == 0)
    {
        Pending->Kept.clear();
        if (Pending->OldMarked) UnmarkRootTemporary(OldFd);
        CarryLateAppends(Fd, Pending->NewSize, OldFd);
        return ReplaceChanged;
    }
    Pending->Settling = 1;
    Pending->Leased = Leased;
    Pending->ReplacedAt = SteadyNow();
    Pending->CarriedTo = Leased ? Source->Size : CarryLateAppends(OldFd, Source->Size, Fd);
    struct stat NewStatus;
    if (fstat(Fd, &NewStatus) == 0)
    {
        Pending->New = IdentityOf(NewStatus);
        Pending->NewSize = (uint64_t)NewStatus.st_size;
        Pending->NewModified = Nanoseconds(ModifiedTimeOf(NewStatus));
    }
    return ReplaceDone;
}

// The new file's data is on the disk, and it has its name beside the source,
// before the source is looked at again: its name may lead elsewhere by now,
// another program may have written to it since it was read, or have it open
// still. Only the rename follows the look.
static int FinishReplaceSteps(PendingState* Pending)
{
    if (Pending->ThroughSource) return FinishThroughSource(Pending);
    if (Pending->NewOnly)
    {
        int Named = EndNewFile(Pending->NewFile, Pending->NewPath, Pending->Destination);
        Pending->NewFile = -1;
        return Named ? ReplaceDone : ReplaceFailed;
    }
    int Fd = Pending->NewFile;
    std::string Name, Destination;
    struct stat Status;
    int SourceFd = Descriptor(&Pending->Source);
    int Result = ReplaceFailed, Openers = OpenersUnknown;
    int Named = !PlannedFailure(OpFlush) && (FlushFileData(Fd) == 0 || Remember()) &&
                NameNewFile(Fd, Pending->NewPath, Pending->Destination, &Name);
    if (Named) Pending->NewPath.swap(Name);  // its name: AbandonReplaceFileContents removes it by it
    if (!Named)
        Result = ReplaceFailed;
    else if ((Openers = KeepOpenersOut(SourceFd)) == OpenersThere)
        Result = ReplaceInUse;
    else if (FindDestination(SourceFd, Pending->Destination, &Destination, &Status) != ReplacePending ||
             !IsStatusUnchanged(Status, &Pending->Source) || !IsAsRead(SourceFd, &Pending->Source))
        Result = ReplaceChanged;
    else if (Openers == OpenersKeptOut && IsLeaseBroken(SourceFd))  // another program's open waits
        Result = ReplaceInUse;
    else if (!PlannedFailure(OpReplace))
        Result = SwapInPlace(Fd, Pending->NewPath, Destination, Pending, Status, Openers == OpenersKeptOut);
    if (Result != ReplaceDone) DiscardTemporaryFile(Fd, Pending->NewPath);
    else close(Fd);
    Pending->NewFile = -1;
    return Result;
}

int FinishReplaceFileContents(PendingReplace* Pending)
{
    PendingState* State = Pending->State;
    if (!State) return ReplaceFailed;
    UseSourceFolder(&State->Source);
    int Finished = FinishReplaceSteps(State);
    LeaveHeldFolder();
    if (!State->Settling) EndPending(Pending);
    return Finished;
}

// --- Settle and abandon ------------------------------------------------------

int IsReplaceSettling(const PendingReplace* Pending) { return Pending->State && Pending->State->Settling; }

static const long LetInWait = 1000000;  // nanoseconds between two looks at the lease

// Lets the programs whose open of the old file Fd waits for its lease have
// it, and waits until they have closed it again, which the lease, refused
// while another has the file open, tells; or until one has kept it open for
// LetInLimit nanoseconds, in waits of LetInWait. Answers 1 when none has it
// open now, 0 when one still may; *Came 1 when one was let in.
static int LetOpenersIn(int Fd, int64_t LetInLimit, int* Came)
{
    *Came = 0;
    for (int64_t Waits = 0; IsLeaseBroken(Fd);)
    {
        *Came = 1;
        if (GiveUpLease(Fd) != 0) return 0;
        while (TakeWriteLease(Fd) != 0)
        {
            if (errno != EAGAIN || ++Waits > LetInLimit / LetInWait) return 0;
            struct timespec Pause = {0, LetInWait};
            nanosleep(&Pause, nullptr);
        }
    }
    return 1;
}

// Answers 1 when the destination's name still leads to the new file of
// Pending, untouched since its rename: same size, same modification time.
static int IsNewFileUntouched(const PendingState* Pending)
{
    struct stat Named;
    return StatPath(Pending->Destination, &Named, AT_SYMLINK_NOFOLLOW) == 0 &&
           SameIdentity(IdentityOf(Named), Pending->New) && (uint64_t)Named.st_size == Pending->NewSize &&
           Nanoseconds(ModifiedTimeOf(Named)) == Pending->NewModified;
}

// Appends what was written to the old file OldFd past CarriedTo to the new
// file of the destination's name, while that is still the new file.
static void CarryToNewFile(const PendingState* Pending, int OldFd)
{
    struct stat Old, New;
    if (fstat(OldFd, &Old) != 0 || (uint64_t)Old.st_size <= Pending->CarriedTo) return;
    int Fd = OpenPath(Pending->Destination, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (Fd >= 0 && fstat(Fd, &New) == 0 && SameIdentity(IdentityOf(New), Pending->New))
        CarryLateAppends(OldFd, Pending->CarriedTo, Fd);
    if (Fd >= 0) close(Fd);
}

// The old file of a settled rename that a program wrote to, or still has
// open, takes its name back where it can (see SettleReplaceFileContents);
// else what was appended to it goes to the new file. One that no other
// program can have had open since the rename (Untouched: its lease was
// never broken) only loses its second name. Answers the replace's last
// answer.
static int SettleOldFile(const PendingState* Pending, int StillOpen, int Untouched)
{
    int OldFd = Descriptor(&Pending->Source);
    int Written = !Untouched && !IsUnwritten(OldFd, &Pending->Source);
    if ((Written || StillOpen) && IsNameOfOldFile(Pending->Kept, Pending) && IsNewFileUntouched(Pending) &&
        RenamePath(Pending->Kept, Pending->Destination) == 0)
    {
        if (Pending->OldMarked) UnmarkRootTemporary(OldFd);
        return Written ? ReplaceChanged : ReplaceInUse;
    }
    if (!Untouched) CarryToNewFile(Pending, OldFd);
    if (IsNameOfOldFile(Pending->Kept, Pending)) UnlinkPath(Pending->Kept);
    return ReplaceDone;
}

int SettleReplaceFileContents(PendingReplace* Pending, int When, const SettleTiming& Timing)
{
    PendingState* State = Pending->State;
    if (!State || !State->Settling) return ReplaceDone;
    // A lease shows the opens that came: no wait can tell more of them.
    int Told = State->Leased && When == SettleAfterWaiting;
    int64_t Age = SteadyNow() - State->ReplacedAt;
    if (Age < Timing.Age && When != SettleAtOnce && !Told)
    {
        if (When == SettleIfOld) return ReplacePending;
        struct timespec Pause = {(time_t)((Timing.Age - Age) / 1000000000), (long)((Timing.Age - Age) % 1000000000)};
        nanosleep(&Pause, nullptr);
    }
    int Came = 0;
    int StillOpen = State->Leased && !LetOpenersIn(Descriptor(&State->Source), Timing.LetInLimit, &Came);
    UseSourceFolder(&State->Source);
    int Answer = SettleOldFile(State, StillOpen, State->Leased && !Came);
    LeaveHeldFolder();
    EndPending(Pending);
    return Answer;
}

void AbandonReplaceFileContents(PendingReplace* Pending)
{
    PendingState* State = Pending->State;
    if (!State) return;
    UseSourceFolder(&State->Source);
    if (State->Settling)
        SettleOldFile(State, 0, 0);
    else if (IsNameOfOldFile(State->Kept, State))  // given right before a rename that did not come
        UnlinkPath(State->Kept);
    // A copy whose write through its target may have begun is the only
    // whole form of that file: it stays, for the next run to complete it.
    if (State->NewFile >= 0 && State->Writing)
        close(State->NewFile);
    else if (State->NewFile >= 0)
        DiscardTemporaryFile(State->NewFile, State->NewPath);
    State->NewFile = -1;
    LeaveHeldFolder();
    EndPending(Pending);
}
