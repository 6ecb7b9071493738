// Completing or removing what a stopped run left: a file's open first
// completes a write through it from the copy beside it (or the copy its mark
// names), and the sweep of a folder removes the temporary files that this
// program made and no running program holds, a copy completing its write
// first. Only a file this program made is touched.
#include "platform/posix/Recovery.h"

#include <vector>

#include "platform/Platform.h"
#include "platform/ResultCopy.h"
#include "platform/TempName.h"
#include "platform/posix/Attributes.h"
#include "platform/posix/Calls.h"
#include "platform/posix/Io.h"
#include "platform/posix/NewFiles.h"
#include "platform/posix/Paths.h"
#include "platform/posix/ThroughCopy.h"

// Completes the write that the copy CopyFd was made for through TargetFd,
// which the caller holds, when the target is still the file the copy was
// made for: the same device and inode, and its contents as that write
// leaves them at some moment (the old ones, among others). Answers a CopyFate.
static int FinishFromCopy(int CopyFd, const CopyHeader& Header, int TargetFd)
{
    struct stat Status, CopyStatus;
    if (fstat(TargetFd, &Status) != 0 || !S_ISREG(Status.st_mode) || !IsCopyFor(Header, IdentityOf(Status)))
        return CopyStale;
    if (fstat(CopyFd, &CopyStatus) != 0 || (uint64_t)CopyStatus.st_size < Header.Length + Header.ResultLength)
        return CopyStale;
    int Match = MatchWithCopy(ReadAtDescriptor, CopyFd, Header, TargetFd, (uint64_t)Status.st_size);
    int Fate = Match == CopyComplete ? CopyUsed : CopyStale;
    if (Match == CopyPartial)
    {
        int64_t Times[2] = {Header.KeptAccessed, Header.KeptModified};
        ThroughOrder Order = {.TargetFd = TargetFd,
                              .CopyFd = CopyFd,
                              .ResultAt = Header.Length,
                              .ResultLength = Header.ResultLength,
                              .OldSize = Header.OldSize,
                              .Old = nullptr,
                              .Times = Header.KeptAccessed == -1 ? nullptr : Times,
                              .Planned = 0,
                              .Unchanged = nullptr,
                              .Mark = nullptr};
        Fate = WriteThroughFromCopy(Order) == ThroughDone ? CopyUsed : CopyKept;
    }
    if (Fate != CopyKept) RemoveCopyMark(TargetFd);
    return Fate;
}

// --- At the open of a file ---------------------------------------------------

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
        Header->Device != IdentityOf(Status).Volume ||
        !IsBoundNumber(Number, Header->Device, Header->Inode, TemporaryCopy))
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

// A replace stopped while the file kept a second name (see Replace.cpp) left
// that name: it goes first, so that the file is read as the file of one name
// it is, and no later removal of the name changes it meanwhile. Answers 0
// when the file's status can no longer be read.
static int RemoveKeptNames(int Fd, const std::string& Destination, struct stat* Status)
{
    for (int Attempt = 0; Status->st_nlink > 1 && Attempt < BoundAttempts; Attempt++)
    {
        std::string Kept = BoundTemporaryPath(Destination, (uint64_t)Status->st_dev, (uint64_t)Status->st_ino,
                                              TemporaryNewFile, Attempt);
        struct stat KeptStatus;
        if (StatPath(Kept, &KeptStatus, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(KeptStatus, *Status) &&
            UnlinkPath(Kept) == 0 && fstat(Fd, Status) != 0)
            return 0;
    }
    return 1;
}

// Opens the copy of a write through the file Fd of Status: the one bound to
// it beside Destination, else the one the file's mark names (beside another
// of its names). Answers the descriptor, with *CopyPath and *Header; -1 with
// errno; *Marked 1 when the mark was followed.
static int FindCopy(int Fd, const std::string& Destination, const struct stat& Status, std::string* CopyPath,
                    CopyHeader* Header, int* Marked)
{
    *CopyPath = BoundTemporaryPath(Destination, (uint64_t)Status.st_dev, (uint64_t)Status.st_ino, TemporaryCopy, 0);
    int CopyFd = OpenCopy(*CopyPath, Header);
    *Marked = CopyFd < 0 && !IsOutOfResources(errno) && ReadCopyMark(Fd, CopyPath);
    if (*Marked) CopyFd = OpenCopy(*CopyPath, Header);
    return CopyFd;
}

// Answers the refusal of the open file Fd when its copy could not be opened,
// errno telling why. A mark whose copy is gone from a folder that is there,
// or whose name is no copy of ours, is left from a copy used or removed: it
// goes. A copy held by another run, or not reached, stays: so does the file.
static int RefusalWithoutCopy(int Fd, const std::string& CopyPath, int Marked, struct stat* Status)
{
    if (IsOutOfResources(errno))
    {
        Remember();
        return OpenRefusedNoResources;
    }
    if (!Marked) return OpenRefusedNone;
    struct stat Folder;
    if (errno == EINVAL ||
        (errno == ENOENT && StatPath(FolderPart(CopyPath), &Folder, 0) == 0 && S_ISDIR(Folder.st_mode)))
    {
        RemoveCopyMark(Fd);
        return fstat(Fd, Status) == 0 ? OpenRefusedNone : OpenRefusedMissing;
    }
    return OpenRefusedInUse;
}

int FinishInterruptedWrite(int Fd, const std::string& Path, struct stat* Status)
{
    if (!MayBeWrittenThrough(Fd, *Status)) return OpenRefusedNone;
    std::string Destination;
    if (ResolveLastLinks(Path, &Destination) != 0) return OpenRefusedNone;
    if (!RemoveKeptNames(Fd, Destination, Status)) return OpenRefusedMissing;
    std::string CopyPath;
    CopyHeader Header;
    int Marked;
    int CopyFd = FindCopy(Fd, Destination, *Status, &CopyPath, &Header, &Marked);
    if (CopyFd < 0) return RefusalWithoutCopy(Fd, CopyPath, Marked, Status);
    int Fate = FinishFromCopy(CopyFd, Header, Fd);
    if (Fate != CopyKept) UnlinkPath(CopyPath);
    close(CopyFd);
    if (Fate == CopyKept) return OpenRefusedInUse;
    return fstat(Fd, Status) == 0 ? OpenRefusedNone : OpenRefusedMissing;
}

// --- The sweep of stale temporaries ------------------------------------------

// Answers 1 when the copy of the header Header and the status Status, whose
// name ends in Number, was made by this program: its number is bound to the
// target the header names, on its own volume.
static int IsCopyOfOurs(const CopyHeader& Header, const struct stat& Status, uint32_t Number)
{
    return Header.Device == IdentityOf(Status).Volume && IsBoundNumber(Number, Header.Device, Header.Inode, TemporaryCopy);
}

// For the copy Fd at Path, of the header Header: completes the write it was
// made for through its target when it can. Answers 1 when the copy is to be
// removed, 0 when it is to stay.
static int IsSpentCopy(int Fd, const CopyHeader& Header, const std::string& Path)
{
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
    // place is only a name, its file has another: it goes even while that
    // file is held, by the run that rewrites it now.
    if (Bound && Status.st_nlink > 1) return 1;
    // Any other is left while a run that is still writing it holds it.
    if (flock(Fd, LOCK_EX | LOCK_NB) != 0) return 0;
    // A file being made has no permission bits yet; a new file's name is
    // bound to it.
    if ((Status.st_mode & 07777) == 0 || Bound) return 1;
    // A copy may be the only whole form of its target: one that is not
    // surely its target's stays.
    CopyHeader Header;
    if (ReadCopyHeaderOf(Fd, &Header)) return IsCopyOfOurs(Header, Status, Number) && IsSpentCopy(Fd, Header, Path);
    // Where the file system keeps no permission bits, a file being made
    // bears no mark, and the identity its name is bound to may not last
    // (through FUSE a file's inode number is only that of the mount's
    // session): there its name alone tells.
    return LosesPermissionBits(FolderPart(Path));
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
        StatPath(Name, &NameStatus, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(NameStatus, Status))
        UnlinkPath(Name);
    close(Fd);
}

void RemoveStaleTemporaryFiles(const std::u16string& Folder)
{
    PlatformFolder Held;
    if (!OpenFolder(Folder, &Held)) return;
    RemoveStaleTemporaryFilesIn(&Held, Folder);
    CloseFolder(&Held);
}

void RemoveStaleTemporaryFilesIn(const PlatformFolder* Folder, const std::u16string& Path)
{
    DIR* Listing = OpenListingOf((int)Folder->Handle);
    if (!Listing) return;
    std::vector<std::u16string> Stale;
    while (const dirent* Found = readdir(Listing))
    {
        std::u16string Name = Utf8ToPath(Found->d_name);
        if (IsTemporaryName(Name)) Stale.push_back(Path + u'/' + Name);
    }
    closedir(Listing);
    for (const std::u16string& StalePath : Stale) RemoveStaleTemporaryFile(StalePath);
}
