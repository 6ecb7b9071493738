// New files and their temporary names: a new file is made without a name
// where the system can and named once it is complete, else under a random
// name that then gives way to one bound to its identity; WriteNewFile and
// CopyWholeFile make their files so, each on the disk before it has its
// name; BeginNewFileIn in two steps, so that the flushes of a group of them
// are waited for together.
#include "platform/posix/NewFiles.h"

#include <cstdio>
#include <random>

#include "platform/FaultPlan.h"
#include "platform/Platform.h"
#include "platform/TempName.h"
#include "platform/posix/Attributes.h"
#include "platform/posix/Calls.h"
#include "platform/posix/Io.h"
#include "platform/posix/Paths.h"
#include "platform/posix/Replace.h"

// --- Temporary names ---------------------------------------------------------

std::string BoundTemporaryPath(const std::string& Destination, uint64_t Device, uint64_t Inode, int Kind, int Attempt)
{
    return PathToUtf8(MakeTemporaryPath(Utf8ToPath(Destination), BoundTemporaryNumber(Device, Inode, Kind, Attempt)));
}

// Answers the number for a temporary name not yet bound to a file.
static uint32_t RandomNumber()
{
    static thread_local std::mt19937 Random((unsigned)std::random_device()() ^ (unsigned)getpid());
    return (uint32_t)Random();
}

int TakeBoundName(const std::string& Destination, uint64_t Device, uint64_t Inode, int Kind, BoundNameTaker Take,
                  BoundNaming* With, std::string* Named)
{
    for (int Attempt = 0; Attempt < BoundAttempts; Attempt++)
    {
        *Named = BoundTemporaryPath(Destination, Device, Inode, Kind, Attempt);
        if (Take(*Named, With)) return 1;
        if (errno != EEXIST) return 0;
    }
    return 0;
}

// Gives the open file Fd, made without a name, the name Path. Fails with
// errno EEXIST when Path names something already.
static int NameUnnamedFile(int Fd, const std::string& Path)
{
    if (LinkPath(Fd, "", Path, LinkEmptyPath) == 0) return 1;
    if (errno != ENOENT && errno != EPERM) return Remember();
    // Kernels before 6.10 allow AT_EMPTY_PATH only to privileged callers.
    char Link[32];
    std::snprintf(Link, sizeof Link, "/proc/self/fd/%d", Fd);
    return LinkPath(AT_FDCWD, Link, Path, AT_SYMLINK_FOLLOW) == 0 || Remember();
}

int LinkOpenFile(const std::string& Name, BoundNaming* With) { return NameUnnamedFile(With->Fd, Name); }

int LinkFromPath(const std::string& Name, BoundNaming* With) { return LinkPath(AT_FDCWD, *With->From, Name, 0) == 0; }

// Without permission bits: a file being made (see OpenTemporaryFile).
int CreateUnderName(const std::string& Name, BoundNaming* With)
{
    With->Fd = OpenPath(Name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
    return With->Fd >= 0;
}

int NameBound(int Fd, const std::string& Destination, uint64_t Device, uint64_t Inode, int Kind, std::string* Named)
{
    BoundNaming With = {Fd, nullptr};
    if (TakeBoundName(Destination, Device, Inode, Kind, LinkOpenFile, &With, Named)) return 1;
    Named->clear();
    return 0;
}

// --- New files ---------------------------------------------------------------

int OpenUnnamedBeside(const std::string& Destination, mode_t Mode, int* MustBeNamed)
{
    *MustBeNamed = 1;
    if (!HasUnnamedFiles) return -1;
    int Fd = OpenPath(FolderPart(Destination), O_RDWR | UnnamedFileFlag | O_CLOEXEC, Mode);
    if (Fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) return -1;  // not on this file system
    *MustBeNamed = 0;
    if (Fd < 0) Remember();
    return Fd;
}

// Gives the new file Fd, of the random name *TemporaryPath, the name bound
// to its identity in place of that one: a second name first, so that an
// existing file of that name stays. Answers 0 when its identity cannot be
// told.
static int BindTemporaryName(int Fd, const std::string& Destination, std::string* TemporaryPath)
{
    struct stat Status;
    if (fstat(Fd, &Status) != 0) return 0;
    BoundNaming With = {Fd, TemporaryPath};
    std::string Named;
    int Linked = TakeBoundName(Destination, (uint64_t)Status.st_dev, (uint64_t)Status.st_ino, TemporaryNewFile,
                               LinkFromPath, &With, &Named);
    if (!Linked && errno == EEXIST) return 1;  // every bound name is taken: it keeps its random one
    if (Linked ? UnlinkPath(*TemporaryPath) == 0 : RenamePath(*TemporaryPath, Named) == 0)  // no second names here
        *TemporaryPath = Named;
    return 1;
}

// Opens a new file of a temporary name beside Destination, for systems or
// file systems that cannot make a file without a name. It is made under a
// random name with no permission bits at all, which marks it as one being
// made, then takes the name bound to its identity, and only then gets Mode
// (masked by the umask), so that at no moment can a stopped run leave it
// unrecognised; where the file system keeps no permission bits, the sweep
// knows it by its name (see LosesPermissionBits). It is locked, so that
// another run does not take it for a stale one. Answers the descriptor, or
// -1.
static int OpenTemporaryFile(const std::string& Destination, mode_t Mode, std::string* TemporaryPath)
{
    std::u16string Beside = Utf8ToPath(Destination);
    for (int Attempt = 0; Attempt < 100; Attempt++)
    {
        *TemporaryPath = PathToUtf8(MakeTemporaryPath(Beside, RandomNumber()));
        int Fd = OpenPath(*TemporaryPath, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0);
        if (Fd < 0 && errno == EEXIST) continue;
        if (Fd < 0)
        {
            Remember();
            return -1;
        }
        flock(Fd, LOCK_EX | LOCK_NB);
        if (BindTemporaryName(Fd, Destination, TemporaryPath)) fchmod(Fd, Mode & ~CurrentUmask());
        return Fd;
    }
    return -1;
}

int CreateNewFileBeside(const std::string& Destination, mode_t Mode, std::string* TemporaryPath)
{
    TemporaryPath->clear();
    if (PlannedFailure(OpCreateFile)) return -1;
    int MustBeNamed;
    int Fd = OpenUnnamedBeside(Destination, Mode, &MustBeNamed);
    if (!MustBeNamed) return Fd;
    return OpenTemporaryFile(Destination, Mode, TemporaryPath);
}

int LosesPermissionBits(const std::string& Folder)
{
    std::u16string Beside = Utf8ToPath(Folder + "/probe");
    for (int Attempt = 0; Attempt < 100; Attempt++)
    {
        std::string Path = PathToUtf8(MakeTemporaryPath(Beside, RandomNumber()));
        int Fd = OpenPath(Path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0);
        if (Fd < 0 && errno == EEXIST) continue;
        if (Fd < 0) return 0;
        struct stat Status;
        int Loses = fstat(Fd, &Status) == 0 && (Status.st_mode & 07777) != 0;
        UnlinkPath(Path);
        close(Fd);
        return Loses;
    }
    return 0;
}

void DiscardTemporaryFile(int Fd, const std::string& TemporaryPath)
{
    if (!TemporaryPath.empty()) UnlinkPath(TemporaryPath);
    close(Fd);
}

int NameNewFile(int Fd, const std::string& TemporaryPath, const std::string& Destination, std::string* Named)
{
    *Named = TemporaryPath;
    if (!Named->empty()) return 1;
    struct stat Status;
    flock(Fd, LOCK_EX | LOCK_NB);
    if (fstat(Fd, &Status) != 0) return Remember();
    return NameBound(Fd, Destination, (uint64_t)Status.st_dev, (uint64_t)Status.st_ino, TemporaryNewFile, Named);
}

// --- Whole new files ---------------------------------------------------------

// What a new file is made of: the pieces of a result, or the whole contents
// of an open file.
struct NewContents
{
    const WritePiece* Pieces;
    int PieceCount;
    int CopyFrom;  // a descriptor to copy from its offset 0, or -1
    const std::string* Attributes = nullptr;  // its source's (see PackAttributes); null: none to give
};

// The attributes the new file of the source Source is to carry, into
// *Packed: those read at its open, else its descriptor's. Answers 0 when
// they cannot be known.
static int AttributesOfSource(const PlatformFile* Source, std::string* Packed)
{
    if (Source->AttributesRead)
    {
        *Packed = Source->Attributes;
        return 1;
    }
    return Source->Handle >= 0 && PackAttributes(Descriptor(Source), Packed);
}

// Writes the contents into the new file Fd, gives it its source's
// attributes with the permission bits Mode, and the times of Times when
// they are to be kept.
static int FillNewFile(int Fd, const NewContents& Contents, mode_t Mode, const PlatformFile* Times)
{
    int Filled = Contents.CopyFrom >= 0 ? CopyBytes(Contents.CopyFrom, 0, Fd, AtPosition, UntilEnd, 1)
                                        : WritePiecesAt(Fd, Contents.Pieces, Contents.PieceCount, AtPosition, OpWrite);
    if (Filled && Contents.Attributes) Filled = GiveOutputAttributes(Fd, *Contents.Attributes, Mode);
    return Filled && (!Times || KeepTimesOf(Fd, Times));
}

// The permission bits of the new file of Source, with *Contents set to
// carry its attributes, packed into *Packed: where they cannot be known,
// only the owner's bits.
static mode_t SourceModeAndAttributes(const PlatformFile* Source, std::string* Packed, NewContents* Contents)
{
    mode_t Mode = OutputMode(Source->Mode);
    if (!AttributesOfSource(Source, Packed)) return Mode & 0700;
    Contents->Attributes = Packed;
    return Mode;
}

// Puts the complete new file Fd in place of the file at Destination: named
// (see NameNewFile) and renamed over it.
static int PutInPlace(int Fd, const std::string& TemporaryPath, const std::string& Destination)
{
    std::string Named;
    if (!NameNewFile(Fd, TemporaryPath, Destination, &Named)) return 0;
    if (RenamePath(Named, Destination) == 0) return 1;
    Remember();
    if (TemporaryPath.empty()) UnlinkPath(Named);
    return 0;
}

// The first step of a new file of Contents that is to be Destination: it is
// made without a name where the system can, filled and its write-out
// started. Answers its descriptor, *TemporaryPath its name when it has one;
// -1 with nothing left behind.
static int StartNewFile(const std::string& Destination, const NewContents& Contents, mode_t Mode,
                        const PlatformFile* Times, std::string* TemporaryPath)
{
    int Fd = CreateNewFileBeside(Destination, Mode, TemporaryPath);
    if (Fd < 0) return -1;
    if (!FillNewFile(Fd, Contents, Mode, Times))
    {
        DiscardTemporaryFile(Fd, *TemporaryPath);
        return -1;
    }
    StartFileWriteOut(Fd);
    return Fd;
}

int EndNewFile(int Fd, const std::string& TemporaryPath, const std::string& Destination)
{
    // Its data is on the disk before it has the name: a crash leaves the
    // file that had it, or the complete new one. Naming a file made without
    // a name costs less than a rename; only a destination that exists needs
    // the rename.
    int Done = !PlannedFailure(OpFlush) && (FlushFileData(Fd) == 0 || Remember()) && !PlannedFailure(OpReplace);
    if (Done && TemporaryPath.empty())
        Done = NameUnnamedFile(Fd, Destination) || (errno == EEXIST && PutInPlace(Fd, TemporaryPath, Destination));
    else if (Done)
        Done = PutInPlace(Fd, TemporaryPath, Destination);
    if (!Done)
        DiscardTemporaryFile(Fd, TemporaryPath);
    else
        close(Fd);
    return Done;
}

// Makes a new file of Contents at OutputPath, named only once it is complete
// and on the disk.
static int MakeNewFile(const std::u16string& OutputPath, const NewContents& Contents, mode_t Mode,
                       const PlatformFile* Times)
{
    std::string Destination = PathToUtf8(OutputPath);
    std::string TemporaryPath;
    int Fd = StartNewFile(Destination, Contents, Mode, Times, &TemporaryPath);
    return Fd >= 0 && EndNewFile(Fd, TemporaryPath, Destination);
}

int WriteNewFile(const std::u16string& OutputPath, const WritePiece* Pieces, int PieceCount, const PlatformFile* Source,
                 int KeepTimes)
{
    NewContents Contents = {Pieces, PieceCount, -1};
    std::string Packed;
    mode_t Mode = Source ? SourceModeAndAttributes(Source, &Packed, &Contents) : 0666;
    return MakeNewFile(OutputPath, Contents, Mode, KeepTimes && Source ? Source : nullptr);
}

int CopyWholeFile(const std::u16string& SourcePath, const std::u16string& OutputPath, int KeepTimes)
{
    int Fd = OpenSourceToCopy(PathToUtf8(SourcePath));
    if (Fd < 0) return 0;
    struct stat Status;
    PlatformFile Source = {};
    int Done = 0;
    if (fstat(Fd, &Status) != 0)
    {
        Remember();
    }
    else if (S_ISREG(Status.st_mode))
    {
        DescribeOpenFile(&Source, Status);
        Source.Handle = Fd;
        NewContents Contents = {nullptr, 0, Fd};
        std::string Packed;
        mode_t Mode = SourceModeAndAttributes(&Source, &Packed, &Contents);
        Done = MakeNewFile(OutputPath, Contents, Mode, KeepTimes ? &Source : nullptr);
    }
    close(Fd);
    return Done;
}

int WriteNewFileIn(const PlatformFolder* Folder, const std::u16string& OutputPath, const WritePiece* Pieces,
                   int PieceCount, const PlatformFile* Source, int KeepTimes)
{
    UseHeldFolder((int)Folder->Handle, FolderPart(PathToUtf8(OutputPath)));
    int Written = WriteNewFile(OutputPath, Pieces, PieceCount, Source, KeepTimes);
    LeaveHeldFolder();
    return Written;
}

// Answers 1 when every source file of Pieces is as its read found it (see
// IsSourceAsRead).
static int SourcesAsRead(const WritePiece* Pieces, int PieceCount)
{
    for (int I = 0; I < PieceCount; I++)
        if (Pieces[I].From && !IsSourceAsRead(Pieces[I].From)) return 0;
    return 1;
}

int BeginNewFileIn(const PlatformFolder* Folder, const std::u16string& OutputPath, const WritePiece* Pieces,
                   int PieceCount, const PlatformFile* Source, int KeepTimes, PendingReplace* Pending)
{
    *Pending = PendingReplace();
    std::string Destination = PathToUtf8(OutputPath), TemporaryPath;
    // The second step names the file in the caller's hold of the folder.
    PlatformFile Held = {};
    Held.Handle = -1;
    Held.Folder = Folder->Handle;
    Held.FolderPath = Utf8ToPath(FolderPart(Destination));
    UseHeldFolder((int)Held.Folder, FolderPart(Destination));
    NewContents Contents = {Pieces, PieceCount, -1};
    std::string Packed;
    mode_t Mode = Source ? SourceModeAndAttributes(Source, &Packed, &Contents) : 0666;
    int Fd = StartNewFile(Destination, Contents, Mode, KeepTimes && Source ? Source : nullptr, &TemporaryPath);
    // A source whose bytes were copied changed meanwhile: its copy may hold
    // bytes of before and after.
    int Changed = Fd >= 0 && !SourcesAsRead(Pieces, PieceCount);
    PendingState* State =
        Fd >= 0 && !Changed ? HandOverToPending(&Held, Fd, TemporaryPath, Destination, Pending) : nullptr;
    if (Fd >= 0 && !State) DiscardTemporaryFile(Fd, TemporaryPath);
    LeaveHeldFolder();
    if (Changed) return ReplaceChanged;
    if (!State) return ReplaceFailed;
    State->NewOnly = 1;
    return ReplacePending;
}

int BeginCopyIn(const PlatformFolder* Folder, const std::u16string& SourcePath, const std::u16string& OutputPath,
                int KeepTimes, PendingReplace* Pending)
{
    *Pending = PendingReplace();
    int Fd = OpenSourceToCopy(PathToUtf8(SourcePath));
    if (Fd < 0) return ReplaceFailed;
    struct stat Status;
    int Answer = ReplaceFailed;
    if (fstat(Fd, &Status) != 0)
    {
        Remember();
    }
    else if (S_ISREG(Status.st_mode))
    {
        PlatformFile Source = {};
        DescribeOpenFile(&Source, Status);
        Source.Handle = Fd;
        WritePiece Whole = {nullptr, Source.Size, &Source, 0};
        Answer = BeginNewFileIn(Folder, OutputPath, &Whole, 1, &Source, KeepTimes, Pending);
    }
    close(Fd);
    return Answer;
}

int CopyWholeFileIn(const PlatformFolder* Folder, const std::u16string& SourcePath, const std::u16string& OutputPath,
                    int KeepTimes)
{
    UseHeldFolder((int)Folder->Handle, FolderPart(PathToUtf8(OutputPath)));
    int Copied = CopyWholeFile(SourcePath, OutputPath, KeepTimes);
    LeaveHeldFolder();
    return Copied;
}

