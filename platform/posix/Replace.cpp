// The replace of a source file in steps: Begin writes the result to a new
// file that carries the source's owner, permissions and attributes (or hands
// over to the write through the source, ThroughCopy.cpp), Finish renames it
// over the source once both are checked, Settle lets the old file go once
// the rename is old enough, and Abandon gives a pending replace up.
#include "platform/posix/Replace.h"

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

int FindDestination(int Fd, const std::u16string& SourcePath, std::string* Destination)
{
    struct stat Status, DestinationStatus;
    if (fstat(Fd, &Status) != 0 || ResolveLastLinks(PathToUtf8(SourcePath), Destination) != 0) return ReplaceChanged;
    if (StatPath(*Destination, &DestinationStatus, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(DestinationStatus, Status))
        return ReplaceChanged;  // the name no longer leads to the file that was read
    return ReplacePending;
}

int KeepOpenersOut(int Fd)
{
    if (AnnounceLeaseBreaks(Fd) != 0) return OpenersUnknown;
    if (TakeWriteLease(Fd) == 0) return OpenersKeptOut;
    return errno == EAGAIN ? OpenersThere : OpenersUnknown;
}

// --- Begin -------------------------------------------------------------------

void HandOverToPending(PlatformFile* Source, int NewFd, const std::string& NewPath, const std::string& Destination,
                       PendingReplace* Pending)
{
    Pending->Source = *Source;
    Source->Handle = -1;
    Source->Folder = -1;
    Pending->NewFile = NewFd;
    Pending->NewPath = Utf8ToPath(NewPath);
    Pending->Destination = Utf8ToPath(Destination);
}

// The steps of a replace are made relative to the folder that the source
// was opened in (see UseHeldFolder).
static void UseSourceFolder(const PlatformFile* Source)
{
    UseHeldFolder((int)Source->Folder, PathToUtf8(Source->FolderPath));
}

static int BeginReplaceSteps(PlatformFile* Source, const std::u16string& SourcePath, const WritePiece* Pieces,
                             int PieceCount, int KeepTimes, PendingReplace* Pending)
{
    *Pending = PendingReplace();
    int SourceFd = Descriptor(Source);
    std::string Destination;
    struct stat Status;
    if (FindDestination(SourceFd, SourcePath, &Destination) != ReplacePending || fstat(SourceFd, &Status) != 0)
    {
        CloseFile(Source);
        return ReplaceChanged;
    }
    // A file of more than one name stays one file under all of them.
    if (Status.st_nlink > 1) return BeginThroughSource(Source, Destination, Pieces, PieceCount, KeepTimes, Pending);

    std::string TemporaryPath;
    int Fd = CreateNewFileBeside(Destination, 0600, &TemporaryPath);
    if (Fd < 0)
    {
        CloseFile(Source);
        return LastFailureKind() == FailureAccessDenied ? ReplaceRefused : ReplaceFailed;
    }
    int Carried = CarryFileIdentity(SourceFd, Status, Fd);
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
    HandOverToPending(Source, Fd, TemporaryPath, Destination, Pending);
    return ReplacePending;
}

int BeginReplaceFileContents(PlatformFile* Source, const std::u16string& SourcePath, const WritePiece* Pieces,
                             int PieceCount, int KeepTimes, PendingReplace* Pending)
{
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
    std::vector<uint8_t> Appended((size_t)((uint64_t)Status.st_size - Length));
    if (!ReadAt(From, Appended.data(), Appended.size(), Length)) return Length;
    int Flags = fcntl(To, F_GETFL);
    // Appended after what others append to it meanwhile.
    if (Flags < 0 || fcntl(To, F_SETFL, Flags | O_APPEND) != 0) return Length;
    // The replace is done: a write that fails here is no failure of it.
    int Error = SavedError;
    uint64_t Written;
    int Done = WriteAt(To, Appended.data(), Appended.size(), AtPosition, &Written);
    SavedError = Error;
    return Done ? (uint64_t)Status.st_size : Length + Written;
}

// Gives the old file, open as Source, a second name bound to it beside
// Destination, so that a run stopped while the new file takes its place
// leaves only names the sweep knows. Answers that name; empty on a file
// system without second names.
static std::string KeepSecondName(const PlatformFile* Source, const std::string& Destination)
{
    struct stat Status;
    std::string Kept;
    BoundNaming With = {-1, &Destination};
    if (fstat(Descriptor(Source), &Status) != 0 ||
        !TakeBoundName(Destination, (uint64_t)Status.st_dev, (uint64_t)Status.st_ino, TemporaryNewFile, LinkFromPath,
                       &With, &Kept))
        Kept.clear();
    return Kept;
}

// The old file Source, of the second name Kept, is looked at once more after
// the rename: one that another program wrote to since the last look gets its
// place back (ReplaceChanged), as does one that another program is opening
// under the lease (Leased, ReplaceInUse), with what was appended to the new
// file Fd past NewLength while it had the place. Else the second name goes:
// ReplaceDone.
static int TakeBackIfTouched(int Fd, uint64_t NewLength, const std::string& Kept, const std::string& Destination,
                             const PlatformFile* Source, int Leased)
{
    int Waiting = Leased && IsLeaseBroken(Descriptor(Source));
    if ((Waiting || !IsUnwritten(Descriptor(Source), Source)) && RenamePath(Kept, Destination) == 0)
    {
        CarryLateAppends(Fd, NewLength, Descriptor(Source));
        return Waiting ? ReplaceInUse : ReplaceChanged;
    }
    UnlinkPath(Kept);
    return ReplaceDone;
}

// Renames the new file Fd, of the temporary name Named, over Destination,
// whose file Pending->Source is (see TakeBackIfTouched). When it stays, what
// a program that had the old file open appended to it after all is carried
// over to the new file, and Pending is left settling (see
// SettleReplaceFileContents).
static int SwapInPlace(int Fd, const std::string& Named, const std::string& Destination, PendingReplace* Pending,
                       int Leased)
{
    const PlatformFile* Source = &Pending->Source;
    struct stat NewStatus;
    if (fstat(Fd, &NewStatus) != 0) return Remember();
    std::string Kept = KeepSecondName(Source, Destination);
    if (RenamePath(Named, Destination) != 0)
    {
        Remember();
        if (!Kept.empty()) UnlinkPath(Kept);
        return ReplaceFailed;
    }
    int Result = Kept.empty() ? ReplaceDone
                              : TakeBackIfTouched(Fd, (uint64_t)NewStatus.st_size, Kept, Destination, Source, Leased);
    if (Result != ReplaceDone) return Result;
    Pending->Settling = 1;
    Pending->Leased = Leased;
    Pending->New = IdentityOf(NewStatus);
    Pending->ReplacedAt = SteadyNow();
    Pending->Destination = Utf8ToPath(Destination);
    Pending->CarriedTo = CarryLateAppends(Descriptor(Source), Source->Size, Fd);
    return ReplaceDone;
}

// The new file's data is on the disk, and it has its name beside the source,
// before the source is looked at again: its name may lead elsewhere by now,
// another program may have written to it since it was read, or have it open
// still. Only the rename follows the look.
static int FinishReplaceSteps(PendingReplace* Pending)
{
    if (Pending->ThroughSource) return FinishThroughSource(Pending);
    int Fd = (int)Pending->NewFile;
    std::string TemporaryPath = PathToUtf8(Pending->NewPath);
    std::string Named = TemporaryPath, Destination;
    int SourceFd = Descriptor(&Pending->Source);
    int Result = ReplaceFailed, Openers = OpenersUnknown;
    if (PlannedFailure(OpFlush) || (FlushFileData(Fd) != 0 && !Remember()) ||
        !NameNewFile(Fd, TemporaryPath, PathToUtf8(Pending->Destination), &Named))
        Result = ReplaceFailed;
    else if ((Openers = KeepOpenersOut(SourceFd)) == OpenersThere)
        Result = ReplaceInUse;
    else if (FindDestination(SourceFd, Pending->Destination, &Destination) != ReplacePending ||
             !IsUnchanged(SourceFd, &Pending->Source))
        Result = ReplaceChanged;
    else if (Openers == OpenersKeptOut && IsLeaseBroken(SourceFd))  // another program's open waits
        Result = ReplaceInUse;
    else if (!PlannedFailure(OpReplace))
        Result = SwapInPlace(Fd, Named, Destination, Pending, Openers == OpenersKeptOut);
    if (Result != ReplaceDone)
        DiscardTemporaryFile(Fd, Named);
    else
        close(Fd);
    Pending->NewFile = -1;
    Pending->NewPath.clear();
    if (!Pending->Settling)
    {
        CloseFile(&Pending->Source);
        *Pending = PendingReplace();
    }
    return Result;
}

int FinishReplaceFileContents(PendingReplace* Pending)
{
    UseSourceFolder(&Pending->Source);
    int Finished = FinishReplaceSteps(Pending);
    LeaveHeldFolder();
    return Finished;
}

// --- Settle and abandon ------------------------------------------------------

int IsReplaceSettling(const PendingReplace* Pending) { return Pending->Settling; }

static const long LetInWait = 1000000;  // nanoseconds between two looks at the lease

// Lets the programs whose open of the old file Fd waits for its lease have
// it, and waits until they have closed it again, which the lease, refused
// while another has the file open, tells; or until one has kept it open for
// LetInLimit nanoseconds, in waits of LetInWait.
static void LetOpenersIn(int Fd, int64_t LetInLimit)
{
    for (int64_t Waits = 0; IsLeaseBroken(Fd);)
    {
        if (GiveUpLease(Fd) != 0) return;
        while (TakeWriteLease(Fd) != 0)
        {
            if (errno != EAGAIN || ++Waits > LetInLimit / LetInWait) return;
            struct timespec Pause = {0, LetInWait};
            nanosleep(&Pause, nullptr);
        }
    }
}

// Appends what was written to the old file OldFd past CarriedTo to the new
// file of the destination's name, while that is still the new file.
static void CarryToNewFile(const PendingReplace* Pending, int OldFd)
{
    struct stat Old, New;
    if (fstat(OldFd, &Old) != 0 || (uint64_t)Old.st_size <= Pending->CarriedTo) return;
    int Fd = OpenPath(PathToUtf8(Pending->Destination), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (Fd >= 0 && fstat(Fd, &New) == 0 && SameIdentity(IdentityOf(New), Pending->New))
        CarryLateAppends(OldFd, Pending->CarriedTo, Fd);
    if (Fd >= 0) close(Fd);
}

int SettleReplaceFileContents(PendingReplace* Pending, int When, const SettleTiming& Timing)
{
    if (!Pending->Settling) return 1;
    int64_t Age = SteadyNow() - Pending->ReplacedAt;
    if (Age < Timing.Age && When != SettleAtOnce)
    {
        if (When == SettleIfOld) return 0;
        struct timespec Pause = {(time_t)((Timing.Age - Age) / 1000000000), (long)((Timing.Age - Age) % 1000000000)};
        nanosleep(&Pause, nullptr);
    }
    int OldFd = Descriptor(&Pending->Source);
    if (Pending->Leased) LetOpenersIn(OldFd, Timing.LetInLimit);  // what one that keeps it longer writes later is lost
    UseSourceFolder(&Pending->Source);
    CarryToNewFile(Pending, OldFd);
    LeaveHeldFolder();
    CloseFile(&Pending->Source);
    *Pending = PendingReplace();
    return 1;
}

void AbandonReplaceFileContents(PendingReplace* Pending)
{
    UseSourceFolder(&Pending->Source);
    if (Pending->NewFile >= 0) DiscardTemporaryFile((int)Pending->NewFile, PathToUtf8(Pending->NewPath));
    LeaveHeldFolder();
    ReleaseBuffer(Pending->Old, Pending->OldSize);
    CloseFile(&Pending->Source);
    *Pending = PendingReplace();
}
