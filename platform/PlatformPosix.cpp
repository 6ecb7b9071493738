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

// --- Files -------------------------------------------------------------------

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

int OpenFileExclusive(const std::u16string& Path, PlatformFile* File)
{
    File->Handle = -1;
    if (FaultPlanHit(OpOpen)) return 0;
    // Non-blocking, so that a named pipe called *.mp3 cannot hang the open;
    // it stays so, which changes nothing for the regular file it must be.
    int Fd = open(PathToUtf8(Path).c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (Fd < 0) return 0;
    struct stat Status;
    // A file without any write permission bit is read-only, also for root.
    if (fstat(Fd, &Status) != 0 || !S_ISREG(Status.st_mode) || (Status.st_mode & 0222) == 0 ||
        flock(Fd, LOCK_EX | LOCK_NB) != 0 || !LockRecords(Fd))
    {
        close(Fd);
        return 0;
    }
    File->Handle = Fd;
    File->Size = (uint64_t)Status.st_size;
    return 1;
}

int GetOpenFileSize(PlatformFile* File, uint64_t* Size)
{
    if (FaultPlanHit(OpSize)) return 0;
    *Size = File->Size;  // the open read it; the file is locked since
    return 1;
}

int ReadWholeFile(PlatformFile* File, uint8_t* Buffer, uint32_t Size)
{
    uint32_t Done = 0;
    while (Done < Size)
    {
        if (FaultPlanHit(OpRead)) return 0;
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
        if (FaultPlanHit(OpWrite)) return 0;
        ssize_t Put = writev(Fd, Vector, Count);
        if (Put < 0 && errno == EINTR) continue;
        if (Put <= 0) return 0;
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
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// OpenTemporaryFile, as one planned operation.
static int CreateTemporaryFile(const std::u16string& Destination, mode_t Mode, std::string* TemporaryPath)
{
    if (FaultPlanHit(OpCreateFile)) return -1;
    return OpenTemporaryFile(Destination, Mode, TemporaryPath);
}

// Closes and removes a temporary file that is not to be used.
static void DiscardTemporaryFile(int Fd, const std::string& TemporaryPath)
{
    unlink(TemporaryPath.c_str());
    close(Fd);
}

// Writes the pieces to a new file with a temporary name beside Destination
// and renames it over Destination: for file systems that cannot make a file
// without a name.
static int WriteThroughTemporaryName(const std::u16string& OutputPath, const std::string& Destination,
                                     const WritePiece* Pieces, int PieceCount)
{
    std::string TemporaryPath;
    int Fd = OpenTemporaryFile(OutputPath, 0666, &TemporaryPath);
    if (Fd < 0) return 0;
    if (!WritePieces(Fd, Pieces, PieceCount) || FaultPlanHit(OpReplace) ||
        rename(TemporaryPath.c_str(), Destination.c_str()) != 0)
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
    if (errno != ENOENT && errno != EPERM) return 0;
    // Kernels before 6.10 allow AT_EMPTY_PATH only to privileged callers.
    char Link[32];
    std::snprintf(Link, sizeof Link, "/proc/self/fd/%d", Fd);
    return linkat(AT_FDCWD, Link, AT_FDCWD, Path.c_str(), AT_SYMLINK_FOLLOW) == 0;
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
        unlink(TemporaryPath.c_str());
        return 0;
    }
    return 0;
}

#endif

int WriteNewFile(const std::u16string& OutputPath, const WritePiece* Pieces, int PieceCount)
{
    if (FaultPlanHit(OpCreateFile)) return 0;
    std::string Destination = PathToUtf8(OutputPath);
    // The new file is made without a name and named once it is complete: a
    // run stopped before leaves nothing behind, and naming a file costs less
    // than a rename. Only a destination that exists needs the rename.
    size_t Cut = Destination.rfind('/');
    std::string Folder = Cut == std::string::npos ? std::string(".") : Destination.substr(0, Cut > 0 ? Cut : 1);
#if PLUMORA_LINUX_CALLS
    int Fd = open(Folder.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
    if (Fd < 0)
        return (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) &&
               WriteThroughTemporaryName(OutputPath, Destination, Pieces, PieceCount);
    int Done = WritePieces(Fd, Pieces, PieceCount) && !FaultPlanHit(OpReplace) &&
               (NameUnnamedFile(Fd, Destination) || (errno == EEXIST && ReplaceByUnnamedFile(Fd, OutputPath, Destination)));
    close(Fd);
    return Done;
#else
    return WriteThroughTemporaryName(OutputPath, Destination, Pieces, PieceCount);
#endif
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
static int WriteThroughHandle(PlatformFile* Source, uint64_t OldSize, const WritePiece* Pieces, int PieceCount)
{
    int Fd = Descriptor(Source);
    if (OldSize > 0xFFFFFFFFu) return 0;
    uint8_t* Old = ObtainBuffer((uint32_t)OldSize);
    if (!Old) return 0;
    int Done = 0;
    if (ReadWholeFile(Source, Old, (uint32_t)OldSize))
    {
        uint64_t Total = TotalLength(Pieces, PieceCount);
        int Reserved = Total > OldSize ? ReserveFileSpace(Fd, Total) : 0;
        Done = (Reserved == 0 || Reserved == EOPNOTSUPP || Reserved == EINVAL) && lseek(Fd, 0, SEEK_SET) == 0 &&
               WritePieces(Fd, Pieces, PieceCount) && ftruncate(Fd, (off_t)Total) == 0 && !FaultPlanHit(OpFlush) &&
               FlushFileData(Fd) == 0;
        // Reserving may have grown the file, and the writes may have begun.
        if (!Done) PutBack(Fd, Old, (uint32_t)OldSize);
    }
    ReleaseBuffer(Old, (uint32_t)OldSize);
    return Done;
}

// The whole replace of a file that stays the file it is: its contents are
// written through its handle. Closes the source.
static int ReplaceThroughHandle(PlatformFile* Source, const WritePiece* Pieces, int PieceCount)
{
    struct stat Status;
    int Done = fstat(Descriptor(Source), &Status) == 0 &&
               WriteThroughHandle(Source, (uint64_t)Status.st_size, Pieces, PieceCount);
    CloseFile(Source);
    return Done ? ReplaceDone : ReplaceFailed;
}

int BeginReplaceFileContents(PlatformFile* Source, const std::u16string& SourcePath, const WritePiece* Pieces,
                             int PieceCount, PendingReplace* Pending)
{
    Pending->Source.Handle = -1;
    Pending->NewFile = -1;
    int SourceFd = Descriptor(Source);
    struct stat Status;
    std::string Destination = PathToUtf8(SourcePath);
    struct stat LinkStatus;
    if (fstat(SourceFd, &Status) != 0 || lstat(Destination.c_str(), &LinkStatus) != 0)
    {
        CloseFile(Source);
        return ReplaceFailed;
    }
    if (S_ISLNK(LinkStatus.st_mode))  // a link is followed: the file it names is replaced
    {
        char* Target = realpath(Destination.c_str(), nullptr);
        if (!Target)
        {
            CloseFile(Source);
            return ReplaceFailed;
        }
        Destination = Target;
        free(Target);
    }
    struct stat DestinationStatus;
    if (stat(Destination.c_str(), &DestinationStatus) != 0 || DestinationStatus.st_dev != Status.st_dev ||
        DestinationStatus.st_ino != Status.st_ino)
    {
        CloseFile(Source);  // the name no longer leads to the file that was read
        return ReplaceFailed;
    }
    if (Status.st_nlink > 1) return ReplaceThroughHandle(Source, Pieces, PieceCount);

    std::string TemporaryPath;
    int Fd = CreateTemporaryFile(Utf8ToPath(Destination), 0600, &TemporaryPath);
    if (Fd < 0)
    {
        CloseFile(Source);
        return ReplaceFailed;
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
        return ReplaceThroughHandle(Source, Pieces, PieceCount);
    }
    if (fchmod(Fd, Status.st_mode & 07777) != 0 || !WritePieces(Fd, Pieces, PieceCount))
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
    std::string Destination = PathToUtf8(Pending->Destination);
    // The new file's data is on the disk before it replaces the source, and
    // the name is looked at again: it may have changed since the first step.
    struct stat Status, DestinationStatus;
    int Done = !FaultPlanHit(OpFlush) && FlushFileData(Fd) == 0 && fstat(Descriptor(&Pending->Source), &Status) == 0 &&
               stat(Destination.c_str(), &DestinationStatus) == 0 && DestinationStatus.st_dev == Status.st_dev &&
               DestinationStatus.st_ino == Status.st_ino && !FaultPlanHit(OpReplace) &&
               rename(TemporaryPath.c_str(), Destination.c_str()) == 0;
    if (!Done)
        DiscardTemporaryFile(Fd, TemporaryPath);
    else
        close(Fd);
    CloseFile(&Pending->Source);
    Pending->NewFile = -1;
    return Done;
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
    if (FaultPlanHit(OpCreateFolder)) return 0;
    std::string Name = PathToUtf8(Path);
    if (mkdir(Name.c_str(), 0777) == 0) return 1;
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
