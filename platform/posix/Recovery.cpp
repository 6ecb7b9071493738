// Completing or removing what a stopped run left: a file's open first
// completes a write through it from the copy beside it (or the copy its mark
// names), and the sweep of a folder removes the temporary files that this
// program made and no running program holds, a copy completing its write
// first. Only a file this program made is touched, and a file is completed
// only from a copy of a user who may write it anyway (see MayTrustCopy).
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
                              .OldFd = -1,
                              .Times = Header.KeptAccessed == -1 ? nullptr : Times,
                              .Planned = 0,
                              .Unchanged = nullptr,
                              .Mark = nullptr};
        Fate = WriteThroughFromCopy(Order) == ThroughDone ? CopyUsed : CopyKept;
    }
    if (Fate != CopyKept) RemoveCopyMark(TargetFd);
    return Fate;
}

// --- Looking without opening ------------------------------------------------

// Looks at the entry at Path itself, a link as a link: *Status. Answers a
// descriptor that only looks (Linux); -1 where the system has none, the
// status then looked up by name; -2 with errno when nothing can be looked at.
static int LookAtEntry(const std::string& Path, struct stat* Status)
{
    PathAt At;
    if (!ReachPath(Path, &At)) return -2;
    int Look = OpenToLookHere(At.Folder, At.Name.c_str());
    int Seen = Look >= 0        ? fstat(Look, Status)
               : errno == ENOSYS ? fstatat(At.Folder, At.Name.c_str(), Status, AT_SYMLINK_NOFOLLOW)
                                 : -1;
    int Error = errno;
    LeavePath(At);
    if (Seen == 0) return Look;
    if (Look >= 0) close(Look);
    errno = Error;
    return -2;
}

// Opens the regular file that LookAtEntry looked at (Look, Status) at Path
// with Flags: the very file Look holds, else the name again, not through a
// link, taken only when it is still that file. So nothing but that regular
// file is ever opened, however the name changes meanwhile. Answers the
// descriptor, or -1 with errno (ENOENT: the name is another file's now).
static int OpenLooked(int Look, const std::string& Path, const struct stat& Status, int Flags)
{
    Flags |= O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int Fd = Look >= 0 ? ReopenLooked(Look, Flags) : -1;
    if (Look >= 0 && (Fd >= 0 || errno != ENOENT)) return Fd;  // ENOENT: no /proc to reopen it by
    Fd = OpenPath(Path, Flags | O_NOFOLLOW);
    struct stat Opened;
    if (Fd >= 0 && (fstat(Fd, &Opened) != 0 || !SameFile(Opened, Status)))
    {
        close(Fd);
        errno = ENOENT;
        return -1;
    }
    return Fd;
}

// Opens the regular file at Path with Flags, as OpenLooked does; -1 with
// errno ENOENT for anything else there.
static int OpenRegularEntry(const std::string& Path, int Flags)
{
    struct stat Status;
    int Look = LookAtEntry(Path, &Status);
    if (Look == -2) return -1;
    int Fd = -1;
    if (S_ISREG(Status.st_mode))
        Fd = OpenLooked(Look, Path, Status, Flags);
    else
        errno = ENOENT;
    if (Look >= 0) CloseKeepingError(Look);
    return Fd;
}

// --- At the open of a file ---------------------------------------------------

// Whose copy a run completes a file from. What a copy holds is written into
// the file, so it counts only when it is the copy of a user who may write
// the file anyway: root, who may write any file; the file's owner, who may
// give himself the right to; the running user, whose run has the file open
// to write it. A copy of any other user is never read, nor is the file,
// which may be half written: it is left alone (OpenRefusedForeignCopy),
// naming the copy, as is a file whose copy this run may trust but cannot
// read (a root run's copy, readable by root alone, met by a run of the
// file's owner). Only the running user's own copies are removed.
static int MayTrustCopy(const struct stat& Copy, const struct stat& Target)
{
    return Copy.st_uid == 0 || Copy.st_uid == geteuid() || Copy.st_uid == Target.st_uid;
}

// What is at one place where a copy of a file may lie, by how much it says
// of the file: the most telling one found decides, when no copy can be used.
enum CopyLook
{
    CopyAbsent = 0,     // nothing, or nothing this program makes there: a folder, a link, a special file
    CopyNotFor = 1,     // a file of a trusted owner that is not a sound copy for this file
    CopyForbidden = 2,  // a copy of another user, or one this run cannot read
    CopyBusy = 3,       // a trusted copy that another run holds
    CopyUnreached = 4,  // no descriptor or memory was left to look
    CopyOpened = 5      // a trusted copy for this file, open, locked and its header read
};

// Opens the trusted copy looked at (Look, Status) at CopyPath for the file
// of Target, locks it and reads its header. Answers a CopyLook, *CopyFd set
// for CopyOpened.
static int OpenTrustedCopy(int Look, const std::string& CopyPath, const struct stat& Status,
                           const struct stat& Target, int* CopyFd, CopyHeader* Header)
{
    int Fd = OpenLooked(Look, CopyPath, Status, O_RDONLY);
    if (Fd < 0) return IsOutOfResources(errno) ? CopyUnreached : errno == ENOENT ? CopyAbsent : CopyForbidden;
    if (flock(Fd, LOCK_EX | LOCK_NB) != 0)
    {
        close(Fd);
        return CopyBusy;
    }
    if (!ReadCopyHeaderOf(Fd, Header) || !IsCopyFor(*Header, IdentityOf(Target)))
    {
        close(Fd);
        return CopyNotFor;
    }
    *CopyFd = Fd;
    return CopyOpened;
}

// Answers what it tells that the place CopyPath could not be looked at, for
// the error Error: nothing when it is not there (Beside: in the folder of
// the file, which is there), else a copy that cannot be read, or one that
// cannot be reached, which may be there all the same.
static int LookOfUnseen(const std::string& CopyPath, int Beside, int Error)
{
    struct stat Folder;
    if (IsOutOfResources(Error)) return CopyUnreached;
    if (Error == EACCES || Error == EPERM) return CopyForbidden;
    if (Error == ENOENT && (Beside || (StatPath(FolderPart(CopyPath), &Folder, 0) == 0 && S_ISDIR(Folder.st_mode))))
        return CopyAbsent;
    return CopyBusy;
}

// Looks at CopyPath, a name bound to the file of Target, for its copy. Only
// a regular file on the file's own volume is taken for one, and only a
// trusted one is opened. Answers a CopyLook, *CopyFd and *Header set for
// CopyOpened; *CopyOwner the owner of what is there.
static int LookForCopy(const std::string& CopyPath, int Beside, const struct stat& Target, int* CopyFd,
                       CopyHeader* Header, uid_t* CopyOwner)
{
    struct stat Status;
    int Look = LookAtEntry(CopyPath, &Status);
    if (Look == -2) return LookOfUnseen(CopyPath, Beside, errno);
    int Found = CopyAbsent;
    *CopyOwner = Status.st_uid;
    if (S_ISREG(Status.st_mode) && Status.st_dev == Target.st_dev)
        Found = MayTrustCopy(Status, Target) ? OpenTrustedCopy(Look, CopyPath, Status, Target, CopyFd, Header)
                                             : CopyForbidden;
    if (Look >= 0) close(Look);
    return Found;
}

// Answers 1 when the last component of Path is a name of a copy for the
// file of Status.
static int IsCopyNameOf(const std::string& Path, const struct stat& Status)
{
    uint32_t Number;
    return ReadTemporaryNumber(Utf8ToPath(LastComponent(Path)), &Number) &&
           IsBoundNumber(Number, (uint64_t)Status.st_dev, (uint64_t)Status.st_ino, TemporaryCopy);
}

// Where a copy of the file Fd of Status may lie, in *Places: at the names
// bound to it beside Destination (BoundAttempts of them), and where its mark
// says (beside another of its names), when that is a name of its copies
// too: a mark names nothing else that is ever looked at. *Marked 1 when the
// file bears a mark.
static void PlacesOfCopy(int Fd, const std::string& Destination, const struct stat& Status,
                         std::vector<std::string>* Places, int* Marked)
{
    for (int Attempt = 0; Attempt < BoundAttempts; Attempt++)
        Places->push_back(BoundTemporaryPath(Destination, (uint64_t)Status.st_dev, (uint64_t)Status.st_ino,
                                             TemporaryCopy, Attempt));
    std::string Mark;
    *Marked = ReadCopyMark(Fd, &Mark);
    int Known = 0;
    for (const std::string& Place : *Places) Known = Known || Place == Mark;
    if (*Marked && !Known && IsCopyNameOf(Mark, Status)) Places->push_back(Mark);
}

// What the search for the copy of a file found.
struct CopyFound
{
    int Look = CopyAbsent;  // the most telling CopyLook
    int Fd = -1;            // for CopyOpened
    std::string Path;       // of the copy used, or of the one that decided
    uid_t Owner = 0;
    CopyHeader Header;
};

// Looks for the copy of a write through the file Fd of Status at every
// place it may lie, and stops at the first that this run can complete the
// file from. *MarkGoes 1 when the file's mark names no copy there is.
static void FindCopy(int Fd, const std::string& Destination, const struct stat& Status, CopyFound* Found,
                     int* MarkGoes)
{
    std::vector<std::string> Places;
    int Marked;
    PlacesOfCopy(Fd, Destination, Status, &Places, &Marked);
    for (size_t At = 0; At < Places.size() && Found->Look != CopyOpened; At++)
    {
        int CopyFd = -1;
        uid_t Owner = 0;
        int Look = LookForCopy(Places[At], At < BoundAttempts, Status, &CopyFd, &Found->Header, &Owner);
        if (Look <= Found->Look) continue;
        Found->Look = Look;
        Found->Fd = CopyFd;
        Found->Path = Places[At];
        Found->Owner = Owner;
    }
    // A mark is left from a copy used or removed, or it names none of this
    // file's copies: it goes, unless a copy was found that leaves the file
    // as it is.
    *MarkGoes = Marked && Found->Look <= CopyNotFor;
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

// Removes the copy CopyFd at CopyPath once it is spent, when it is the
// running user's own and the name still leads to it.
static void RemoveSpentCopy(int CopyFd, const std::string& CopyPath, uid_t Owner)
{
    struct stat Status, Named;
    if (Owner == geteuid() && fstat(CopyFd, &Status) == 0 && StatPath(CopyPath, &Named, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(Named, Status))
        UnlinkPath(CopyPath);
}

int FinishInterruptedWrite(int Fd, const std::string& Path, int NamedByLink, struct stat* Status,
                           std::string* ForeignCopy)
{
    // Any file may have been written through by a run of another user, who
    // could not give a new file its owner or attributes: every file's copy
    // is looked for.
    std::string Destination = Path;
    if (NamedByLink && ResolveLastLinks(Path, &Destination) != 0) return OpenRefusedNone;
    if (!RemoveKeptNames(Fd, Destination, Status)) return OpenRefusedMissing;
    CopyFound Found;
    int MarkGoes;
    FindCopy(Fd, Destination, *Status, &Found, &MarkGoes);
    switch (Found.Look)
    {
    case CopyUnreached:
        SavedError = ENOMEM;
        return OpenRefusedNoResources;
    case CopyBusy:
        return OpenRefusedInUse;
    case CopyForbidden:
        *ForeignCopy = Found.Path;
        return OpenRefusedForeignCopy;
    case CopyOpened:
        break;
    default:
        if (MarkGoes) RemoveCopyMark(Fd);
        return !MarkGoes || fstat(Fd, Status) == 0 ? OpenRefusedNone : OpenRefusedMissing;
    }
    int Fate = FinishFromCopy(Found.Fd, Found.Header, Fd);
    if (Fate != CopyKept) RemoveSpentCopy(Found.Fd, Found.Path, Found.Owner);
    close(Found.Fd);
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
    int TargetFd = OpenRegularEntry(TargetPath, O_RDWR);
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
    // A regular file of the running user, or one that a root run made and
    // gave another owner (see MarkRootTemporary); no other user's.
    if (fstat(Fd, &Status) != 0 || !S_ISREG(Status.st_mode)) return 0;
    int RootMade = IsRootTemporary(Fd);
    if (Status.st_uid != geteuid() && !RootMade) return 0;
    int Bound = IsBoundNumber(Number, (uint64_t)Status.st_dev, (uint64_t)Status.st_ino, TemporaryNewFile);
    // The second name that a replaced file keeps while its result takes its
    // place is only a name, its file has another: it goes even while that
    // file is held, by the run that rewrites it now.
    if (Bound && Status.st_nlink > 1) return 1;
    // Any other is left while a run that is still writing it holds it.
    if (flock(Fd, LOCK_EX | LOCK_NB) != 0) return 0;
    // A file being made has no permission bits yet; a new file's name is
    // bound to it; the mark of a root run is its own.
    if ((Status.st_mode & 07777) == 0 || Bound || RootMade) return 1;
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
