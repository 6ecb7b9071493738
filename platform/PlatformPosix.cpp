// The platform layer on POSIX systems: paths are UTF-16 inside and UTF-8 at
// the system's edge, with bytes that are not UTF-8 carried as the units DC80
// to DCFF so that every name round-trips.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "platform/FaultPlan.h"
#include "platform/Platform.h"
#include "platform/TempName.h"

const char16_t PathSeparator = u'/';

// Linux has calls that other POSIX systems (macOS among them) lack. Each use
// has a portable stand-in, which a build with PLUMORA_PORTABLE_POSIX takes on
// Linux too, so that the stand-ins are tested here.
#if defined(__linux__) && !defined(PLUMORA_PORTABLE_POSIX)
#define PLUMORA_LINUX_CALLS 1
#else
#define PLUMORA_LINUX_CALLS 0
#endif

// Puts the file's data on the disk; answers 0 when that is done.
static int FlushFileData(int Fd)
{
#if PLUMORA_LINUX_CALLS
    return fdatasync(Fd);
#else
    return fsync(Fd);
#endif
}

// Starts putting the file's data on the disk and returns without waiting:
// only a hint, the flush decides.
static void StartFileWriteOut(int Fd)
{
#if PLUMORA_LINUX_CALLS
    sync_file_range(Fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)Fd;
#endif
}

// Reserves disk space for the first Length bytes of the file. Answers 0, or
// the error; EOPNOTSUPP where the system cannot reserve.
static int ReserveFileSpace(int Fd, uint64_t Length)
{
#if PLUMORA_LINUX_CALLS
    return posix_fallocate(Fd, 0, (off_t)Length);
#else
    (void)Fd;
    (void)Length;
    return EOPNOTSUPP;
#endif
}

// --- Failures ----------------------------------------------------------------

// The error of the last failing call of this thread, kept before cleaning up
// after it can change errno.
static thread_local int SavedError;

// Keeps errno as the thread's last failure; answers 0, for use in a return.
static int Remember()
{
    SavedError = errno;
    return 0;
}

// FaultPlanHit, with the planned failure kept as an input/output error.
static int PlannedFailure(int Op)
{
    if (!FaultPlanHit(Op)) return 0;
    SavedError = EIO;
    return 1;
}

int LastFailureKind()
{
    switch (SavedError)
    {
    case 0:
        return FailureNone;
    case ENOSPC:
    case EDQUOT:
        return FailureNoSpace;
    case EROFS:
        return FailureReadOnlyVolume;
    case EACCES:
    case EPERM:
        return FailureAccessDenied;
    default:
        return FailureOther;
    }
}

std::u16string LastFailureText()
{
    if (SavedError == 0) return std::u16string();
    return Utf8ToPath(std::strerror(SavedError));
}

// --- Files -------------------------------------------------------------------

static int64_t Nanoseconds(const struct timespec& Time) { return (int64_t)Time.tv_sec * 1000000000 + Time.tv_nsec; }

static struct timespec TimeOf(int64_t Nanoseconds)
{
    struct timespec Time;
    Time.tv_sec = (time_t)(Nanoseconds / 1000000000);
    Time.tv_nsec = (long)(Nanoseconds % 1000000000);
    if (Time.tv_nsec < 0)
    {
        Time.tv_sec--;
        Time.tv_nsec += 1000000000;
    }
    return Time;
}

// Fills what File knows of the file from its status.
static void DescribeOpenFile(PlatformFile* File, const struct stat& Status)
{
    File->Size = (uint64_t)Status.st_size;
    File->Modified = Nanoseconds(Status.st_mtim);
    File->Changed = Nanoseconds(Status.st_ctim);
    File->Accessed = Nanoseconds(Status.st_atim);
    File->Mode = (uint32_t)Status.st_mode & 07777;
}

// Answers 1 when the open file Fd is still what File says it was when it was
// opened: the same size, modification time and change time.
static int IsUnchanged(int Fd, const PlatformFile* File)
{
    struct stat Status;
    return fstat(Fd, &Status) == 0 && (uint64_t)Status.st_size == File->Size &&
           Nanoseconds(Status.st_mtim) == File->Modified && Nanoseconds(Status.st_ctim) == File->Changed;
}

// Gives the open file Fd the modification and access times of Source.
static int KeepTimesOf(int Fd, const PlatformFile* Source)
{
    struct timespec Times[2] = {TimeOf(Source->Accessed), TimeOf(Source->Modified)};
    return futimens(Fd, Times) == 0 || Remember();
}

static int Descriptor(const PlatformFile* File) { return (int)File->Handle; }

// Takes a write lock of the POSIX record kind over the whole file, the lock
// that programs other than flock users hold. Answers 0 only when another
// program holds a lock of that kind; a file system without such locks passes.
static int LockRecords(int Fd)
{
    struct flock Lock = {};
    Lock.l_type = F_WRLCK;
    Lock.l_whence = SEEK_SET;  // from offset 0, length 0: the whole file
#if PLUMORA_LINUX_CALLS
    const int SetLock = F_OFD_SETLK;  // held by this descriptor, not by the process
#else
    const int SetLock = F_SETLK;
#endif
    if (fcntl(Fd, SetLock, &Lock) == 0) return 1;
    return errno != EAGAIN && errno != EACCES;
}

// Answers why an open failed with the error Error.
static int RefusalOf(int Error)
{
    switch (Error)
    {
    case EACCES:
    case EPERM:
    case EROFS:
        return OpenRefusedReadOnly;
    case EISDIR:
    case ENXIO:
    case ENODEV:
        return OpenRefusedNotAFile;
    case ETXTBSY:
    case EAGAIN:
    case EBUSY:
        return OpenRefusedInUse;
    default:
        return OpenRefusedMissing;
    }
}

int OpenFileExclusive(const std::u16string& Path, PlatformFile* File)
{
    File->Handle = -1;
    File->Refusal = OpenRefusedMissing;
    if (PlannedFailure(OpOpen)) return 0;
    // Non-blocking, so that a named pipe called *.mp3 cannot hang the open;
    // it stays so, which changes nothing for the regular file it must be.
    int Fd = open(PathToUtf8(Path).c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (Fd < 0)
    {
        Remember();
        File->Refusal = RefusalOf(errno);
        return 0;
    }
    struct stat Status;
    int Refusal = OpenRefusedNone;
    if (fstat(Fd, &Status) != 0)
        Refusal = OpenRefusedMissing;
    else if (!S_ISREG(Status.st_mode))
        Refusal = OpenRefusedNotAFile;
    else if ((Status.st_mode & 0222) == 0)  // no write permission bit: read-only, also for root
        Refusal = OpenRefusedReadOnly;
    else if (flock(Fd, LOCK_EX | LOCK_NB) != 0 || !LockRecords(Fd))
        Refusal = OpenRefusedInUse;
    if (Refusal != OpenRefusedNone)
    {
        close(Fd);
        File->Refusal = Refusal;
        return 0;
    }
    File->Handle = Fd;
    DescribeOpenFile(File, Status);
    return 1;
}

int GetOpenFileSize(PlatformFile* File, uint64_t* Size)
{
    if (PlannedFailure(OpSize)) return 0;
    *Size = File->Size;  // the open read it; the file is locked since
    return 1;
}

int ReadWholeFile(PlatformFile* File, uint8_t* Buffer, uint32_t Size)
{
    uint32_t Done = 0;
    while (Done < Size)
    {
        if (PlannedFailure(OpRead)) return 0;
        ssize_t Got = pread(Descriptor(File), Buffer + Done, Size - Done, (off_t)Done);
        if (Got < 0 && errno == EINTR) continue;
        if (Got <= 0) return 0;  // an error, or the file ended early: a short read is a failure
        Done += (uint32_t)Got;
    }
    return 1;
}

void CloseFile(PlatformFile* File)
{
    if (File->Handle < 0) return;
    close(Descriptor(File));
    File->Handle = -1;
}

// Writes every piece in turn at the descriptor's position, as many pieces as
// possible in one call: written apart, a piece that ends inside a page makes
// the next write start in the middle of it, which costs the file system more.
static int WritePieces(int Fd, const WritePiece* Pieces, int PieceCount)
{
    int First = 0;      // the first piece not yet written whole
    uint32_t Done = 0;  // bytes of it written already
    for (;;)
    {
        while (First < PieceCount && Done == Pieces[First].Length)
        {
            First++;
            Done = 0;
        }
        if (First == PieceCount) return 1;
        struct iovec Vector[8];
        int Count = 0;
        for (int I = First; I < PieceCount && Count < 8; I++, Count++)
        {
            uint32_t Skip = I == First ? Done : 0;
            Vector[Count].iov_base = const_cast<uint8_t*>(Pieces[I].Data) + Skip;
            Vector[Count].iov_len = Pieces[I].Length - Skip;
        }
        if (PlannedFailure(OpWrite)) return 0;
        ssize_t Put = writev(Fd, Vector, Count);
        if (Put < 0 && errno == EINTR) continue;
        if (Put < 0) return Remember();
        if (Put == 0)
        {
            errno = ENOSPC;
            return Remember();
        }
        for (size_t Left = (size_t)Put; Left > 0;)
        {
            size_t Rest = Pieces[First].Length - Done;
            if (Left < Rest)
            {
                Done += (uint32_t)Left;
                break;
            }
            Left -= Rest;
            First++;
            Done = 0;
        }
    }
}

static uint64_t TotalLength(const WritePiece* Pieces, int PieceCount)
{
    uint64_t Total = 0;
    for (int I = 0; I < PieceCount; I++) Total += Pieces[I].Length;
    return Total;
}

// Answers the number for the next temporary name tried.
static uint32_t TemporaryNumber()
{
    static thread_local std::mt19937 Random((unsigned)std::random_device()() ^ (unsigned)getpid());
    return (uint32_t)Random();
}

// Opens a new file with a temporary name beside Destination and holds a lock
// on it, so that another run does not take it for a stale one. Answers the
// descriptor, or -1.
static int OpenTemporaryFile(const std::u16string& Destination, mode_t Mode, std::string* TemporaryPath)
{
    for (int Attempt = 0; Attempt < 100; Attempt++)
    {
        *TemporaryPath = PathToUtf8(MakeTemporaryPath(Destination, TemporaryNumber()));
        int Fd = open(TemporaryPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, Mode);
        if (Fd >= 0)
        {
            flock(Fd, LOCK_EX | LOCK_NB);
            return Fd;
        }
        if (errno != EEXIST)
        {
            Remember();
            return -1;
        }
    }
    return -1;
}

// OpenTemporaryFile, as one planned operation.
static int CreateTemporaryFile(const std::u16string& Destination, mode_t Mode, std::string* TemporaryPath)
{
    if (PlannedFailure(OpCreateFile)) return -1;
    return OpenTemporaryFile(Destination, Mode, TemporaryPath);
}

// Closes and removes a temporary file that is not to be used.
static void DiscardTemporaryFile(int Fd, const std::string& TemporaryPath)
{
    unlink(TemporaryPath.c_str());
    close(Fd);
}

// What a new file is made of: the pieces of a result, or the whole contents
// of an open file.
struct NewContents
{
    const WritePiece* Pieces;
    int PieceCount;
    int CopyFrom;  // a descriptor to copy from its offset 0, or -1
};

// Copies the whole of the file From into To at To's position.
static int CopyDescriptor(int From, int To)
{
    const size_t ChunkLength = (size_t)1 << 20;
    uint8_t* Chunk = ObtainBuffer((uint32_t)ChunkLength);
    if (!Chunk) return Remember();
    int Done = 1;
    for (off_t At = 0;;)
    {
        ssize_t Got = pread(From, Chunk, ChunkLength, At);
        if (Got < 0 && errno == EINTR) continue;
        if (Got < 0) Done = Remember();
        if (Got <= 0) break;
        WritePiece Piece = {Chunk, (uint32_t)Got};
        if (!WritePieces(To, &Piece, 1))
        {
            Done = 0;
            break;
        }
        At += Got;
    }
    ReleaseBuffer(Chunk, (uint32_t)ChunkLength);
    return Done;
}

// Writes the contents into the new file Fd and gives it the times of Source
// when they are to be kept.
static int FillNewFile(int Fd, const NewContents& Contents, const PlatformFile* Times)
{
    int Filled = Contents.CopyFrom >= 0 ? CopyDescriptor(Contents.CopyFrom, Fd)
                                        : WritePieces(Fd, Contents.Pieces, Contents.PieceCount);
    return Filled && (!Times || KeepTimesOf(Fd, Times));
}

// Writes a new file with a temporary name beside Destination and renames it
// over Destination: for file systems that cannot make a file without a name.
static int WriteThroughTemporaryName(const std::u16string& OutputPath, const std::string& Destination,
                                     const NewContents& Contents, mode_t Mode, const PlatformFile* Times)
{
    std::string TemporaryPath;
    int Fd = OpenTemporaryFile(OutputPath, Mode, &TemporaryPath);
    if (Fd < 0) return 0;
    if (!FillNewFile(Fd, Contents, Times) || PlannedFailure(OpReplace) ||
        (rename(TemporaryPath.c_str(), Destination.c_str()) != 0 && !Remember()))
    {
        DiscardTemporaryFile(Fd, TemporaryPath);
        return 0;
    }
    close(Fd);
    return 1;
}

#if PLUMORA_LINUX_CALLS
// Gives Path to the open file Fd, made with O_TMPFILE and so without a name.
// Fails with errno EEXIST when Path names something already.
static int NameUnnamedFile(int Fd, const std::string& Path)
{
    if (linkat(Fd, "", AT_FDCWD, Path.c_str(), AT_EMPTY_PATH) == 0) return 1;
    if (errno != ENOENT && errno != EPERM) return Remember();
    // Kernels before 6.10 allow AT_EMPTY_PATH only to privileged callers.
    char Link[32];
    std::snprintf(Link, sizeof Link, "/proc/self/fd/%d", Fd);
    return linkat(AT_FDCWD, Link, AT_FDCWD, Path.c_str(), AT_SYMLINK_FOLLOW) == 0 || Remember();
}

// Puts the complete unnamed file Fd in place of the file at Destination: it
// takes a temporary name beside it, locked as every temporary file is, and is
// then renamed over it.
static int ReplaceByUnnamedFile(int Fd, const std::u16string& OutputPath, const std::string& Destination)
{
    flock(Fd, LOCK_EX | LOCK_NB);
    for (int Attempt = 0; Attempt < 100; Attempt++)
    {
        std::string TemporaryPath = PathToUtf8(MakeTemporaryPath(OutputPath, TemporaryNumber()));
        if (!NameUnnamedFile(Fd, TemporaryPath))
        {
            if (errno != EEXIST) return 0;
            continue;
        }
        if (rename(TemporaryPath.c_str(), Destination.c_str()) == 0) return 1;
        Remember();
        unlink(TemporaryPath.c_str());
        return 0;
    }
    return 0;
}
#endif

// Makes a new file of Contents at OutputPath, named only once it is complete.
static int MakeNewFile(const std::u16string& OutputPath, const NewContents& Contents, mode_t Mode,
                       const PlatformFile* Times)
{
    if (PlannedFailure(OpCreateFile)) return 0;
    std::string Destination = PathToUtf8(OutputPath);
    // The new file is made without a name and named once it is complete: a
    // run stopped before leaves nothing behind, and naming a file costs less
    // than a rename. Only a destination that exists needs the rename.
    size_t Cut = Destination.rfind('/');
    std::string Folder = Cut == std::string::npos ? std::string(".") : Destination.substr(0, Cut > 0 ? Cut : 1);
#if PLUMORA_LINUX_CALLS
    int Fd = open(Folder.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, Mode);
    if (Fd < 0)
    {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
            return WriteThroughTemporaryName(OutputPath, Destination, Contents, Mode, Times);
        return Remember();
    }
    int Done = FillNewFile(Fd, Contents, Times) && !PlannedFailure(OpReplace) &&
               (NameUnnamedFile(Fd, Destination) || (errno == EEXIST && ReplaceByUnnamedFile(Fd, OutputPath, Destination)));
    close(Fd);
    return Done;
#else
    return WriteThroughTemporaryName(OutputPath, Destination, Contents, Mode, Times);
#endif
}

int WriteNewFile(const std::u16string& OutputPath, const WritePiece* Pieces, int PieceCount, const PlatformFile* Source,
                 int KeepTimes)
{
    NewContents Contents = {Pieces, PieceCount, -1};
    mode_t Mode = Source ? (mode_t)(Source->Mode & 0666) : 0666;
    return MakeNewFile(OutputPath, Contents, Mode, KeepTimes && Source ? Source : nullptr);
}

int CopyWholeFile(const std::u16string& SourcePath, const std::u16string& OutputPath, int KeepTimes)
{
    int Fd = open(PathToUtf8(SourcePath).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (Fd < 0) return Remember();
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
        NewContents Contents = {nullptr, 0, Fd};
        Done = MakeNewFile(OutputPath, Contents, (mode_t)(Source.Mode & 0666), KeepTimes ? &Source : nullptr);
    }
    close(Fd);
    return Done;
}

// Writes Old back over the open file at offset 0 and cuts the file to its
// length. Not planned to fail: it is the way back after a failure.
static int PutBack(int Fd, const uint8_t* Old, uint32_t OldSize)
{
    uint32_t Done = 0;
    while (Done < OldSize)
    {
        ssize_t Put = pwrite(Fd, Old + Done, OldSize - Done, (off_t)Done);
        if (Put < 0 && errno == EINTR) continue;
        if (Put <= 0) return 0;
        Done += (uint32_t)Put;
    }
    return ftruncate(Fd, (off_t)OldSize) == 0 && FlushFileData(Fd) == 0;
}

// Writes the result over the open file itself, for a file whose other names
// must stay the same file. The old contents are read first and put back when
// any later step fails, so that a failure leaves the file as it was; space
// for a longer result is reserved first, so a full disk fails before the
// first byte changes.
static int WriteThroughHandle(PlatformFile* Source, const WritePiece* Pieces, int PieceCount, int KeepTimes)
{
    int Fd = Descriptor(Source);
    uint64_t OldSize = Source->Size;
    if (OldSize > 0xFFFFFFFFu) return 0;
    uint8_t* Old = ObtainBuffer((uint32_t)OldSize);
    if (!Old) return 0;
    int Done = 0;
    if (ReadWholeFile(Source, Old, (uint32_t)OldSize))
    {
        uint64_t Total = TotalLength(Pieces, PieceCount);
        int Reserved = Total > OldSize ? ReserveFileSpace(Fd, Total) : 0;
        if (Reserved != 0 && Reserved != EOPNOTSUPP && Reserved != EINVAL) SavedError = Reserved;
        Done = (Reserved == 0 || Reserved == EOPNOTSUPP || Reserved == EINVAL) && lseek(Fd, 0, SEEK_SET) == 0 &&
               WritePieces(Fd, Pieces, PieceCount) && ftruncate(Fd, (off_t)Total) == 0 &&
               (!KeepTimes || KeepTimesOf(Fd, Source)) && !PlannedFailure(OpFlush) &&
               (FlushFileData(Fd) == 0 || Remember());
        // Reserving may have grown the file, and the writes may have begun.
        if (!Done) PutBack(Fd, Old, (uint32_t)OldSize);
    }
    ReleaseBuffer(Old, (uint32_t)OldSize);
    return Done;
}

// The whole replace of a file that stays the file it is: its contents are
// written through its handle. Closes the source.
static int ReplaceThroughHandle(PlatformFile* Source, const WritePiece* Pieces, int PieceCount, int KeepTimes)
{
    int Result = ReplaceChanged;
    if (IsUnchanged(Descriptor(Source), Source))
        Result = WriteThroughHandle(Source, Pieces, PieceCount, KeepTimes) ? ReplaceDone : ReplaceFailed;
    CloseFile(Source);
    return Result;
}

// Answers the path of the file that SourcePath names, a link followed, in
// *Destination; ReplaceChanged when that is no longer the open file Fd.
static int FindDestination(int Fd, const std::u16string& SourcePath, std::string* Destination)
{
    *Destination = PathToUtf8(SourcePath);
    struct stat Status, LinkStatus, DestinationStatus;
    if (fstat(Fd, &Status) != 0 || lstat(Destination->c_str(), &LinkStatus) != 0) return ReplaceChanged;
    if (S_ISLNK(LinkStatus.st_mode))  // a link is followed: the file it names is replaced
    {
        char* Target = realpath(Destination->c_str(), nullptr);
        if (!Target) return ReplaceChanged;
        *Destination = Target;
        free(Target);
    }
    if (stat(Destination->c_str(), &DestinationStatus) != 0 || DestinationStatus.st_dev != Status.st_dev ||
        DestinationStatus.st_ino != Status.st_ino)
        return ReplaceChanged;  // the name no longer leads to the file that was read
    return ReplacePending;
}

int BeginReplaceFileContents(PlatformFile* Source, const std::u16string& SourcePath, const WritePiece* Pieces,
                             int PieceCount, int KeepTimes, PendingReplace* Pending)
{
    Pending->Source.Handle = -1;
    Pending->NewFile = -1;
    int SourceFd = Descriptor(Source);
    std::string Destination;
    struct stat Status;
    if (FindDestination(SourceFd, SourcePath, &Destination) != ReplacePending || fstat(SourceFd, &Status) != 0)
    {
        CloseFile(Source);
        return ReplaceChanged;
    }
    if (Status.st_nlink > 1) return ReplaceThroughHandle(Source, Pieces, PieceCount, KeepTimes);

    std::string TemporaryPath;
    int Fd = CreateTemporaryFile(Utf8ToPath(Destination), 0600, &TemporaryPath);
    if (Fd < 0)
    {
        CloseFile(Source);
        return LastFailureKind() == FailureAccessDenied ? ReplaceRefused : ReplaceFailed;
    }
    // Owner and group first: changing them may clear the set-id bits that the
    // permissions then put back.
    struct stat NewStatus;
    int OwnerKept = fstat(Fd, &NewStatus) == 0 &&
                    ((NewStatus.st_uid == Status.st_uid && NewStatus.st_gid == Status.st_gid) ||
                     fchown(Fd, Status.st_uid, Status.st_gid) == 0);
    if (!OwnerKept)
    {
        // The new file cannot carry the owner: the file itself is kept instead.
        DiscardTemporaryFile(Fd, TemporaryPath);
        return ReplaceThroughHandle(Source, Pieces, PieceCount, KeepTimes);
    }
    if ((fchmod(Fd, Status.st_mode & 07777) != 0 && !Remember()) || !WritePieces(Fd, Pieces, PieceCount) ||
        (KeepTimes && !KeepTimesOf(Fd, Source)))
    {
        DiscardTemporaryFile(Fd, TemporaryPath);
        CloseFile(Source);
        return ReplaceFailed;
    }
    // The flush of the second step then finds the data on its way, or on
    // the disk already.
    StartFileWriteOut(Fd);
    Pending->Source = *Source;
    Source->Handle = -1;
    Pending->NewFile = Fd;
    Pending->NewPath = Utf8ToPath(TemporaryPath);
    Pending->Destination = Utf8ToPath(Destination);
    return ReplacePending;
}

int FinishReplaceFileContents(PendingReplace* Pending)
{
    int Fd = (int)Pending->NewFile;
    std::string TemporaryPath = PathToUtf8(Pending->NewPath);
    std::string Destination;
    // The new file's data is on the disk before it replaces the source, and
    // the source is looked at again: its name may lead elsewhere by now, or
    // another program may have written to it since it was read.
    int Result = ReplaceFailed;
    if (PlannedFailure(OpFlush) || (FlushFileData(Fd) != 0 && !Remember()))
        Result = ReplaceFailed;
    else if (FindDestination(Descriptor(&Pending->Source), Pending->Destination, &Destination) != ReplacePending ||
             !IsUnchanged(Descriptor(&Pending->Source), &Pending->Source))
        Result = ReplaceChanged;
    else if (!PlannedFailure(OpReplace) && (rename(TemporaryPath.c_str(), Destination.c_str()) == 0 || Remember()))
        Result = ReplaceDone;
    if (Result != ReplaceDone)
        DiscardTemporaryFile(Fd, TemporaryPath);
    else
        close(Fd);
    CloseFile(&Pending->Source);
    Pending->NewFile = -1;
    return Result;
}

void AbandonReplaceFileContents(PendingReplace* Pending)
{
    if (Pending->NewFile >= 0) DiscardTemporaryFile((int)Pending->NewFile, PathToUtf8(Pending->NewPath));
    CloseFile(&Pending->Source);
    Pending->NewFile = -1;
}

uint32_t GetPathAttributes(const std::u16string& Path)
{
    struct stat Status;
    if (stat(PathToUtf8(Path).c_str(), &Status) != 0) return NO_PATH_ATTRIBUTES;
    if (S_ISDIR(Status.st_mode)) return FILE_ATTRIBUTE_DIRECTORY_BIT;
    return (Status.st_mode & 0222) == 0 ? FILE_ATTRIBUTE_READONLY_BIT : FILE_ATTRIBUTE_NORMAL_BIT;
}

int CreateOneFolder(const std::u16string& Path)
{
    if (PlannedFailure(OpCreateFolder)) return 0;
    std::string Name = PathToUtf8(Path);
    if (mkdir(Name.c_str(), 0777) == 0) return 1;
    Remember();
    struct stat Status;
    return errno == EEXIST && stat(Name.c_str(), &Status) == 0 && S_ISDIR(Status.st_mode);
}

// --- Folders -----------------------------------------------------------------

// Fills Entry from a directory entry; a link, or a file system that does not
// tell the kind, is asked for what it names.
static void DescribeEntry(DIR* Folder, const dirent* Found, FolderEntry* Entry)
{
    Entry->Name = Utf8ToPath(Found->d_name);
    int IsFolder = 0;
    if (Found->d_type == DT_DIR)
    {
        IsFolder = 1;
    }
    else if (Found->d_type == DT_LNK || Found->d_type == DT_UNKNOWN)
    {
        struct stat Status;
        IsFolder = fstatat(dirfd(Folder), Found->d_name, &Status, 0) == 0 && S_ISDIR(Status.st_mode);
    }
    Entry->Attributes = IsFolder ? FILE_ATTRIBUTE_DIRECTORY_BIT : FILE_ATTRIBUTE_NORMAL_BIT;
}

int StartFolderListing(const std::u16string& FolderPath, FolderListing* Listing, FolderEntry* First)
{
    Listing->Handle = nullptr;
    if (FaultPlanHit(OpListFolder)) return 0;
    DIR* Folder = opendir(PathToUtf8(FolderPath).c_str());
    if (!Folder) return 0;
    errno = 0;
    const dirent* Found = readdir(Folder);
    if (!Found)
    {
        closedir(Folder);
        return 0;
    }
    Listing->Handle = Folder;
    Listing->FolderPath = FolderPath;
    DescribeEntry(Folder, Found, First);
    return 1;
}

int NextFolderEntry(FolderListing* Listing, FolderEntry* Entry)
{
    DIR* Folder = static_cast<DIR*>(Listing->Handle);
    const dirent* Found = readdir(Folder);
    if (!Found) return 0;
    DescribeEntry(Folder, Found, Entry);
    return 1;
}

void EndFolderListing(FolderListing* Listing)
{
    if (Listing->Handle) closedir(static_cast<DIR*>(Listing->Handle));
    Listing->Handle = nullptr;
}

int GetFolderIdentity(const std::u16string& FolderPath, FolderIdentity* Identity)
{
    struct stat Status;
    if (stat(PathToUtf8(FolderPath).c_str(), &Status) != 0) return 0;
    Identity->Volume = (uint64_t)Status.st_dev;
    Identity->Index = (uint64_t)Status.st_ino;
    return 1;
}

void RemoveStaleTemporaryFile(const std::u16string& Path)
{
    std::string Name = PathToUtf8(Path);
    int Fd = open(Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (Fd < 0) return;
    struct stat Status;
    // A run that is still writing the file holds its lock.
    if (fstat(Fd, &Status) == 0 && S_ISREG(Status.st_mode) && flock(Fd, LOCK_EX | LOCK_NB) == 0) unlink(Name.c_str());
    close(Fd);
}

void RemoveStaleTemporaryFiles(const std::u16string& Folder)
{
    std::string Name = PathToUtf8(Folder);
    DIR* Listing = opendir(Name.c_str());
    if (!Listing) return;
    std::vector<std::u16string> Stale;
    while (const dirent* Found = readdir(Listing))
        if (IsTemporaryName(Utf8ToPath(Found->d_name))) Stale.push_back(Utf8ToPath(Name + "/" + Found->d_name));
    closedir(Listing);
    for (const std::u16string& Path : Stale) RemoveStaleTemporaryFile(Path);
}

// --- Paths -------------------------------------------------------------------

// Splits an absolute path into its components, dropping "." and empty ones
// and letting ".." take away the one before it.
static std::vector<std::u16string> NormalComponents(const std::u16string& Absolute)
{
    std::vector<std::u16string> Components;
    size_t At = 0;
    while (At <= Absolute.size())
    {
        size_t End = Absolute.find(u'/', At);
        if (End == std::u16string::npos) End = Absolute.size();
        std::u16string Component = Absolute.substr(At, End - At);
        if (Component == u"..")
        {
            if (!Components.empty()) Components.pop_back();
        }
        else if (!Component.empty() && Component != u".")
        {
            Components.push_back(Component);
        }
        At = End + 1;
    }
    return Components;
}

static std::u16string JoinComponents(const std::vector<std::u16string>& Components, size_t Count)
{
    std::u16string Path;
    for (size_t I = 0; I < Count; I++) Path += u"/" + Components[I];
    return Path.empty() ? u"/" : Path;
}

int MakeFullPath(const std::u16string& Path, std::u16string* Full)
{
    if (Path.empty()) return 0;
    std::u16string Absolute = Path;
    if (Path[0] != u'/')
    {
        std::vector<char> Current(PATH_MAX + 1);
        while (!getcwd(Current.data(), Current.size()))
        {
            if (errno != ERANGE) return 0;
            Current.resize(Current.size() * 2);
        }
        Absolute = Utf8ToPath(Current.data()) + u"/" + Path;
    }
    std::vector<std::u16string> Components = NormalComponents(Absolute);
    *Full = JoinComponents(Components, Components.size());
    return 1;
}

int ResolvePathForCheck(const std::u16string& Path, std::u16string* Resolved)
{
    std::u16string Full;
    if (!MakeFullPath(Path, &Full)) return 0;
    std::vector<std::u16string> Components = NormalComponents(Full);
    // The longest part of the path that exists is resolved; the rest, not yet
    // created, is appended as it stands.
    for (size_t Count = Components.size() + 1; Count-- > 0;)
    {
        char* Real = realpath(PathToUtf8(JoinComponents(Components, Count)).c_str(), nullptr);
        if (!Real) continue;
        std::u16string Result = Utf8ToPath(Real);
        free(Real);
        for (size_t I = Count; I < Components.size(); I++)
        {
            if (Result.back() != u'/') Result += u'/';
            Result += Components[I];
        }
        *Resolved = Result;
        return 1;
    }
    return 0;
}

int SamePathUnits(const char16_t* A, const char16_t* B, size_t Length)
{
    for (size_t I = 0; I < Length; I++)
        if (A[I] != B[I]) return 0;
    return 1;
}

// --- Buffers ----------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
#define PLUMORA_GUARDED_BUFFERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLUMORA_GUARDED_BUFFERS 1
#endif
#endif

#ifdef PLUMORA_GUARDED_BUFFERS
// Under AddressSanitizer the buffers come from malloc, which it guards.
uint8_t* ObtainBuffer(uint32_t Size)
{
    if (FaultPlanHit(OpObtainBuffer)) return nullptr;
    return static_cast<uint8_t*>(malloc(Size > 0 ? Size : 1));
}

void ReleaseBuffer(uint8_t* Buffer, uint32_t) { free(Buffer); }
#else
// A buffer of 64 KiB or more is a mapping of its own, page-aligned: the
// kernel copies a file into a buffer that does not start on a page markedly
// slower, and the heap would keep the pages of every size that came before.
// The last few mappings released are kept as spares, and the next buffer
// that fits one well (no more than twice its size) is lent that spare, which
// then finds its pages in place; a buffer that fits no spare gives back the
// largest spare too small for it before it is mapped. What is kept is the
// buffers of about the last file, never more than those of the largest. Smaller buffers come from the
// heap, which keeps pages of their sizes at hand.
struct Mapping
{
    void* Base = nullptr;
    size_t Length = 0;
    uint64_t Released = 0;  // when it was released, counted in releases
};
static const int SpareLimit = 3;
struct BufferMappings
{
    Mapping Spare[SpareLimit];  // released, kept for a later buffer; Base null: free place
    std::vector<Mapping> Lent;  // out now; a spare may be longer than the size asked for
    uint64_t Releases = 0;
    ~BufferMappings()
    {
        for (Mapping& Kept : Spare)
            if (Kept.Base) munmap(Kept.Base, Kept.Length);
    }
};
static thread_local BufferMappings Mappings;
static const uint32_t SmallestMapped = 64u << 10;     // smaller buffers come from the heap
static const size_t LargestSpare = (size_t)64 << 20;  // larger mappings are given back at once

static size_t MappingLength(uint32_t Size)
{
    static const size_t Page = (size_t)sysconf(_SC_PAGESIZE);
    return ((size_t)Size + Page - 1) / Page * Page;
}

// Answers the spare that serves a buffer of Length bytes best: the shortest
// that holds it and is at most twice as long; -1 when none.
static int FittingSpare(size_t Length)
{
    int Best = -1;
    for (int I = 0; I < SpareLimit; I++)
    {
        const Mapping& Kept = Mappings.Spare[I];
        if (Kept.Base && Kept.Length >= Length && Kept.Length / 2 <= Length &&
            (Best < 0 || Kept.Length < Mappings.Spare[Best].Length))
            Best = I;
    }
    return Best;
}

// Gives back the longest spare shorter than Length.
static void GiveBackSpareShorterThan(size_t Length)
{
    int Longest = -1;
    for (int I = 0; I < SpareLimit; I++)
    {
        const Mapping& Kept = Mappings.Spare[I];
        if (Kept.Base && Kept.Length < Length && (Longest < 0 || Kept.Length > Mappings.Spare[Longest].Length))
            Longest = I;
    }
    if (Longest < 0) return;
    munmap(Mappings.Spare[Longest].Base, Mappings.Spare[Longest].Length);
    Mappings.Spare[Longest] = Mapping();
}

uint8_t* ObtainBuffer(uint32_t Size)
{
    if (FaultPlanHit(OpObtainBuffer)) return nullptr;
    if (Size < SmallestMapped) return static_cast<uint8_t*>(malloc(Size > 0 ? Size : 1));
    size_t Length = MappingLength(Size);
    Mapping Taken;
    int Fitting = FittingSpare(Length);
    if (Fitting >= 0)
    {
        Taken = Mappings.Spare[Fitting];
        Mappings.Spare[Fitting] = Mapping();
    }
    else
    {
        GiveBackSpareShorterThan(Length);
        void* Base = mmap(nullptr, Length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (Base == MAP_FAILED) return nullptr;
        Taken = {Base, Length};
    }
    Mappings.Lent.push_back(Taken);
    return static_cast<uint8_t*>(Taken.Base);
}

// Size is the size the buffer was obtained with.
void ReleaseBuffer(uint8_t* Buffer, uint32_t Size)
{
    if (!Buffer) return;
    if (Size < SmallestMapped)
    {
        free(Buffer);
        return;
    }
    Mapping Released = {Buffer, MappingLength(Size)};
    for (size_t I = 0; I < Mappings.Lent.size(); I++)
    {
        if (Mappings.Lent[I].Base != Buffer) continue;
        Released = Mappings.Lent[I];
        Mappings.Lent[I] = Mappings.Lent.back();
        Mappings.Lent.pop_back();
        break;
    }
    // It takes a free place, or the place of the spare released longest ago.
    int Place = 0;
    for (int I = 1; I < SpareLimit; I++)
        if (Mappings.Spare[Place].Base && (!Mappings.Spare[I].Base || Mappings.Spare[I].Released < Mappings.Spare[Place].Released))
            Place = I;
    Mapping& Kept = Mappings.Spare[Place];
    if (Released.Length > LargestSpare)
    {
        munmap(Released.Base, Released.Length);
        return;
    }
    if (Kept.Base) munmap(Kept.Base, Kept.Length);
    Released.Released = ++Mappings.Releases;
    Kept = Released;
}
#endif
