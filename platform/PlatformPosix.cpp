// The platform layer on POSIX systems: paths are UTF-16 inside and UTF-8 at
// the system's edge, with bytes that are not UTF-8 carried as the units DC80
// to DCFF so that every name round-trips.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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
#include <ctime>
#include <random>
#include <vector>

#include "platform/FaultPlan.h"
#include "platform/Platform.h"
#include "platform/ResultCopy.h"
#include "platform/TempName.h"

#if defined(__linux__) || defined(__APPLE__)
#include <sys/xattr.h>
#define PLUMORA_EXTENDED_ATTRIBUTES 1
#else
#define PLUMORA_EXTENDED_ATTRIBUTES 0
#endif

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

// --- Paths of any length -----------------------------------------------------

// The system refuses a path of PATH_MAX bytes or more. A shorter path goes to
// it as it is; a longer one is reached through descriptors of its folders,
// opened from its start a piece at a time, each piece as many whole
// components as fit: the system follows links and takes ".." on the way just
// as it would in the whole path. Every call of this file that takes a path
// goes through one of the functions of this section, each of which answers
// as the call it stands for (-1 with errno on failure).
static const size_t DirectPathLimit = PATH_MAX - 1;  // bytes, without the terminator

#if PLUMORA_LINUX_CALLS
static const int FolderOnlyFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;  // names the folder, reads nothing
#else
static const int FolderOnlyFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// A path as the calls that end in "at" take it.
struct PathAt
{
    int Folder;        // AT_FDCWD, or an open descriptor of the folder that holds Name
    std::string Name;  // the whole path when Folder is AT_FDCWD, else its last component
};

// Closes Fd and keeps errno as it was.
static void CloseKeepingError(int Fd)
{
    int Error = errno;
    close(Fd);
    errno = Error;
}

// Fills *At for Path. Answers 0 with errno set when a folder on the way
// cannot be opened, or a single component is longer than any name.
static int ReachPath(const std::string& Path, PathAt* At)
{
    At->Folder = AT_FDCWD;
    At->Name = Path;
    if (Path.size() <= DirectPathLimit) return 1;
    size_t NameEnd = Path.find_last_not_of('/');  // a trailing separator ends no component
    size_t Cut = NameEnd == std::string::npos ? std::string::npos : Path.rfind('/', NameEnd);
    if (Cut == std::string::npos)
    {
        errno = ENAMETOOLONG;
        return 0;
    }
    At->Name = Path.substr(Cut + 1, NameEnd - Cut);
    int Fd = AT_FDCWD;
    if (Path[0] == '/' && (Fd = open("/", FolderOnlyFlags)) < 0) return 0;
    // Path[Start, Cut) is what remains of the folder part, from Fd on.
    for (size_t Start = 0;;)
    {
        while (Start < Cut && Path[Start] == '/') Start++;
        if (Start >= Cut) break;
        size_t End = Cut;
        if (End - Start > DirectPathLimit)
        {
            End = Path.rfind('/', Start + DirectPathLimit);
            if (End == std::string::npos || End <= Start)
            {
                if (Fd != AT_FDCWD) close(Fd);
                errno = ENAMETOOLONG;
                return 0;
            }
        }
        int Next = openat(Fd, Path.substr(Start, End - Start).c_str(), FolderOnlyFlags);
        if (Fd != AT_FDCWD) CloseKeepingError(Fd);
        if (Next < 0) return 0;
        Fd = Next;
        Start = End;
    }
    At->Folder = Fd;
    return 1;
}

static void LeavePath(const PathAt& At)
{
    if (At.Folder != AT_FDCWD) CloseKeepingError(At.Folder);
}

static int OpenPath(const std::string& Path, int Flags, mode_t Mode = 0)
{
    PathAt At;
    if (!ReachPath(Path, &At)) return -1;
    int Fd = openat(At.Folder, At.Name.c_str(), Flags, Mode);
    LeavePath(At);
    return Fd;
}

// Flags: 0 follows a link in the last component, AT_SYMLINK_NOFOLLOW does not.
static int StatPath(const std::string& Path, struct stat* Status, int Flags)
{
    PathAt At;
    if (!ReachPath(Path, &At)) return -1;
    int Done = fstatat(At.Folder, At.Name.c_str(), Status, Flags);
    LeavePath(At);
    return Done;
}

static int MakeFolderPath(const std::string& Path, mode_t Mode)
{
    PathAt At;
    if (!ReachPath(Path, &At)) return -1;
    int Done = mkdirat(At.Folder, At.Name.c_str(), Mode);
    LeavePath(At);
    return Done;
}

static int UnlinkPath(const std::string& Path)
{
    PathAt At;
    if (!ReachPath(Path, &At)) return -1;
    int Done = unlinkat(At.Folder, At.Name.c_str(), 0);
    LeavePath(At);
    return Done;
}

static int RenamePath(const std::string& From, const std::string& To)
{
    PathAt FromAt, ToAt;
    if (!ReachPath(From, &FromAt)) return -1;
    if (!ReachPath(To, &ToAt))
    {
        LeavePath(FromAt);
        return -1;
    }
    int Done = renameat(FromAt.Folder, FromAt.Name.c_str(), ToAt.Folder, ToAt.Name.c_str());
    LeavePath(FromAt);
    LeavePath(ToAt);
    return Done;
}

// Gives the file at From (or the open file FromFd, when From is empty and
// the system can) the further name To; Flags as linkat takes them.
static int LinkPath(int FromFd, const std::string& From, const std::string& To, int Flags)
{
    PathAt FromAt = {FromFd, From}, ToAt;
    if (!From.empty() && !ReachPath(From, &FromAt)) return -1;
    if (!ReachPath(To, &ToAt))
    {
        if (!From.empty()) LeavePath(FromAt);
        return -1;
    }
    int Done = linkat(FromAt.Folder, FromAt.Name.c_str(), ToAt.Folder, ToAt.Name.c_str(), Flags);
    if (!From.empty()) LeavePath(FromAt);
    LeavePath(ToAt);
    return Done;
}

static DIR* OpenListing(const std::string& Path)
{
    int Fd = OpenPath(Path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (Fd < 0) return nullptr;
    DIR* Folder = fdopendir(Fd);
    if (!Folder) CloseKeepingError(Fd);
    return Folder;
}

// Reads the link at Path into *Target.
static int ReadLinkPath(const std::string& Path, std::string* Target)
{
    PathAt At;
    if (!ReachPath(Path, &At)) return -1;
    std::vector<char> Text(256);
    for (;;)
    {
        ssize_t Length = readlinkat(At.Folder, At.Name.c_str(), Text.data(), Text.size());
        if (Length < 0 || (size_t)Length < Text.size())
        {
            if (Length >= 0) Target->assign(Text.data(), (size_t)Length);
            LeavePath(At);
            return Length < 0 ? -1 : 0;
        }
        Text.resize(Text.size() * 2);  // it may have been cut: again, with more room
    }
}

// Answers the folder part of Path: everything before its last separator, "/"
// for a name in the root and "." for a name alone.
static std::string FolderPart(const std::string& Path)
{
    size_t Cut = Path.rfind('/');
    if (Cut == std::string::npos) return ".";
    return Path.substr(0, Cut > 0 ? Cut : 1);
}

static std::string LastComponent(const std::string& Path)
{
    size_t Cut = Path.rfind('/');
    return Cut == std::string::npos ? Path : Path.substr(Cut + 1);
}

// Answers in *Resolved the path of the file that Path names with every link
// in its last component followed (the folders on the way are left to the
// system, which follows their links itself).
static int ResolveLastLinks(const std::string& Path, std::string* Resolved)
{
    *Resolved = Path;
    for (int Depth = 0; Depth < 40; Depth++)
    {
        struct stat Status;
        if (StatPath(*Resolved, &Status, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        if (!S_ISLNK(Status.st_mode)) return 0;
        std::string Target;
        if (ReadLinkPath(*Resolved, &Target) != 0) return -1;
        if (Target.empty())
        {
            errno = ENOENT;
            return -1;
        }
        *Resolved = Target[0] == '/' ? Target : FolderPart(*Resolved) + "/" + Target;
    }
    errno = ELOOP;
    return -1;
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
    case EMFILE:
    case ENFILE:
    case ENOMEM:
        return FailureNoResources;
    default:
        return FailureOther;
    }
}

std::u16string LastFailureText()
{
    if (SavedError == 0) return std::u16string();
    return Utf8ToPath(std::strerror(SavedError));
}

// Answers 1 for an error that says the process or the system ran out of
// descriptors or memory, not that anything is wrong with the file.
static int IsOutOfResources(int Error) { return Error == EMFILE || Error == ENFILE || Error == ENOMEM; }

// --- Files -------------------------------------------------------------------

static int64_t Nanoseconds(const struct timespec& Time) { return (int64_t)Time.tv_sec * 1000000000 + Time.tv_nsec; }

// Now on the clock that no setting of the time moves, in nanoseconds.
static int64_t SteadyNow()
{
    struct timespec Now;
    clock_gettime(CLOCK_MONOTONIC, &Now);
    return Nanoseconds(Now);
}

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

// A program that has a file open when a result takes its place goes on
// writing to the old file, which no name leads to any more: what it writes
// then is lost. Linux tells whether one has: a write lease on a file is
// granted only while no other open file description of it exists, and while
// it is held every other open of the file waits (up to the system's
// lease-break time) until it is given up, which closing the descriptor
// does; the holder can see that an open waits. The kernel announces such an
// open with a signal, SIGURG here, which is ignored where no handler is set,
// and nothing in this program sets one.
enum OpenersState
{
    OpenersKeptOut = 0,  // none has the file open, and none can open it until the descriptor is closed
    OpenersThere = 1,    // another program has the file open
    OpenersUnknown = 2   // the system does not tell (another owner's file, a file system without leases)
};

static int KeepOpenersOut(int Fd)
{
#if PLUMORA_LINUX_CALLS
    if (fcntl(Fd, F_SETSIG, SIGURG) != 0) return OpenersUnknown;
    if (fcntl(Fd, F_SETLEASE, F_WRLCK) == 0) return OpenersKeptOut;
    return errno == EAGAIN ? OpenersThere : OpenersUnknown;
#else
    (void)Fd;
    return OpenersUnknown;
#endif
}

// Answers 1 when, under the lease that KeepOpenersOut took, another
// program's open of the file waits.
static int IsOpenerWaiting(int Fd)
{
#if PLUMORA_LINUX_CALLS
    return fcntl(Fd, F_GETLEASE) != F_WRLCK;
#else
    (void)Fd;
    return 0;
#endif
}

// Gives the open file Fd the access and modification times Accessed and
// Modified.
static int SetTimes(int Fd, int64_t Accessed, int64_t Modified)
{
    struct timespec Times[2] = {TimeOf(Accessed), TimeOf(Modified)};
    return futimens(Fd, Times) == 0 || Remember();
}

// Gives the open file Fd the modification and access times of Source.
static int KeepTimesOf(int Fd, const PlatformFile* Source) { return SetTimes(Fd, Source->Accessed, Source->Modified); }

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

// Holds the file Fd for this program alone: both kinds of lock. Answers 0
// when another program holds either.
static int HoldFile(int Fd) { return flock(Fd, LOCK_EX | LOCK_NB) == 0 && LockRecords(Fd); }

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
    case EMFILE:
    case ENFILE:
    case ENOMEM:
        return OpenRefusedNoResources;
    default:
        return OpenRefusedMissing;
    }
}

static int FinishInterruptedWrite(int Fd, const std::string& Path, struct stat* Status);

int OpenFileExclusive(const std::u16string& Path, PlatformFile* File)
{
    File->Handle = -1;
    File->Refusal = OpenRefusedMissing;
    if (PlannedFailure(OpOpen)) return 0;
    std::string Name = PathToUtf8(Path);
    // Non-blocking, so that a named pipe called *.mp3 cannot hang the open;
    // it stays so, which changes nothing for the regular file it must be.
    int Fd = OpenPath(Name, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
    else if (!HoldFile(Fd))
        Refusal = OpenRefusedInUse;
    else
        Refusal = FinishInterruptedWrite(Fd, Name, &Status);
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
        if (Got < 0) return Remember();
        if (Got == 0)  // the file ended early: a short read is a failure
        {
            SavedError = EIO;
            return 0;
        }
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

// Writes Length bytes at offset At of Fd, all of them.
static int WriteAt(int Fd, const uint8_t* Data, size_t Length, uint64_t At)
{
    for (size_t Done = 0; Done < Length;)
    {
        ssize_t Put = pwrite(Fd, Data + Done, Length - Done, (off_t)(At + Done));
        if (Put < 0 && errno == EINTR) continue;
        if (Put < 0) return Remember();
        if (Put == 0)
        {
            errno = ENOSPC;
            return Remember();
        }
        Done += (size_t)Put;
    }
    return 1;
}

// Reads Length bytes at offset At of Fd, all of them: a short read fails.
static int ReadAt(int Fd, uint8_t* Data, size_t Length, uint64_t At)
{
    for (size_t Done = 0; Done < Length;)
    {
        ssize_t Got = pread(Fd, Data + Done, Length - Done, (off_t)(At + Done));
        if (Got < 0 && errno == EINTR) continue;
        if (Got < 0) return Remember();
        if (Got == 0)
        {
            SavedError = EIO;
            return 0;
        }
        Done += (size_t)Got;
    }
    return 1;
}

// --- Temporary files ---------------------------------------------------------

// The temporary path beside Destination for the file of the given identity.
static std::string BoundTemporaryPath(const std::string& Destination, uint64_t Device, uint64_t Inode, int Kind,
                                      int Attempt)
{
    return PathToUtf8(MakeTemporaryPath(Utf8ToPath(Destination), BoundTemporaryNumber(Device, Inode, Kind, Attempt)));
}

// Answers the number for a temporary name not yet bound to a file.
static uint32_t RandomNumber()
{
    static thread_local std::mt19937 Random((unsigned)std::random_device()() ^ (unsigned)getpid());
    return (uint32_t)Random();
}

// Gives the open file Fd, made with O_TMPFILE and so without a name, the name
// Path. Fails with errno EEXIST when Path names something already.
static int NameUnnamedFile(int Fd, const std::string& Path)
{
#if PLUMORA_LINUX_CALLS
    if (LinkPath(Fd, "", Path, AT_EMPTY_PATH) == 0) return 1;
    if (errno != ENOENT && errno != EPERM) return Remember();
    // Kernels before 6.10 allow AT_EMPTY_PATH only to privileged callers.
    char Link[32];
    std::snprintf(Link, sizeof Link, "/proc/self/fd/%d", Fd);
    return LinkPath(AT_FDCWD, Link, Path, AT_SYMLINK_FOLLOW) == 0 || Remember();
#else
    (void)Fd;
    (void)Path;
    errno = EOPNOTSUPP;
    return Remember();
#endif
}

// Gives the unnamed file Fd the temporary name beside Destination that is
// bound to Kind and the identity Device, Inode, in *Named.
static int NameBound(int Fd, const std::string& Destination, uint64_t Device, uint64_t Inode, int Kind,
                     std::string* Named)
{
    for (int Attempt = 0; Attempt < BoundAttempts; Attempt++)
    {
        *Named = BoundTemporaryPath(Destination, Device, Inode, Kind, Attempt);
        if (NameUnnamedFile(Fd, *Named)) return 1;
        if (errno != EEXIST) break;
    }
    Named->clear();
    return 0;
}

// The process's umask, which a mode given to open is masked by and one given
// to fchmod is not. Linux tells it; elsewhere it is set and set back, which
// no other thread of this program races, as only the walk's worker makes
// files.
static mode_t CurrentUmask()
{
#if defined(__linux__)
    if (FILE* Status = std::fopen("/proc/self/status", "re"))
    {
        char Line[256];
        unsigned Mask = 0;
        int Found = 0;
        while (!Found && std::fgets(Line, sizeof Line, Status)) Found = std::sscanf(Line, "Umask: %o", &Mask) == 1;
        std::fclose(Status);
        if (Found) return (mode_t)Mask;
    }
#endif
    mode_t Mask = umask(077);
    umask(Mask);
    return Mask;
}

// Opens a new file of a temporary name beside Destination, for systems or
// file systems that cannot make a file without a name. It is made under a
// random name with no permission bits at all, which marks it as one being
// made, then takes the name bound to its identity, and only then gets Mode
// (masked by the umask), so that at no moment can a stopped run leave it
// unrecognised. It is locked, so that another run does not take it for a
// stale one. Answers the descriptor, or -1.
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
        struct stat Status;
        if (fstat(Fd, &Status) != 0) return Fd;
        for (int Bound = 0; Bound < BoundAttempts; Bound++)
        {
            std::string Named = BoundTemporaryPath(Destination, (uint64_t)Status.st_dev, (uint64_t)Status.st_ino,
                                                   TemporaryNewFile, Bound);
            // A second name first, so that an existing file of that name stays.
            int Linked = LinkPath(AT_FDCWD, *TemporaryPath, Named, 0) == 0;
            if (!Linked && errno == EEXIST) continue;
            if (Linked ? UnlinkPath(*TemporaryPath) == 0 : RenamePath(*TemporaryPath, Named) == 0)  // no second names here
                *TemporaryPath = Named;
            break;
        }
        fchmod(Fd, Mode & ~CurrentUmask());
        return Fd;
    }
    return -1;
}

// Makes a new file beside Destination that is to take its place: without a
// name where the system can (TemporaryPath then is empty), else of a
// temporary name. Answers the descriptor, or -1.
static int CreateNewFileBeside(const std::string& Destination, mode_t Mode, std::string* TemporaryPath)
{
    TemporaryPath->clear();
    if (PlannedFailure(OpCreateFile)) return -1;
#if PLUMORA_LINUX_CALLS
    int Fd = OpenPath(FolderPart(Destination), O_RDWR | O_TMPFILE | O_CLOEXEC, Mode);
    if (Fd >= 0) return Fd;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    {
        Remember();
        return -1;
    }
#endif
    return OpenTemporaryFile(Destination, Mode, TemporaryPath);
}

// Closes and removes a new file that is not to be used.
static void DiscardTemporaryFile(int Fd, const std::string& TemporaryPath)
{
    if (!TemporaryPath.empty()) UnlinkPath(TemporaryPath);
    close(Fd);
}

// --- Extended attributes -----------------------------------------------------

#if PLUMORA_EXTENDED_ATTRIBUTES
#if defined(__APPLE__)
static ssize_t ListAttributes(int Fd, char* Names, size_t Size) { return flistxattr(Fd, Names, Size, 0); }
static ssize_t GetAttribute(int Fd, const char* Name, void* Value, size_t Size)
{
    return fgetxattr(Fd, Name, Value, Size, 0, 0);
}
static int SetAttribute(int Fd, const char* Name, const void* Value, size_t Size)
{
    return fsetxattr(Fd, Name, Value, Size, 0, 0);
}
static int RemoveAttribute(int Fd, const char* Name) { return fremovexattr(Fd, Name, 0); }
static const int NoSuchAttribute = ENOATTR;
#else
static ssize_t ListAttributes(int Fd, char* Names, size_t Size) { return flistxattr(Fd, Names, Size); }
static ssize_t GetAttribute(int Fd, const char* Name, void* Value, size_t Size) { return fgetxattr(Fd, Name, Value, Size); }
static int SetAttribute(int Fd, const char* Name, const void* Value, size_t Size)
{
    return fsetxattr(Fd, Name, Value, Size, 0);
}
static int RemoveAttribute(int Fd, const char* Name) { return fremovexattr(Fd, Name); }
static const int NoSuchAttribute = ENODATA;
#endif
#endif

// Answers 1 when the error says that the file system keeps no extended
// attributes at all.
static int KeepsNoAttributes(int Error) { return Error == ENOTSUP || Error == EOPNOTSUPP; }

// Fills *Names with the names of the extended attributes of Fd, each ended by
// a zero byte (POSIX ACLs and security labels are among them). Answers 0
// when they cannot be listed; a system or file system without them has none.
static int ListAttributeNames(int Fd, std::vector<char>* Names)
{
    Names->clear();
#if PLUMORA_EXTENDED_ATTRIBUTES
    for (int Attempt = 0; Attempt < 8; Attempt++)
    {
        ssize_t Length = ListAttributes(Fd, nullptr, 0);
        if (Length < 0) return KeepsNoAttributes(errno) || Remember();
        if (Length == 0) return 1;
        Names->resize((size_t)Length);
        Length = ListAttributes(Fd, Names->data(), Names->size());
        if (Length >= 0)
        {
            Names->resize((size_t)Length);
            return 1;
        }
        if (errno != ERANGE) return Remember();  // ERANGE: one was added meanwhile
    }
    return 0;
#else
    (void)Fd;
    return 1;
#endif
}

// Answers 1 when the open file has extended attributes.
static int HasAttributes(int Fd)
{
#if PLUMORA_EXTENDED_ATTRIBUTES
    return ListAttributes(Fd, nullptr, 0) > 0;
#else
    (void)Fd;
    return 0;
#endif
}

// Answers 1 when Name is one of the zero-ended names in Names.
static int IsListed(const std::vector<char>& Names, const char* Name)
{
    for (size_t At = 0; At < Names.size(); At += std::strlen(Names.data() + At) + 1)
        if (std::strcmp(Names.data() + At, Name) == 0) return 1;
    return 0;
}

// Gives the new file NewFd every extended attribute of the source SourceFd,
// and takes from it any the source lacks (a default ACL of its folder hands
// one to every new file). Answers 0 when one cannot be carried, so that the
// new file cannot take the source's place.
static int CarryAttributes(int SourceFd, int NewFd)
{
    std::vector<char> Names, Present;
    if (!ListAttributeNames(SourceFd, &Names) || !ListAttributeNames(NewFd, &Present)) return 0;
#if PLUMORA_EXTENDED_ATTRIBUTES
    std::vector<uint8_t> Value;
    for (size_t At = 0; At < Names.size(); At += std::strlen(Names.data() + At) + 1)
    {
        const char* Name = Names.data() + At;
        ssize_t Length = -1;
        for (int Attempt = 0; Attempt < 8 && Length < 0; Attempt++)
        {
            Length = GetAttribute(SourceFd, Name, nullptr, 0);
            if (Length < 0) return Remember();
            Value.resize((size_t)Length + 1);  // never empty, so that data() is a pointer
            Length = GetAttribute(SourceFd, Name, Value.data(), Value.size());
            if (Length < 0 && errno != ERANGE) return Remember();
        }
        if (Length < 0 || SetAttribute(NewFd, Name, Value.data(), (size_t)Length) != 0) return Remember();
    }
    for (size_t At = 0; At < Present.size(); At += std::strlen(Present.data() + At) + 1)
    {
        const char* Name = Present.data() + At;
        if (!IsListed(Names, Name) && RemoveAttribute(NewFd, Name) != 0 && errno != NoSuchAttribute) return Remember();
    }
#endif
    return 1;
}

// --- New files ---------------------------------------------------------------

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
    if (!Chunk)
    {
        SavedError = ENOMEM;
        return 0;
    }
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

// Gives the complete new file Fd, made without a name, the temporary name
// beside Destination that is bound to it, locked as every temporary file is;
// a file of a temporary name keeps it. Answers the name in *Named.
static int NameNewFile(int Fd, const std::string& TemporaryPath, const std::string& Destination, std::string* Named)
{
    *Named = TemporaryPath;
    if (!Named->empty()) return 1;
    struct stat Status;
    flock(Fd, LOCK_EX | LOCK_NB);
    if (fstat(Fd, &Status) != 0) return Remember();
    return NameBound(Fd, Destination, (uint64_t)Status.st_dev, (uint64_t)Status.st_ino, TemporaryNewFile, Named);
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

// Makes a new file of Contents at OutputPath, named only once it is complete.
static int MakeNewFile(const std::u16string& OutputPath, const NewContents& Contents, mode_t Mode,
                       const PlatformFile* Times)
{
    std::string Destination = PathToUtf8(OutputPath);
    std::string TemporaryPath;
    // The new file is made without a name where the system can, and named
    // once it is complete: a run stopped before leaves nothing behind, and
    // naming a file costs less than a rename. Only a destination that
    // exists needs the rename.
    int Fd = CreateNewFileBeside(Destination, Mode, &TemporaryPath);
    if (Fd < 0) return 0;
    int Done = FillNewFile(Fd, Contents, Times) && !PlannedFailure(OpReplace);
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

// The new file of a result into an output folder gets the source's
// permission bits, masked by the umask: never execute or set-id bits, never
// wider than the source.
static mode_t OutputMode(uint32_t SourceMode) { return (mode_t)(SourceMode & 0666); }

int WriteNewFile(const std::u16string& OutputPath, const WritePiece* Pieces, int PieceCount, const PlatformFile* Source,
                 int KeepTimes)
{
    NewContents Contents = {Pieces, PieceCount, -1};
    mode_t Mode = Source ? OutputMode(Source->Mode) : 0666;
    return MakeNewFile(OutputPath, Contents, Mode, KeepTimes && Source ? Source : nullptr);
}

int CopyWholeFile(const std::u16string& SourcePath, const std::u16string& OutputPath, int KeepTimes)
{
    int Fd = OpenPath(PathToUtf8(SourcePath), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
        Done = MakeNewFile(OutputPath, Contents, OutputMode(Source.Mode), KeepTimes ? &Source : nullptr);
    }
    close(Fd);
    return Done;
}

// --- Copies of results ---------------------------------------------------------

// A result written through its own file goes by way of a copy beside it (see
// ResultCopy.h); here a file with more than one name keeps its inode so, and
// so does one whose owner or extended attributes a new file cannot carry.

static int ReadAtDescriptor(intptr_t File, uint8_t* Data, size_t Length, uint64_t At)
{
    return ReadAt((int)File, Data, Length, At);
}

// Answers 1 when Name is one component, as the target's name must be.
static int IsPlainName(const std::string& Name)
{
    return !Name.empty() && Name != "." && Name != ".." && Name.find('/') == std::string::npos &&
           Name.find('\0') == std::string::npos;
}


// Reads the header of the copy Fd into *Header (see ReadCopyHeader) and checks
// the target's name: one component.
static int ReadCopyHeaderOf(int Fd, CopyHeader* Header)
{
    return ReadCopyHeader(ReadAtDescriptor, Fd, Header) && IsPlainName(Header->TargetName);
}

// Copies Length bytes from offset FromAt of From to offset ToAt of To.
static int CopyRange(int From, uint64_t FromAt, int To, uint64_t ToAt, uint64_t Length)
{
    const size_t ChunkLength = (size_t)1 << 20;
    uint8_t* Chunk = static_cast<uint8_t*>(malloc(ChunkLength));
    if (!Chunk)
    {
        SavedError = ENOMEM;
        return 0;
    }
    int Done = 1;
    for (uint64_t At = 0; Done && At < Length;)
    {
        size_t Take = Length - At < ChunkLength ? (size_t)(Length - At) : ChunkLength;
        Done = ReadAt(From, Chunk, Take, FromAt + At) && WriteAt(To, Chunk, Take, ToAt + At);
        At += Take;
    }
    free(Chunk);
    return Done;
}

// Writes Old back over the open file at offset 0. KeptFrom and KeptLength
// are bytes that another program appended meanwhile: they are moved to
// follow the old contents, and the file is cut behind them. Not planned to
// fail: it is the way back after a failure.
static int PutBack(int Fd, const uint8_t* Old, uint32_t OldSize, uint64_t KeptFrom, uint64_t KeptLength)
{
    if (!WriteAt(Fd, Old, OldSize, 0)) return 0;
    if (KeptLength > 0 && KeptFrom != OldSize && !CopyRange(Fd, KeptFrom, Fd, OldSize, KeptLength)) return 0;
    return ftruncate(Fd, (off_t)(OldSize + KeptLength)) == 0 && FlushFileData(Fd) == 0;
}

// While a result is written through its file, the file carries the path of
// the copy in an extended attribute: a later run that meets the file under
// another of its names, in another folder, finds the copy from there. The
// attribute goes before the copy does.
#if PLUMORA_EXTENDED_ATTRIBUTES
#if defined(__APPLE__)
static const char CopyMarkName[] = "plumora.copy";
#else
static const char CopyMarkName[] = "user.plumora.copy";
#endif
#endif

// Marks the file Fd with CopyPath and puts the mark on the disk; a file
// system without extended attributes keeps no mark.
static void MarkCopy(int Fd, const std::string& CopyPath)
{
#if PLUMORA_EXTENDED_ATTRIBUTES
    if (SetAttribute(Fd, CopyMarkName, CopyPath.data(), CopyPath.size()) == 0) fsync(Fd);
#else
    (void)Fd;
    (void)CopyPath;
#endif
}

// Answers 1 with *CopyPath set when the file Fd is marked with a copy.
static int ReadCopyMark(int Fd, std::string* CopyPath)
{
#if PLUMORA_EXTENDED_ATTRIBUTES
    ssize_t Length = GetAttribute(Fd, CopyMarkName, nullptr, 0);
    if (Length <= 0 || Length > 65536) return 0;
    CopyPath->resize((size_t)Length);
    Length = GetAttribute(Fd, CopyMarkName, &(*CopyPath)[0], CopyPath->size());
    if (Length <= 0 || (size_t)Length > CopyPath->size()) return 0;
    CopyPath->resize((size_t)Length);
    return CopyPath->find('\0') == std::string::npos;
#else
    (void)Fd;
    (void)CopyPath;
    return 0;
#endif
}

static void RemoveCopyMark(int Fd)
{
#if PLUMORA_EXTENDED_ATTRIBUTES
    RemoveAttribute(Fd, CopyMarkName);
#else
    (void)Fd;
#endif
}

// How a write of a result through its file ended.
enum ThroughWrite
{
    ThroughDone = 0,     // the file is the result, on the disk
    ThroughChanged = 1,  // another program appended meanwhile: the file is as it was, with the appended bytes
    ThroughFailed = 2,   // the file is as it was
    ThroughBroken = 3    // the file is partly written: only the copy can complete it
};

// Writes the result, which lies at ResultAt in the copy CopyFd, through the
// target TargetFd: first its part past the target's old end, so that a disk
// too full for a longer result fails before an old byte changes, then the
// rest from offset 0; the file is then cut to the result's length, given
// the times (Times: access and modification, or null) and flushed. With
// Unchanged, the target is looked at right before the first write: it must
// still be what Unchanged says it was (ThroughChanged, nothing written, when
// not); then it is marked with the copy's path, Mark. With Old, the old
// contents, a failure puts them back; Planned lets the fault plan fail the
// write (OpReplace) and the flush.
static int WriteThroughFromCopy(int TargetFd, int CopyFd, uint64_t ResultAt, uint64_t Total, uint64_t OldSize,
                                const uint8_t* Old, const int64_t* Times, int Planned, const PlatformFile* Unchanged,
                                const std::string* Mark)
{
    uint64_t Front = Total < OldSize ? Total : OldSize;  // the part over old bytes
    uint64_t Reached = Total < OldSize ? OldSize : Total;  // the file's length before the cut
    // The part past the old end is read first, so that only the last look
    // lies between the write and a program that appends: its bytes land
    // where that part goes.
    size_t TailLength = Total > OldSize ? (size_t)(Total - OldSize) : 0;
    uint8_t* Tail = TailLength > 0 ? static_cast<uint8_t*>(malloc(TailLength)) : nullptr;
    if (TailLength > 0 && !Tail) SavedError = ENOMEM;
    if (TailLength > 0 && (!Tail || !ReadAt(CopyFd, Tail, TailLength, ResultAt + OldSize)))
    {
        free(Tail);
        return ThroughFailed;
    }
    if (Unchanged && !IsUnchanged(TargetFd, Unchanged))
    {
        free(Tail);
        return ThroughChanged;
    }
    if (Mark) MarkCopy(TargetFd, *Mark);
    int TailWritten = Total <= OldSize || WriteAt(TargetFd, Tail, TailLength, OldSize);
    free(Tail);
    if (!TailWritten)
    {
        int Error = SavedError;
        int Cut = ftruncate(TargetFd, (off_t)OldSize) == 0;  // the old bytes are untouched
        SavedError = Error;
        return Cut || !Old ? ThroughFailed : ThroughBroken;
    }
    int Done = CopyRange(CopyFd, ResultAt, TargetFd, 0, Front) && !(Planned && PlannedFailure(OpReplace));
    // A program that does not lock appends at the end: the file is then
    // longer than this write made it.
    struct stat Status;
    uint64_t Appended = 0;
    if (Done && fstat(TargetFd, &Status) == 0 && (uint64_t)Status.st_size != Reached)
    {
        Done = 0;
        if ((uint64_t)Status.st_size > Reached) Appended = (uint64_t)Status.st_size - Reached;
    }
    Done = Done && (Total >= OldSize || ftruncate(TargetFd, (off_t)Total) == 0 || Remember()) &&
           (!Times || SetTimes(TargetFd, Times[0], Times[1])) && !(Planned && PlannedFailure(OpFlush)) &&
           (FlushFileData(TargetFd) == 0 || Remember());
    if (Done) return ThroughDone;
    if (!Old) return ThroughBroken;
    int Error = SavedError;
    int Back = PutBack(TargetFd, Old, (uint32_t)OldSize, Reached, Appended);
    SavedError = Error;
    if (!Back) return ThroughBroken;
    return Appended > 0 ? ThroughChanged : ThroughFailed;
}


// What is to become of a copy met after its run.
enum CopyFate
{
    CopyUsed = 0,   // its write is complete now: the copy goes
    CopyStale = 1,  // it is not its target's, or not sound: the copy goes, the target stays as it is
    CopyKept = 2    // the target is busy, or the write failed: the copy stays for a later run
};

// Completes the write that the copy CopyFd was made for through TargetFd,
// which the caller holds, when the target is still the file the copy was
// made for: the same device and inode, and its contents as that write
// leaves them at some moment (the old ones, among others). Answers a CopyFate.
static int FinishFromCopy(int CopyFd, const CopyHeader& Header, int TargetFd)
{
    struct stat Status, CopyStatus;
    if (fstat(TargetFd, &Status) != 0 || !S_ISREG(Status.st_mode) || (uint64_t)Status.st_dev != Header.Device ||
        (uint64_t)Status.st_ino != Header.Inode)
        return CopyStale;
    if (fstat(CopyFd, &CopyStatus) != 0 || (uint64_t)CopyStatus.st_size < Header.Length + Header.ResultLength)
        return CopyStale;
    int Match = MatchWithCopy(ReadAtDescriptor, CopyFd, Header, TargetFd, (uint64_t)Status.st_size);
    int Fate = Match == CopyComplete ? CopyUsed : CopyStale;
    if (Match == CopyPartial)
    {
        int64_t Times[2] = {Header.KeptAccessed, Header.KeptModified};
        int Written = WriteThroughFromCopy(TargetFd, CopyFd, Header.Length, Header.ResultLength, Header.OldSize, nullptr,
                                           Header.KeptAccessed == -1 ? nullptr : Times, 0, nullptr, nullptr);
        Fate = Written == ThroughDone ? CopyUsed : CopyKept;
    }
    if (Fate != CopyKept) RemoveCopyMark(TargetFd);
    return Fate;
}

// Opens the copy at CopyPath, made by the running user and held by no one,
// and reads its header. Answers the descriptor, or -1.
static int OpenCopy(const std::string& CopyPath, CopyHeader* Header)
{
    int Fd = OpenPath(CopyPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (Fd < 0) return -1;
    struct stat Status;
    uint32_t Number;
    int Error = EINVAL;  // not a copy of ours
    if (fstat(Fd, &Status) != 0 || !S_ISREG(Status.st_mode) || Status.st_uid != geteuid() ||
        (flock(Fd, LOCK_EX | LOCK_NB) != 0 && (Error = EWOULDBLOCK) != 0) || !ReadCopyHeaderOf(Fd, Header) ||
        !ReadTemporaryNumber(Utf8ToPath(LastComponent(CopyPath)), &Number) ||
        Header->Device != (uint64_t)Status.st_dev || !IsBoundNumber(Number, Header->Device, Header->Inode, TemporaryCopy))
    {
        close(Fd);
        errno = Error;
        return -1;
    }
    return Fd;
}

// Answers 1 when a rewrite of the file may be written through it, so that a
// copy of a stopped run may lie beside it: it has more than one name, or, for
// a user other than root, an owner that a new file of this user cannot carry
// or extended attributes that it may not be able to give a new file. (Where
// even root cannot give them, the copy is met by the sweep of its folder.)
static int MayBeWrittenThrough(int Fd, const struct stat& Status)
{
    uid_t User = geteuid();
    return Status.st_nlink > 1 || (User != 0 && (Status.st_uid != User || HasAttributes(Fd)));
}

// Before the open file Fd at Path is read: completes a write through it that
// a stopped run left unfinished, from the copy beside it. Answers an
// OpenRefusal: none when nothing was pending or it is complete now (Status
// then is the file's status after it), in use when a copy is there that
// could not be used, no resources when the copy could not be looked for.
static int FinishInterruptedWrite(int Fd, const std::string& Path, struct stat* Status)
{
    if (!MayBeWrittenThrough(Fd, *Status)) return OpenRefusedNone;
    std::string Destination;
    if (ResolveLastLinks(Path, &Destination) != 0) return OpenRefusedNone;
    // A replace stopped while the file kept a second name (see SwapInPlace)
    // left that name: it goes first, so that the file is read as the file of
    // one name it is, and no later removal of the name changes it meanwhile.
    for (int Attempt = 0; Status->st_nlink > 1 && Attempt < BoundAttempts; Attempt++)
    {
        std::string Kept = BoundTemporaryPath(Destination, (uint64_t)Status->st_dev, (uint64_t)Status->st_ino,
                                              TemporaryNewFile, Attempt);
        struct stat KeptStatus;
        if (StatPath(Kept, &KeptStatus, AT_SYMLINK_NOFOLLOW) == 0 && KeptStatus.st_dev == Status->st_dev &&
            KeptStatus.st_ino == Status->st_ino && UnlinkPath(Kept) == 0 && fstat(Fd, Status) != 0)
            return OpenRefusedMissing;
    }
    std::string CopyPath = BoundTemporaryPath(Destination, (uint64_t)Status->st_dev, (uint64_t)Status->st_ino, TemporaryCopy, 0);
    CopyHeader Header;
    int CopyFd = OpenCopy(CopyPath, &Header);
    // None there, or not a copy of ours: the file's mark names the copy
    // beside another of its names.
    int Marked = CopyFd < 0 && !IsOutOfResources(errno) && ReadCopyMark(Fd, &CopyPath);
    if (Marked) CopyFd = OpenCopy(CopyPath, &Header);
    if (CopyFd < 0)
    {
        if (IsOutOfResources(errno))
        {
            Remember();
            return OpenRefusedNoResources;
        }
        if (!Marked) return OpenRefusedNone;
        // A mark whose copy is gone from a folder that is there, or whose
        // name is no copy of ours, is left from a copy used or removed. A copy
        // held by another run, or not reached, stays: so does the file.
        struct stat Folder;
        if (errno == EINVAL || (errno == ENOENT && StatPath(FolderPart(CopyPath), &Folder, 0) == 0 && S_ISDIR(Folder.st_mode)))
        {
            RemoveCopyMark(Fd);
            return fstat(Fd, Status) == 0 ? OpenRefusedNone : OpenRefusedMissing;
        }
        return OpenRefusedInUse;
    }
    int Fate = FinishFromCopy(CopyFd, Header, Fd);
    if (Fate != CopyKept) UnlinkPath(CopyPath);
    close(CopyFd);
    if (Fate == CopyKept) return OpenRefusedInUse;
    return fstat(Fd, Status) == 0 ? OpenRefusedNone : OpenRefusedMissing;
}

// --- Replacing a file --------------------------------------------------------

// Answers the path of the file that SourcePath names, a link followed, in
// *Destination; ReplaceChanged when that is no longer the open file Fd.
static int FindDestination(int Fd, const std::u16string& SourcePath, std::string* Destination)
{
    struct stat Status, DestinationStatus;
    if (fstat(Fd, &Status) != 0 || ResolveLastLinks(PathToUtf8(SourcePath), Destination) != 0) return ReplaceChanged;
    if (StatPath(*Destination, &DestinationStatus, AT_SYMLINK_NOFOLLOW) != 0 || DestinationStatus.st_dev != Status.st_dev ||
        DestinationStatus.st_ino != Status.st_ino)
        return ReplaceChanged;  // the name no longer leads to the file that was read
    return ReplacePending;
}

// A complete copy: its owner may read it, to complete its write.
static const mode_t CopyMode = 0400;

// Makes the copy of a result for the target Status beside Destination:
// without a name where the system can (it is named bound to the target when
// it is complete), else under that name at once. Answers the descriptor, or -1.
static int CreateCopy(const std::string& Destination, const struct stat& Status, std::string* CopyPath)
{
    CopyPath->clear();
    if (PlannedFailure(OpCreateFile)) return -1;
#if PLUMORA_LINUX_CALLS
    int Unnamed = OpenPath(FolderPart(Destination), O_RDWR | O_TMPFILE | O_CLOEXEC, CopyMode);
    if (Unnamed >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
    {
        if (Unnamed < 0) Remember();
        return Unnamed;
    }
#endif
    // Without permission bits until its header and result are written: a copy
    // being made (see OpenTemporaryFile).
    for (int Attempt = 0; Attempt < BoundAttempts; Attempt++)
    {
        *CopyPath = BoundTemporaryPath(Destination, (uint64_t)Status.st_dev, (uint64_t)Status.st_ino, TemporaryCopy, Attempt);
        int Fd = OpenPath(*CopyPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
        if (Fd >= 0)
        {
            flock(Fd, LOCK_EX | LOCK_NB);  // so that no sweep takes it while it is written
            return Fd;
        }
        if (errno != EEXIST) break;
    }
    Remember();
    CopyPath->clear();
    return -1;
}

// The first step for a result that is written through the source itself:
// the source's contents are read and kept, to be put back if the write
// fails, and the copy of the result is written beside Destination and its
// write-out started. Answers as BeginReplaceFileContents.
static int BeginThroughSource(PlatformFile* Source, const std::string& Destination, const WritePiece* Pieces,
                              int PieceCount, int KeepTimes, PendingReplace* Pending)
{
    int SourceFd = Descriptor(Source);
    struct stat Status;
    if (fstat(SourceFd, &Status) != 0 || !IsUnchanged(SourceFd, Source))
    {
        CloseFile(Source);
        return ReplaceChanged;
    }
    if (Source->Size > 0xFFFFFFFFu)
    {
        SavedError = EFBIG;
        CloseFile(Source);
        return ReplaceFailed;
    }
    uint32_t OldSize = (uint32_t)Source->Size;
    uint8_t* Old = ObtainBuffer(OldSize);
    if (!Old) SavedError = ENOMEM;
    if (!Old || !ReadWholeFile(Source, Old, OldSize))
    {
        ReleaseBuffer(Old, OldSize);
        CloseFile(Source);
        return ReplaceFailed;
    }
    CopyHeader Header;
    Header.Device = (uint64_t)Status.st_dev;
    Header.Inode = (uint64_t)Status.st_ino;
    Header.OldSize = OldSize;
    Header.OldModified = Source->Modified;
    Header.OldChanged = Source->Changed;
    Header.ResultLength = TotalLength(Pieces, PieceCount);
    Header.KeptAccessed = KeepTimes ? Source->Accessed : -1;
    Header.KeptModified = KeepTimes ? Source->Modified : -1;
    Header.TargetName = LastComponent(Destination);
    if (!HashForCopy(Old, OldSize, Pieces, PieceCount, &Header))
    {
        SavedError = ENOMEM;
        ReleaseBuffer(Old, OldSize);
        CloseFile(Source);
        return ReplaceFailed;
    }
    std::vector<uint8_t> HeaderBytes = EncodeCopyHeader(Header);

    std::string CopyPath;
    int CopyFd = CreateCopy(Destination, Status, &CopyPath);
    if (CopyFd < 0)
    {
        ReleaseBuffer(Old, OldSize);
        CloseFile(Source);
        return LastFailureKind() == FailureAccessDenied ? ReplaceRefused : ReplaceFailed;
    }
    std::vector<WritePiece> All;
    All.push_back({HeaderBytes.data(), (uint32_t)HeaderBytes.size()});
    All.insert(All.end(), Pieces, Pieces + PieceCount);
    if (!WritePieces(CopyFd, All.data(), (int)All.size()) || (!CopyPath.empty() && fchmod(CopyFd, CopyMode) != 0 && !Remember()))
    {
        DiscardTemporaryFile(CopyFd, CopyPath);
        ReleaseBuffer(Old, OldSize);
        CloseFile(Source);
        return ReplaceFailed;
    }
    StartFileWriteOut(CopyFd);
    Pending->Source = *Source;
    Source->Handle = -1;
    Pending->NewFile = CopyFd;
    Pending->NewPath = Utf8ToPath(CopyPath);
    Pending->Destination = Utf8ToPath(Destination);
    Pending->ThroughSource = 1;
    Pending->Old = Old;
    Pending->OldSize = OldSize;
    Pending->ResultAt = HeaderBytes.size();
    Pending->ResultLength = Header.ResultLength;
    Pending->KeepTimes = KeepTimes;
    return ReplacePending;
}

// Puts the folder's entries of Path on the disk, so that a name given there
// stays after a crash; a file system that cannot is passed.
static void FlushFolderOf(const std::string& Path)
{
    int Fd = OpenPath(FolderPart(Path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Fd < 0) return;
    fsync(Fd);
    close(Fd);
}

// The second step for a result written through the source: the copy is put
// on the disk and named, the source checked, the result written through it
// from the copy, and the copy removed.
static int FinishThroughSource(PendingReplace* Pending)
{
    int CopyFd = (int)Pending->NewFile;
    int SourceFd = Descriptor(&Pending->Source);
    std::string CopyPath = PathToUtf8(Pending->NewPath);
    std::string Destination;
    struct stat Status;
    int Result = ReplaceFailed;
    int KeepCopy = 0;
    // The copy is on the disk under its name before the source is looked at
    // again; only the write follows the look.
    int Ready = !PlannedFailure(OpFlush) && (FlushFileData(CopyFd) == 0 || Remember()) && fstat(SourceFd, &Status) == 0 &&
                (!CopyPath.empty() || NameBound(CopyFd, PathToUtf8(Pending->Destination), (uint64_t)Status.st_dev,
                                                (uint64_t)Status.st_ino, TemporaryCopy, &CopyPath));
    if (Ready) FlushFolderOf(CopyPath);
    if (!Ready)
    {
        Result = ReplaceFailed;
    }
    else if (KeepOpenersOut(SourceFd) == OpenersThere)
    {
        // Under the lease, a program that opens the file meanwhile waits
        // until the write is complete and the file closed.
        Result = ReplaceInUse;
    }
    else if (FindDestination(SourceFd, Pending->Destination, &Destination) != ReplacePending)
    {
        Result = ReplaceChanged;
    }
    else
    {
        int64_t Times[2] = {Pending->Source.Accessed, Pending->Source.Modified};
        int Written = WriteThroughFromCopy(SourceFd, CopyFd, Pending->ResultAt, Pending->ResultLength, Pending->OldSize,
                                           Pending->Old, Pending->KeepTimes ? Times : nullptr, 1, &Pending->Source,
                                           &CopyPath);
        Result = Written == ThroughDone ? ReplaceDone : Written == ThroughChanged ? ReplaceChanged : ReplaceFailed;
        KeepCopy = Written == ThroughBroken;  // the next run completes the write from it
    }
    if (!KeepCopy) RemoveCopyMark(SourceFd);
    if (!KeepCopy && !CopyPath.empty()) UnlinkPath(CopyPath);
    close(CopyFd);
    ReleaseBuffer(Pending->Old, Pending->OldSize);
    CloseFile(&Pending->Source);
    *Pending = PendingReplace();
    return Result;
}

int BeginReplaceFileContents(PlatformFile* Source, const std::u16string& SourcePath, const WritePiece* Pieces,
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
    // Owner and group first: changing them may clear the set-id bits that the
    // permissions then put back; the extended attributes last, since a POSIX
    // ACL sets the group bits as its mask.
    struct stat NewStatus;
    int OwnerKept = fstat(Fd, &NewStatus) == 0 &&
                    ((NewStatus.st_uid == Status.st_uid && NewStatus.st_gid == Status.st_gid) ||
                     fchown(Fd, Status.st_uid, Status.st_gid) == 0);
    int Kept = OwnerKept && (fchmod(Fd, Status.st_mode & 07777) == 0 || Remember());
    if (!OwnerKept || (Kept && !CarryAttributes(SourceFd, Fd)))
    {
        // The new file cannot carry what the file has: the file itself is kept instead.
        DiscardTemporaryFile(Fd, TemporaryPath);
        return BeginThroughSource(Source, Destination, Pieces, PieceCount, KeepTimes, Pending);
    }
    if (!Kept || !WritePieces(Fd, Pieces, PieceCount) || (KeepTimes && !KeepTimesOf(Fd, Source)))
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
    if (Flags < 0 || fcntl(To, F_SETFL, Flags | O_APPEND) != 0) return Length;  // after what others append to it meanwhile
    for (size_t Done = 0; Done < Appended.size();)
    {
        ssize_t Put = write(To, Appended.data() + Done, Appended.size() - Done);
        if (Put < 0 && errno == EINTR) continue;
        if (Put <= 0) return Length + Done;
        Done += (size_t)Put;
    }
    return (uint64_t)Status.st_size;
}

// Answers 1 when the contents of the open file Fd are still as File says they
// were: the same size and modification time. Its change time is left out:
// a rename changes it too.
static int IsUnwritten(int Fd, const PlatformFile* File)
{
    struct stat Status;
    return fstat(Fd, &Status) == 0 && (uint64_t)Status.st_size == File->Size && Nanoseconds(Status.st_mtim) == File->Modified;
}

// Renames the new file Fd, of the temporary name Named, over Destination,
// whose file Source is. The old file keeps a second name meanwhile, a
// temporary name bound to it, so that a run stopped on the way leaves only
// names the sweep knows; it is looked at once more after the rename: one that
// another program wrote to since the last look gets its place back
// (ReplaceChanged), as does one that another program is opening under the
// lease (Leased, ReplaceInUse), with what was appended to the new file while
// it had the place. Else the second name goes, what a program that had the
// old file open appended to it after all is carried over to the new file, and
// Pending is left settling (see SettleReplaceFileContents).
static int SwapInPlace(int Fd, const std::string& Named, const std::string& Destination, PendingReplace* Pending,
                       int Leased)
{
    const PlatformFile* Source = &Pending->Source;
    struct stat Status, NewStatus;
    if (fstat(Fd, &NewStatus) != 0) return Remember();
    std::string Kept;
    for (int Attempt = 0; Attempt < BoundAttempts && Kept.empty() && fstat(Descriptor(Source), &Status) == 0; Attempt++)
    {
        std::string Name = BoundTemporaryPath(Destination, (uint64_t)Status.st_dev, (uint64_t)Status.st_ino, TemporaryNewFile, Attempt);
        if (LinkPath(AT_FDCWD, Destination, Name, 0) == 0)
            Kept = Name;
        else if (errno != EEXIST)
            break;  // a file system without second names: a plain rename
    }
    if (RenamePath(Named, Destination) != 0)
    {
        Remember();
        if (!Kept.empty()) UnlinkPath(Kept);
        return ReplaceFailed;
    }
    if (!Kept.empty())
    {
        int Waiting = Leased && IsOpenerWaiting(Descriptor(Source));
        if ((Waiting || !IsUnwritten(Descriptor(Source), Source)) && RenamePath(Kept, Destination) == 0)
        {
            CarryLateAppends(Fd, (uint64_t)NewStatus.st_size, Descriptor(Source));
            return Waiting ? ReplaceInUse : ReplaceChanged;
        }
        UnlinkPath(Kept);
    }
    Pending->Settling = 1;
    Pending->Leased = Leased;
    Pending->NewVolume = (uint64_t)NewStatus.st_dev;
    Pending->NewIndex = (uint64_t)NewStatus.st_ino;
    Pending->ReplacedAt = SteadyNow();
    Pending->Destination = Utf8ToPath(Destination);
    Pending->CarriedTo = CarryLateAppends(Descriptor(Source), Source->Size, Fd);
    return ReplaceDone;
}

int FinishReplaceFileContents(PendingReplace* Pending)
{
    if (Pending->ThroughSource) return FinishThroughSource(Pending);
    int Fd = (int)Pending->NewFile;
    std::string TemporaryPath = PathToUtf8(Pending->NewPath);
    std::string Named = TemporaryPath, Destination;
    // The new file's data is on the disk, and it has its name beside the
    // source, before the source is looked at again: its name may lead
    // elsewhere by now, another program may have written to it since it was
    // read, or have it open still. Only the rename follows the look.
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
    else if (Openers == OpenersKeptOut && IsOpenerWaiting(SourceFd))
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

// How old a rename is when its old file is let go: far longer than an open
// takes from finding a file to asking for it, also on a busy machine where
// the opener waits some time slices for a processor on the way.
static const int64_t SettleAge = 50000000;  // nanoseconds

// How long, at most, the programs let into the old file may keep it open
// before it is let go: their appends are carried over once they have closed it.
static const int LetInWaits = 100;
static const long LetInWait = 1000000;  // nanoseconds

// Lets the programs whose open of the old file Fd waits for its lease have
// it, and waits until they have closed it again, which the lease, refused
// while another has the file open, tells; or until one has kept it open for
// LetInWaits waits.
static void LetOpenersIn(int Fd)
{
#if PLUMORA_LINUX_CALLS
    for (int Waits = 0; IsOpenerWaiting(Fd);)
    {
        if (fcntl(Fd, F_SETLEASE, F_UNLCK) != 0) return;
        while (fcntl(Fd, F_SETLEASE, F_WRLCK) != 0)
        {
            if (errno != EAGAIN || ++Waits > LetInWaits) return;
            struct timespec Pause = {0, LetInWait};
            nanosleep(&Pause, nullptr);
        }
    }
#else
    (void)Fd;
#endif
}

int SettleReplaceFileContents(PendingReplace* Pending, int When)
{
    if (!Pending->Settling) return 1;
    int64_t Age = SteadyNow() - Pending->ReplacedAt;
    if (Age < SettleAge && When != SettleAtOnce)
    {
        if (When == SettleIfOld) return 0;
        struct timespec Pause = {0, (long)(SettleAge - Age)};
        nanosleep(&Pause, nullptr);
    }
    int OldFd = Descriptor(&Pending->Source);
    if (Pending->Leased) LetOpenersIn(OldFd);  // what one that keeps it longer writes later is lost
    struct stat Old, New;
    if (fstat(OldFd, &Old) == 0 && (uint64_t)Old.st_size > Pending->CarriedTo)
    {
        int Fd = OpenPath(PathToUtf8(Pending->Destination), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (Fd >= 0 && fstat(Fd, &New) == 0 && (uint64_t)New.st_dev == Pending->NewVolume &&
            (uint64_t)New.st_ino == Pending->NewIndex)
            CarryLateAppends(OldFd, Pending->CarriedTo, Fd);
        if (Fd >= 0) close(Fd);
    }
    CloseFile(&Pending->Source);
    *Pending = PendingReplace();
    return 1;
}

void AbandonReplaceFileContents(PendingReplace* Pending)
{
    if (Pending->NewFile >= 0) DiscardTemporaryFile((int)Pending->NewFile, PathToUtf8(Pending->NewPath));
    ReleaseBuffer(Pending->Old, Pending->OldSize);
    CloseFile(&Pending->Source);
    *Pending = PendingReplace();
}

uint32_t GetPathAttributes(const std::u16string& Path)
{
    struct stat Status;
    if (StatPath(PathToUtf8(Path), &Status, 0) != 0) return NO_PATH_ATTRIBUTES;
    if (S_ISDIR(Status.st_mode)) return FILE_ATTRIBUTE_DIRECTORY_BIT;
    return (Status.st_mode & 0222) == 0 ? FILE_ATTRIBUTE_READONLY_BIT : FILE_ATTRIBUTE_NORMAL_BIT;
}

int CreateOneFolder(const std::u16string& Path, const std::u16string& ModelFolder)
{
    if (PlannedFailure(OpCreateFolder)) return 0;
    std::string Name = PathToUtf8(Path);
    mode_t Mode = 0777;
    struct stat Model;
    if (!ModelFolder.empty() && StatPath(PathToUtf8(ModelFolder), &Model, 0) == 0 && S_ISDIR(Model.st_mode))
        Mode = (Model.st_mode & 0777) | S_IWUSR | S_IXUSR;  // mkdir masks it by the umask
    if (MakeFolderPath(Name, Mode) == 0) return 1;
    Remember();
    struct stat Status;
    return errno == EEXIST && StatPath(Name, &Status, 0) == 0 && S_ISDIR(Status.st_mode);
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
    if (PlannedFailure(OpListFolder)) return 0;
    DIR* Folder = OpenListing(PathToUtf8(FolderPath));
    if (!Folder) return Remember();
    errno = 0;
    const dirent* Found = readdir(Folder);
    if (!Found)
    {
        if (errno == 0) errno = ENOENT;  // not even "." and "..": the folder is gone
        Remember();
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

static int SameFolder(const FolderIdentity& Folder, const struct stat& Status)
{
    return Folder.Volume == (uint64_t)Status.st_dev && Folder.Index == (uint64_t)Status.st_ino;
}

static std::pair<uint64_t, uint64_t> IdentityOf(const struct stat& Status)
{
    return {(uint64_t)Status.st_dev, (uint64_t)Status.st_ino};
}

// Bind mounts are Linux's own, not a call that other systems lack: the
// portable build keeps this.
#ifdef __linux__
// A field of /proc/self/mountinfo, whose spaces, tabs, newlines and
// backslashes stand as octal escapes ("\040").
static std::string MountField(const char* Text, size_t Length)
{
    std::string Field;
    for (size_t At = 0; At < Length; At++)
    {
        if (Text[At] == '\\' && Length - At >= 4 && Text[At + 1] >= '0' && Text[At + 1] <= '3')
        {
            Field.push_back((char)((Text[At + 1] - '0') << 6 | (Text[At + 2] - '0') << 3 | (Text[At + 3] - '0')));
            At += 3;
        }
        else
        {
            Field.push_back(Text[At]);
        }
    }
    return Field;
}

// A mount as /proc/self/mountinfo shows it: which file system (its device),
// the folder of that file system shown at the mount's root, and where.
struct MountShown
{
    uint64_t Id;
    std::string Device;  // "major:minor"
    std::string Root;    // "/" when the mount shows the whole file system
    std::string Point;
};

static std::vector<MountShown> ReadMounts()
{
    std::vector<MountShown> Mounts;
    std::string Text;
    int Fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (Fd < 0) return Mounts;
    char Chunk[8192];
    ssize_t Got;
    while ((Got = read(Fd, Chunk, sizeof Chunk)) > 0 || (Got < 0 && errno == EINTR))
        if (Got > 0) Text.append(Chunk, (size_t)Got);
    close(Fd);
    // Each line: id, parent id, major:minor, root, mount point, then options.
    size_t LineStart = 0;
    while (LineStart < Text.size())
    {
        size_t LineEnd = Text.find('\n', LineStart);
        if (LineEnd == std::string::npos) LineEnd = Text.size();
        const char* Fields[5];
        size_t Lengths[5];
        int Count = 0;
        for (size_t At = LineStart; At < LineEnd && Count < 5;)
        {
            size_t End = Text.find(' ', At);
            if (End == std::string::npos || End > LineEnd) End = LineEnd;
            Fields[Count] = Text.data() + At;
            Lengths[Count++] = End - At;
            At = End + 1;
        }
        if (Count == 5)
            Mounts.push_back({std::strtoull(Fields[0], nullptr, 10), std::string(Fields[2], Lengths[2]),
                              MountField(Fields[3], Lengths[3]), MountField(Fields[4], Lengths[4])});
        LineStart = LineEnd + 1;
    }
    return Mounts;
}

// Answers whether Inner is Outer or lies below it, both paths in one file system.
static int PathIsAtOrBelow(const std::string& Inner, const std::string& Outer)
{
    if (Outer == "/") return 1;
    return Inner.compare(0, Outer.size(), Outer) == 0 && (Inner.size() == Outer.size() || Inner[Outer.size()] == '/');
}

// A bind mount shows a folder of a file system somewhere else; ".." from its
// root leads to the parent of the mount point, not to the folder's own
// parent, and a climb through ".." would pass the folder's true ancestors by.
// When the folder open as *Fd (of Status) is the root of such a mount, it is
// opened again through a mount that shows more of its file system, and
// *Fd becomes that descriptor: its ".." is the folder's own parent. Answers 1
// when it did; 0 leaves *Fd as it was.
static int ReopenAboveMountRoot(int* Fd, const struct stat& Status)
{
    struct statx Extended;
    if (statx(*Fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &Extended) != 0) return 0;
    if (!(Extended.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) || !(Extended.stx_attributes & STATX_ATTR_MOUNT_ROOT) ||
        !(Extended.stx_mask & STATX_MNT_ID))
        return 0;
    std::vector<MountShown> Mounts = ReadMounts();
    const MountShown* Here = nullptr;
    for (const MountShown& Mount : Mounts)
        if (Mount.Id == Extended.stx_mnt_id) Here = &Mount;
    if (!Here || Here->Root == "/") return 0;  // a whole file system: its root has no parent in it
    for (const MountShown& Other : Mounts)
    {
        if (Other.Device != Here->Device || Other.Root.size() >= Here->Root.size() ||
            !PathIsAtOrBelow(Here->Root, Other.Root))
            continue;
        std::string Rest = Here->Root.substr(Other.Root == "/" ? 0 : Other.Root.size());
        std::string Path = Other.Point == "/" ? Rest : Other.Point + Rest;
        int Again = OpenPath(Path, FolderOnlyFlags);
        struct stat AgainStatus;
        if (Again >= 0 && fstat(Again, &AgainStatus) == 0 && IdentityOf(AgainStatus) == IdentityOf(Status))
        {
            close(*Fd);
            *Fd = Again;
            return 1;
        }
        if (Again >= 0) close(Again);
    }
    return 0;
}
#else
// Other systems have no bind mounts.
static int ReopenAboveMountRoot(int*, const struct stat&) { return 0; }
#endif

int IsFolderWithin(const std::u16string& FolderPath, const FolderIdentity& Ancestor, FolderIdentities* Outside)
{
    int Fd = OpenPath(PathToUtf8(FolderPath), FolderOnlyFlags);
    struct stat Status;
    if (Fd < 0 || fstat(Fd, &Status) != 0)
    {
        if (Fd >= 0) close(Fd);
        return 0;
    }
    std::vector<std::pair<uint64_t, uint64_t>> Passed;
    int Within = 0, Known = 0;
    // Up through ".." to the root, whose ".." is itself.
    for (int Depth = 0; Depth < 4096; Depth++)
    {
        if (SameFolder(Ancestor, Status))
        {
            Within = 1;
            break;
        }
        if ((Known = Outside && Outside->count(IdentityOf(Status))) != 0) break;
        Passed.push_back(IdentityOf(Status));
        ReopenAboveMountRoot(&Fd, Status);
        int Parent = openat(Fd, "..", FolderOnlyFlags);
        struct stat ParentStatus;
        if (Parent < 0 || fstat(Parent, &ParentStatus) != 0)
        {
            if (Parent >= 0) close(Parent);
            break;
        }
        close(Fd);
        Fd = Parent;
        if (IdentityOf(ParentStatus) == IdentityOf(Status))
        {
            Known = 1;  // the root, reached without meeting Ancestor
            break;
        }
        Status = ParentStatus;
    }
    close(Fd);
    if (!Within && Known && Outside) Outside->insert(Passed.begin(), Passed.end());
    return Within;
}

int GetFolderIdentity(const std::u16string& FolderPath, FolderIdentity* Identity)
{
    struct stat Status;
    if (StatPath(PathToUtf8(FolderPath), &Status, 0) != 0) return 0;
    Identity->Volume = (uint64_t)Status.st_dev;
    Identity->Index = (uint64_t)Status.st_ino;
    return 1;
}

// Answers what is to become of the temporary file Fd at Path, whose name
// ends in Number, when this program made it: 1 when it is to be removed, 0
// when it is not ours or is to stay. A copy completes its write first.
static int IsStaleTemporaryFile(int Fd, const std::string& Path, uint32_t Number)
{
    struct stat Status;
    // A regular file of the running user.
    if (fstat(Fd, &Status) != 0 || !S_ISREG(Status.st_mode) || Status.st_uid != geteuid()) return 0;
    int Bound = IsBoundNumber(Number, (uint64_t)Status.st_dev, (uint64_t)Status.st_ino, TemporaryNewFile);
    // The second name that a replaced file keeps while its result takes its
    // place (see SwapInPlace) is only a name, its file has another: it goes
    // even while that file is held, by the run that rewrites it now.
    if (Bound && Status.st_nlink > 1) return 1;
    // Any other is left while a run that is still writing it holds it.
    if (flock(Fd, LOCK_EX | LOCK_NB) != 0) return 0;
    // A file being made has no permission bits yet; a new file's name is
    // bound to it.
    if ((Status.st_mode & 07777) == 0 || Bound) return 1;
    CopyHeader Header;
    if (!ReadCopyHeaderOf(Fd, &Header) || Header.Device != (uint64_t)Status.st_dev ||
        !IsBoundNumber(Number, Header.Device, Header.Inode, TemporaryCopy))
        return 0;
    std::string TargetPath = FolderPart(Path) + "/" + Header.TargetName;
    int TargetFd = OpenPath(TargetPath, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (TargetFd < 0) return errno == ENOENT;  // the target is gone: so is the need for its copy
    struct stat TargetStatus;
    int Fate = CopyKept;
    // A target that is read-only now, or held by another program, stays as it is, and so does its copy.
    if (fstat(TargetFd, &TargetStatus) == 0 && (TargetStatus.st_mode & 0222) != 0 && HoldFile(TargetFd))
        Fate = FinishFromCopy(Fd, Header, TargetFd);
    close(TargetFd);
    return Fate != CopyKept;
}

void RemoveStaleTemporaryFile(const std::u16string& Path)
{
    size_t Cut = Path.rfind(u'/');
    uint32_t Number;
    if (!ReadTemporaryNumber(Cut == std::u16string::npos ? Path : Path.substr(Cut + 1), &Number)) return;
    std::string Name = PathToUtf8(Path);
    int Fd = OpenPath(Name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (Fd < 0) return;
    struct stat Status, NameStatus;
    // Removed only while the name still is the file that was looked at.
    if (IsStaleTemporaryFile(Fd, Name, Number) && fstat(Fd, &Status) == 0 &&
        StatPath(Name, &NameStatus, AT_SYMLINK_NOFOLLOW) == 0 && NameStatus.st_dev == Status.st_dev &&
        NameStatus.st_ino == Status.st_ino)
        UnlinkPath(Name);
    close(Fd);
}

void RemoveStaleTemporaryFiles(const std::u16string& Folder)
{
    std::string Name = PathToUtf8(Folder);
    DIR* Listing = OpenListing(Name);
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
    // The components one by one, as the system takes them: ".." after a
    // link leads to the parent of the link's target, so there the path so
    // far is resolved first; after a folder it only takes that folder away.
    std::vector<std::u16string> Kept;
    size_t At = 0;
    while (At <= Absolute.size())
    {
        size_t End = Absolute.find(u'/', At);
        if (End == std::u16string::npos) End = Absolute.size();
        std::u16string Component = Absolute.substr(At, End - At);
        At = End + 1;
        if (Component.empty() || Component == u".") continue;
        if (Component != u"..")
        {
            Kept.push_back(Component);
            continue;
        }
        std::string SoFar = PathToUtf8(JoinComponents(Kept, Kept.size()));
        struct stat Status;
        char* Real = nullptr;
        if (!Kept.empty() && StatPath(SoFar, &Status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(Status.st_mode) &&
            (Real = realpath(SoFar.c_str(), nullptr)) != nullptr)
        {
            Kept = NormalComponents(Utf8ToPath(Real));
            free(Real);
        }
        if (!Kept.empty()) Kept.pop_back();
    }
    *Full = JoinComponents(Kept, Kept.size());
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

int FallsUnderRootRule(const std::u16string& Path)
{
    if (Path == u"/") return 1;
    struct stat Status, Root;
    return !Path.empty() && StatPath(PathToUtf8(Path), &Status, 0) == 0 && S_ISDIR(Status.st_mode) &&
           stat("/", &Root) == 0 && Status.st_dev == Root.st_dev && Status.st_ino == Root.st_ino;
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
// The last few mappings released are kept as spares, their pages in place:
// a buffer is lent the shortest spare that holds it, and when none does, the
// longest spare is made longer (on Linux its pages stay where they are, only
// the added ones are new). Files of changing sizes so keep reusing the same
// pages, and what is kept is the buffers of about the largest file, never
// more. Smaller buffers come from the heap, which keeps pages of their sizes
// at hand.
struct Mapping
{
    void* Base = nullptr;
    size_t Length = 0;
};
static const int SpareLimit = 3;
struct BufferMappings
{
    Mapping Spare[SpareLimit];  // released, kept for a later buffer; Base null: free place
    std::vector<Mapping> Lent;  // out now; a spare may be longer than the size asked for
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

// Answers the spare that is the shortest of those that hold Length bytes
// when Holding, else the longest; -1 when there is none.
static int ChooseSpare(size_t Length, int Holding)
{
    int Chosen = -1;
    for (int I = 0; I < SpareLimit; I++)
    {
        const Mapping& Kept = Mappings.Spare[I];
        if (!Kept.Base || (Holding && Kept.Length < Length)) continue;
        if (Chosen < 0) Chosen = I;
        else if (Holding ? Kept.Length < Mappings.Spare[Chosen].Length : Kept.Length > Mappings.Spare[Chosen].Length)
            Chosen = I;
    }
    return Chosen;
}

// Makes the spare Kept Length bytes long, Length being more than it holds;
// answers 0, with the spare given back, when there is no room for that.
static int LengthenSpare(Mapping* Kept, size_t Length)
{
#if PLUMORA_LINUX_CALLS
    void* Moved = mremap(Kept->Base, Kept->Length, Length, MREMAP_MAYMOVE);
    if (Moved != MAP_FAILED)
    {
        *Kept = {Moved, Length};
        return 1;
    }
#endif
    munmap(Kept->Base, Kept->Length);
    void* Base = mmap(nullptr, Length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Base == MAP_FAILED)
    {
        *Kept = Mapping();
        return 0;
    }
    *Kept = {Base, Length};
    return 1;
}

uint8_t* ObtainBuffer(uint32_t Size)
{
    if (FaultPlanHit(OpObtainBuffer)) return nullptr;
    if (Size < SmallestMapped) return static_cast<uint8_t*>(malloc(Size > 0 ? Size : 1));
    size_t Length = MappingLength(Size);
    Mapping Taken;
    int Chosen = ChooseSpare(Length, 1);
    if (Chosen < 0) Chosen = ChooseSpare(Length, 0);
    if (Chosen >= 0)
    {
        Taken = Mappings.Spare[Chosen];
        Mappings.Spare[Chosen] = Mapping();
        if (Taken.Length < Length && !LengthenSpare(&Taken, Length)) return nullptr;
    }
    else
    {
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
    if (Released.Length > LargestSpare)
    {
        munmap(Released.Base, Released.Length);
        return;
    }
    // A free place, else the place of the shortest spare when it is shorter.
    int Place = -1;
    for (int I = 0; I < SpareLimit && Place < 0; I++)
        if (!Mappings.Spare[I].Base) Place = I;
    if (Place < 0)
    {
        Place = 0;
        for (int I = 1; I < SpareLimit; I++)
            if (Mappings.Spare[I].Length < Mappings.Spare[Place].Length) Place = I;
        if (Mappings.Spare[Place].Length >= Released.Length)
        {
            munmap(Released.Base, Released.Length);
            return;
        }
        munmap(Mappings.Spare[Place].Base, Mappings.Spare[Place].Length);
    }
    Mappings.Spare[Place] = Released;
}
#endif

