// The write through a file of several names: the result goes to a complete
// copy beside the file first, which is put on the disk and named; then the
// result is written into the file itself, the file flushed and the copy
// removed. A failure puts the old contents back; a run stopped on the way
// leaves the copy, from which a later run completes the write (Recovery.cpp).
#include "platform/posix/ThroughCopy.h"

#include <cstdlib>
#include <vector>

#include "platform/FaultPlan.h"
#include "platform/TempName.h"
#include "platform/posix/Attributes.h"
#include "platform/posix/Calls.h"
#include "platform/posix/Io.h"
#include "platform/posix/NewFiles.h"
#include "platform/posix/Paths.h"
#include "platform/posix/Replace.h"

// A complete copy: its owner may read it, to complete its write.
static const mode_t CopyMode = 0400;

// --- The copy and its mark ---------------------------------------------------

int ReadAtDescriptor(intptr_t File, uint8_t* Data, size_t Length, uint64_t At)
{
    return ReadAt((int)File, Data, Length, At);
}

// Answers 1 when Name is one component, as the target's name must be.
static int IsPlainName(const std::string& Name)
{
    return !Name.empty() && Name != "." && Name != ".." && Name.find('/') == std::string::npos &&
           Name.find('\0') == std::string::npos;
}

int ReadCopyHeaderOf(int Fd, CopyHeader* Header)
{
    return ReadCopyHeader(ReadAtDescriptor, Fd, Header) && IsPlainName(Header->TargetName);
}

// Marks the file Fd with CopyPath and puts the mark on the disk.
static void MarkCopy(int Fd, const std::string& CopyPath)
{
    if (SetAttribute(Fd, CopyMarkName, CopyPath.data(), CopyPath.size()) == 0) fsync(Fd);
}

int ReadCopyMark(int Fd, std::string* CopyPath)
{
    ssize_t Length = GetAttribute(Fd, CopyMarkName, nullptr, 0);
    if (Length <= 0 || Length > 65536) return 0;
    CopyPath->resize((size_t)Length);
    Length = GetAttribute(Fd, CopyMarkName, &(*CopyPath)[0], CopyPath->size());
    if (Length <= 0 || (size_t)Length > CopyPath->size()) return 0;
    CopyPath->resize((size_t)Length);
    return CopyPath->find('\0') == std::string::npos;
}

void RemoveCopyMark(int Fd) { RemoveAttribute(Fd, CopyMarkName); }

// --- Writing through the target ----------------------------------------------

// Answers 1 when the order holds the target's old contents, to put back.
static int HasOldContents(const ThroughOrder& Order) { return Order.Old || Order.OldFd >= 0; }

// Writes the old contents of the order back over the open file at offset 0.
// KeptFrom and KeptLength are bytes that another program appended
// meanwhile: they are moved to follow the old contents, and the file is cut
// behind them. Not planned to fail: it is the way back after a failure.
static int PutBack(int Fd, const ThroughOrder& Order, uint64_t KeptFrom, uint64_t KeptLength)
{
    uint64_t OldSize = Order.OldSize;
    if (Order.Old ? !WriteAt(Fd, Order.Old, (size_t)OldSize, 0) : !CopyBytes(Order.OldFd, 0, Fd, 0, OldSize, 0))
        return 0;
    if (KeptLength > 0 && KeptFrom != OldSize && !CopyBytes(Fd, KeptFrom, Fd, OldSize, KeptLength, 0)) return 0;
    return ftruncate(Fd, (off_t)(OldSize + KeptLength)) == 0 && FlushFileData(Fd) == 0;
}

// Reads the part of the result past the target's old end, TailLength bytes,
// into a buffer of its own, *Tail (none when there is no such part).
static int ReadTail(const ThroughOrder& Order, size_t TailLength, uint8_t** Tail)
{
    *Tail = nullptr;
    if (TailLength == 0) return 1;
    *Tail = static_cast<uint8_t*>(malloc(TailLength));
    if (!*Tail) SavedError = ENOMEM;
    if (*Tail && ReadAt(Order.CopyFd, *Tail, TailLength, Order.ResultAt + Order.OldSize)) return 1;
    free(*Tail);
    return 0;
}

// After the tail could not be written: the target is cut back to its old
// length, its old bytes untouched.
static int CutBackTail(const ThroughOrder& Order)
{
    int Error = SavedError;
    int Cut = ftruncate(Order.TargetFd, (off_t)Order.OldSize) == 0;
    SavedError = Error;
    return Cut || !HasOldContents(Order) ? ThroughFailed : ThroughBroken;
}

// Writes the part of the result over the old bytes, checks that no other
// program appended meanwhile (*Appended: how many bytes it did), then cuts
// the file to the result's length, gives it the times and flushes it.
static int WriteFrontAndFlush(const ThroughOrder& Order, uint64_t Reached, uint64_t* Appended)
{
    uint64_t Total = Order.ResultLength;
    uint64_t Front = Total < Order.OldSize ? Total : Order.OldSize;  // the part over old bytes
    int TargetFd = Order.TargetFd;
    int Done = CopyBytes(Order.CopyFd, Order.ResultAt, TargetFd, 0, Front, 0) &&
               !(Order.Planned && PlannedFailure(OpReplace));
    // A program that does not lock appends at the end: the file is then
    // longer than this write made it.
    struct stat Status;
    if (Done && fstat(TargetFd, &Status) == 0 && (uint64_t)Status.st_size != Reached)
    {
        Done = 0;
        if ((uint64_t)Status.st_size > Reached) *Appended = (uint64_t)Status.st_size - Reached;
    }
    return Done && (Total >= Order.OldSize || ftruncate(TargetFd, (off_t)Total) == 0 || Remember()) &&
           (!Order.Times || SetTimes(TargetFd, Order.Times[0], Order.Times[1])) &&
           !(Order.Planned && PlannedFailure(OpFlush)) && (FlushFileData(TargetFd) == 0 || Remember());
}

// The part past the old end is read first, so that only the last look lies
// between the write and a program that appends: its bytes land where that
// part goes.
int WriteThroughFromCopy(const ThroughOrder& Order)
{
    uint64_t Total = Order.ResultLength, OldSize = Order.OldSize;
    uint64_t Reached = Total < OldSize ? OldSize : Total;  // the file's length before the cut
    size_t TailLength = Total > OldSize ? (size_t)(Total - OldSize) : 0;
    uint8_t* Tail;
    if (!ReadTail(Order, TailLength, &Tail)) return ThroughFailed;
    if (Order.Unchanged && !IsUnchanged(Order.TargetFd, Order.Unchanged))
    {
        free(Tail);
        return ThroughChanged;
    }
    if (Order.Mark) MarkCopy(Order.TargetFd, *Order.Mark);
    int TailWritten = Total <= OldSize || WriteAt(Order.TargetFd, Tail, TailLength, OldSize);
    free(Tail);
    if (!TailWritten) return CutBackTail(Order);
    uint64_t Appended = 0;
    if (WriteFrontAndFlush(Order, Reached, &Appended)) return ThroughDone;
    if (!HasOldContents(Order)) return ThroughBroken;
    int Error = SavedError;
    int Back = PutBack(Order.TargetFd, Order, Reached, Appended);
    SavedError = Error;
    if (!Back) return ThroughBroken;
    return Appended > 0 ? ThroughChanged : ThroughFailed;
}

// --- The first step ----------------------------------------------------------

// Makes the copy of a result for the target Status beside Destination:
// without a name where the system can (it is named bound to the target when
// it is complete), else under that name at once. Answers the descriptor, or -1.
static int CreateCopy(const std::string& Destination, const struct stat& Status, std::string* CopyPath)
{
    CopyPath->clear();
    if (PlannedFailure(OpCreateFile)) return -1;
    int MustBeNamed;
    int Unnamed = OpenUnnamedBeside(Destination, CopyMode, &MustBeNamed);
    if (!MustBeNamed) return Unnamed;
    // Without permission bits until its header and result are written: a copy
    // being made.
    BoundNaming With = {-1, nullptr};
    if (TakeBoundName(Destination, (uint64_t)Status.st_dev, (uint64_t)Status.st_ino, TemporaryCopy, CreateUnderName,
                      &With, CopyPath))
    {
        flock(With.Fd, LOCK_EX | LOCK_NB);  // so that no sweep takes it while it is written
        return With.Fd;
    }
    Remember();
    CopyPath->clear();
    return -1;
}

// Answers ReplacePending when the source is still what was read (its status
// then in *Status), its contents too where its times may hide a change;
// else ReplaceChanged.
static int CheckSourceAsRead(const PlatformFile* Source, struct stat* Status)
{
    int SourceFd = Descriptor(Source);
    if (fstat(SourceFd, Status) != 0 || !IsUnchanged(SourceFd, Source) || !IsAsRead(SourceFd, Source))
        return ReplaceChanged;
    return ReplacePending;
}

// Old contents up to this length are kept in memory; longer ones in a file.
static const uint64_t OldInMemoryLength = (uint64_t)8 << 20;

// Keeps the source's contents, to be put back when the write through it
// fails: in memory when they are short; else in a file without a name
// beside it, copied in the kernel where it can; in memory again where no
// such file can be made and they fit. Answers 1 when they are kept.
static int KeepOldContents(PendingState* Pending)
{
    const PlatformFile* Source = &Pending->Source;
    int MustBeNamed = 1;
    int Fd = Source->Size > OldInMemoryLength ? OpenUnnamedBeside(Pending->Destination, 0600, &MustBeNamed) : -1;
    if (!MustBeNamed)
    {
        WritePiece Whole = {nullptr, Source->Size, Source, 0};
        if (Fd >= 0 && WritePiecesAt(Fd, &Whole, 1, 0, 0))
        {
            Pending->OldFd = Fd;
            return 1;
        }
        if (Fd >= 0) close(Fd);
        return 0;
    }
    if (Source->Size > 0xFFFFFFFFu)
    {
        SavedError = EFBIG;
        return 0;
    }
    Pending->Old = ObtainBuffer((uint32_t)Source->Size);
    if (!Pending->Old) SavedError = ENOMEM;
    if (Pending->Old && ReadAt(Descriptor(Source), Pending->Old, (size_t)Source->Size, 0)) return 1;
    ReleaseBuffer(Pending->Old, (uint32_t)Source->Size);
    Pending->Old = nullptr;
    return 0;
}

// Fills *Header for the copy of the result Pieces for the source of Status
// and its old contents Old. Answers 0 when there is no memory for its hashes,
// or the source could not be read for them.
static int DescribeCopy(const PlatformFile* Source, const struct stat& Status, const std::string& Destination,
                        const WritePiece& Old, const WritePiece* Pieces, int PieceCount, int KeepTimes,
                        CopyHeader* Header)
{
    DescribeForCopy(Source, IdentityOf(Status), Source->Size, Pieces, PieceCount, KeepTimes, Header);
    Header->TargetName = LastComponent(Destination);
    SavedError = 0;
    if (HashForCopy(Old, Pieces, PieceCount, Header)) return 1;
    if (SavedError == 0) SavedError = ENOMEM;  // no read failed: the hasher had no memory
    return 0;
}

// Makes the copy beside Destination, writes the header and the result into
// it and starts its write-out. Answers the descriptor, its name in *CopyPath
// (empty while it has none); -1, with the replace's answer in *Result, when
// it could not.
static int WriteCopy(const std::string& Destination, const struct stat& Status, const std::vector<uint8_t>& HeaderBytes,
                     const WritePiece* Pieces, int PieceCount, std::string* CopyPath, int* Result)
{
    int CopyFd = CreateCopy(Destination, Status, CopyPath);
    if (CopyFd < 0)
    {
        *Result = LastFailureKind() == FailureAccessDenied ? ReplaceRefused : ReplaceFailed;
        return -1;
    }
    std::vector<WritePiece> All;
    All.push_back({HeaderBytes.data(), (uint32_t)HeaderBytes.size()});
    All.insert(All.end(), Pieces, Pieces + PieceCount);
    if (!WritePiecesAt(CopyFd, All.data(), (int)All.size(), AtPosition, OpWrite) ||
        (!CopyPath->empty() && fchmod(CopyFd, CopyMode) != 0 && !Remember()))
    {
        DiscardTemporaryFile(CopyFd, *CopyPath);
        *Result = ReplaceFailed;
        return -1;
    }
    StartFileWriteOut(CopyFd);
    return CopyFd;
}

int BeginThroughSource(PlatformFile* Source, const std::string& Destination, const WritePiece* Pieces, int PieceCount,
                       int KeepTimes, PendingReplace* Pending)
{
    // The source is read where it is, for the hashes and the copy: its old
    // contents are kept only for the second step (see KeepOldContents).
    struct stat Status;
    int Result = CheckSourceAsRead(Source, &Status);
    const WritePiece Old = {nullptr, Source->Size, Source, 0};
    CopyHeader Header;
    if (Result == ReplacePending &&
        !DescribeCopy(Source, Status, Destination, Old, Pieces, PieceCount, KeepTimes, &Header))
        Result = ReplaceFailed;
    std::vector<uint8_t> HeaderBytes;
    std::string CopyPath;
    int CopyFd = -1;
    if (Result == ReplacePending)
    {
        HeaderBytes = EncodeCopyHeader(Header);
        CopyFd = WriteCopy(Destination, Status, HeaderBytes, Pieces, PieceCount, &CopyPath, &Result);
    }
    if (CopyFd < 0)
    {
        CloseFile(Source);
        return Result;
    }
    PendingState* State = HandOverToPending(Source, CopyFd, CopyPath, Destination, Pending);
    if (!State)
    {
        DiscardTemporaryFile(CopyFd, CopyPath);
        CloseFile(Source);
        return ReplaceFailed;
    }
    State->ThroughSource = 1;
    State->OldSize = Header.OldSize;
    State->ResultAt = HeaderBytes.size();
    State->ResultLength = Header.ResultLength;
    State->KeepTimes = KeepTimes;
    return ReplacePending;
}

// --- The second step ---------------------------------------------------------

// Puts the folder's entries of Path on the disk, so that a name given there
// stays after a crash; a file system that cannot is passed.
static void FlushFolderOf(const std::string& Path)
{
    int Fd = OpenPath(FolderPart(Path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Fd < 0) return;
    fsync(Fd);
    close(Fd);
}

// Puts the copy on the disk under its name, *CopyPath (given it here when it
// has none), before the source is looked at again: only the write follows
// the look.
static int SecureCopy(PendingState* Pending, std::string* CopyPath)
{
    int CopyFd = Pending->NewFile;
    struct stat Status;
    std::string Named;
    int Ready = !PlannedFailure(OpFlush) && (FlushFileData(CopyFd) == 0 || Remember()) &&
                fstat(Descriptor(&Pending->Source), &Status) == 0 &&
                (!CopyPath->empty() || NameBound(CopyFd, Pending->Destination, (uint64_t)Status.st_dev,
                                                 (uint64_t)Status.st_ino, TemporaryCopy, &Named));
    if (!Named.empty()) CopyPath->swap(Named);  // no allocation between the name and its record
    if (Ready) FlushFolderOf(*CopyPath);
    return Ready;
}

// Looks at the source once more and writes the result through it from the
// copy. Answers as FinishReplaceFileContents; *KeepCopy 1 when the source
// is left partly written, for the next run to complete from the copy.
static int WriteThroughSource(PendingState* Pending, const std::string& CopyPath, int* KeepCopy)
{
    int SourceFd = Descriptor(&Pending->Source);
    // Under the lease, a program that opens the file meanwhile waits until
    // the write is complete and the file closed.
    if (KeepOpenersOut(SourceFd) == OpenersThere) return ReplaceInUse;
    std::string Destination;
    if (FindDestination(SourceFd, Pending->Destination, &Destination) != ReplacePending) return ReplaceChanged;
    // What is put back when the write fails: the file as it is, still locked
    // and checked to be as it was read.
    struct stat Status;
    int Kept = CheckSourceAsRead(&Pending->Source, &Status);
    if (Kept != ReplacePending) return Kept;
    if (!KeepOldContents(Pending)) return ReplaceFailed;
    int64_t Times[2] = {Pending->Source.Accessed, Pending->Source.Modified};
    ThroughOrder Order = {.TargetFd = SourceFd,
                          .CopyFd = Pending->NewFile,
                          .ResultAt = Pending->ResultAt,
                          .ResultLength = Pending->ResultLength,
                          .OldSize = Pending->OldSize,
                          .Old = Pending->Old,
                          .OldFd = Pending->OldFd,
                          .Times = Pending->KeepTimes ? Times : nullptr,
                          .Planned = 1,
                          .Unchanged = &Pending->Source,
                          .Mark = &CopyPath};
    Pending->Writing = 1;
    int Written = WriteThroughFromCopy(Order);
    Pending->Writing = Written == ThroughBroken;
    *KeepCopy = Written == ThroughBroken;
    return Written == ThroughDone ? ReplaceDone : Written == ThroughChanged ? ReplaceChanged : ReplaceFailed;
}

int FinishThroughSource(PendingState* Pending)
{
    // The copy's name, once it has one, is in Pending, where
    // AbandonReplaceFileContents finds it when an allocation fails.
    std::string& CopyPath = Pending->NewPath;
    int KeepCopy = 0;
    int Result = SecureCopy(Pending, &CopyPath) ? WriteThroughSource(Pending, CopyPath, &KeepCopy) : ReplaceFailed;
    if (!KeepCopy) RemoveCopyMark(Descriptor(&Pending->Source));
    if (!KeepCopy && !CopyPath.empty()) UnlinkPath(CopyPath);
    return Result;
}
