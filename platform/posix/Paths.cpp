// Paths on POSIX systems: UTF-16 inside, UTF-8 at the system's edge (bytes
// that are not UTF-8 carried as the units DC80 to DCFF, see PathText.cpp);
// paths longer than PATH_MAX, reached a piece at a time; full paths, the
// root rule, resolving for checks, and the test of a path.
#include "platform/posix/Paths.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/PathText.h"
#include "platform/Platform.h"
#include "platform/posix/Attributes.h"
#include "platform/posix/Calls.h"
#include "platform/posix/Io.h"

const char16_t PathSeparator = u'/';

// --- Paths of any length -----------------------------------------------------

// A shorter path goes to the system as it is; a longer one is reached
// through descriptors of its folders, opened from its start a piece at a
// time, each piece as many whole components as fit: the system follows links
// and takes ".." on the way just as it would in the whole path.
static const size_t DirectPathLimit = PATH_MAX - 1;  // bytes, without the terminator

// Answers the end of the piece of Path[Start, Cut) that is opened next:
// the whole of it when it fits, else as many whole components as fit;
// npos when a single component is longer than any path.
static size_t PieceEnd(const std::string& Path, size_t Start, size_t Cut)
{
    if (Cut - Start <= DirectPathLimit) return Cut;
    size_t End = Path.rfind('/', Start + DirectPathLimit);
    return End == std::string::npos || End <= Start ? std::string::npos : End;
}

static thread_local int HeldFd = -1;
static thread_local std::string HeldPath;

void UseHeldFolder(int Fd, const std::string& FolderPath)
{
    HeldFd = Fd;
    HeldPath = Fd >= 0 ? FolderPath : std::string();
}

void LeaveHeldFolder()
{
    HeldFd = -1;
    HeldPath.clear();
}

// Answers 1 with *At set when Path is the held folder or an entry directly in it.
static int ReachHeldFolder(const std::string& Path, PathAt* At)
{
    if (HeldFd < 0 || Path.compare(0, HeldPath.size(), HeldPath) != 0) return 0;
    if (Path.size() == HeldPath.size())
    {
        *At = {HeldFd, ".", 0};
        return 1;
    }
    size_t NameAt = HeldPath.size() + (HeldPath.back() == '/' ? 0 : 1);
    if (NameAt > HeldPath.size() && Path[HeldPath.size()] != '/') return 0;
    if (NameAt >= Path.size() || Path.find('/', NameAt) != std::string::npos) return 0;
    *At = {HeldFd, Path.substr(NameAt), 0};
    return 1;
}

int ReachPath(const std::string& Path, PathAt* At)
{
    At->Folder = AT_FDCWD;
    At->Name = Path;
    At->Owned = 0;
    if (ReachHeldFolder(Path, At)) return 1;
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
        size_t End = PieceEnd(Path, Start, Cut);
        if (End == std::string::npos)
        {
            if (Fd != AT_FDCWD) close(Fd);
            errno = ENAMETOOLONG;
            return 0;
        }
        int Next = openat(Fd, Path.substr(Start, End - Start).c_str(), FolderOnlyFlags);
        if (Fd != AT_FDCWD) CloseKeepingError(Fd);
        if (Next < 0) return 0;
        Fd = Next;
        Start = End;
    }
    At->Folder = Fd;
    At->Owned = Fd != AT_FDCWD;
    return 1;
}

void LeavePath(const PathAt& At)
{
    if (At.Owned) CloseKeepingError(At.Folder);
}

int OpenPath(const std::string& Path, int Flags, mode_t Mode)
{
    PathAt At;
    if (!ReachPath(Path, &At)) return -1;
    int Fd = openat(At.Folder, At.Name.c_str(), Flags, Mode);
    LeavePath(At);
    return Fd;
}

int StatPath(const std::string& Path, struct stat* Status, int Flags)
{
    PathAt At;
    if (!ReachPath(Path, &At)) return -1;
    int Done = fstatat(At.Folder, At.Name.c_str(), Status, Flags);
    LeavePath(At);
    return Done;
}

int MakeFolderPath(const std::string& Path, mode_t Mode)
{
    PathAt At;
    if (!ReachPath(Path, &At)) return -1;
    int Done = mkdirat(At.Folder, At.Name.c_str(), Mode);
    LeavePath(At);
    return Done;
}

int UnlinkPath(const std::string& Path)
{
    PathAt At;
    if (!ReachPath(Path, &At)) return -1;
    int Done = unlinkat(At.Folder, At.Name.c_str(), 0);
    LeavePath(At);
    return Done;
}

int RenamePath(const std::string& From, const std::string& To)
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

int LinkPath(int FromFd, const std::string& From, const std::string& To, int Flags)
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

// --- Links of other users ----------------------------------------------------

int MayFollowLink(uid_t LinkOwner, uid_t TargetOwner)
{
    return LinkOwner == geteuid() || LinkOwner == 0 || LinkOwner == TargetOwner;
}

// OpenByLinkRule once: answers the descriptor, -1 with errno set, or -2 when
// the entry was swapped between the look and the open, to be tried again.
static int OpenByLinkRuleOnce(int At, const char* Name, int Flags, int* WasLink, struct stat* Opened)
{
    struct stat Entry;
    int Itself = OpenEntryItself(At, Name);
    int Seen = Itself >= 0 ? fstat(Itself, &Entry) : errno == ENOSYS ? fstatat(At, Name, &Entry, AT_SYMLINK_NOFOLLOW) : -1;
    if (Seen != 0)
    {
        if (Itself >= 0) CloseKeepingError(Itself);
        return -1;
    }
    if (!S_ISLNK(Entry.st_mode))
    {
        // An open only to look at an entry that is no link is the look itself.
        if (Itself >= 0 && (Flags | O_NOFOLLOW) == (LookOnlyFlags | O_NOFOLLOW))
        {
            *Opened = Entry;
            return Itself;
        }
        if (Itself >= 0) close(Itself);
        int Fd = openat(At, Name, Flags | O_NOFOLLOW);
        if (Fd < 0) return errno == ELOOP ? -2 : -1;
        if (fstat(Fd, Opened) == 0 && SameFile(*Opened, Entry)) return Fd;
        close(Fd);
        return -2;
    }
    *WasLink = 1;
    std::vector<char> Text(PATH_MAX + 1);
    ssize_t Length = ReadLinkOf(Itself, At, Name, Text.data(), Text.size());
    if (Itself >= 0) CloseKeepingError(Itself);
    if (Length < 0) return errno == EINVAL ? -2 : -1;  // EINVAL: no link by now
    if ((size_t)Length >= Text.size())
    {
        errno = ENAMETOOLONG;
        return -1;
    }
    Text[(size_t)Length] = 0;
    // A relative link leads from the folder it is in.
    const char* Slash = std::strrchr(Name, '/');
    std::string Target = Text[0] == '/' || !Slash ? std::string(Text.data())
                                                 : std::string(Name, (size_t)(Slash - Name) + 1) + Text.data();
    int Fd = openat(At, Target.c_str(), Flags);
    if (Fd < 0) return -1;
    if (fstat(Fd, Opened) != 0)
    {
        CloseKeepingError(Fd);
        return -1;
    }
    if (MayFollowLink(Entry.st_uid, Opened->st_uid)) return Fd;
    close(Fd);
    errno = LinkOfOtherUser;
    return -1;
}

int OpenByLinkRule(int At, const char* Name, int Flags, int* WasLink, struct stat* Status)
{
    int Followed = 0;
    struct stat Opened;
    if (!WasLink) WasLink = &Followed;
    if (!Status) Status = &Opened;
    for (int Attempt = 0; Attempt < 8; Attempt++)
    {
        *WasLink = 0;
        int Fd = OpenByLinkRuleOnce(At, Name, Flags, WasLink, Status);
        if (Fd != -2) return Fd;
    }
    errno = EAGAIN;  // swapped again and again: the entry is busy
    return -1;
}

// A listing of the folder just opened as Fd, which it takes over.
static DIR* ListingFrom(int Fd)
{
    if (Fd < 0) return nullptr;
    DIR* Folder = fdopendir(Fd);
    if (!Folder) CloseKeepingError(Fd);
    return Folder;
}

DIR* OpenListing(const std::string& Path)
{
    return ListingFrom(OpenPath(Path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
}

DIR* OpenListingOf(int FolderFd) { return ListingFrom(openat(FolderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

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

std::string FolderPart(const std::string& Path)
{
    if (Path.find('/') == std::string::npos) return ".";
    return Path.substr(0, FolderPartLength(Path, Path.size(), '/'));
}

std::string LastComponent(const std::string& Path)
{
    size_t Cut = Path.rfind('/');
    return Cut == std::string::npos ? Path : Path.substr(Cut + 1);
}

int ResolveLastLinks(const std::string& Path, std::string* Resolved, struct stat* Status)
{
    *Resolved = Path;
    struct stat Own;
    if (!Status) Status = &Own;
    for (int Depth = 0; Depth < 40; Depth++)
    {
        if (StatPath(*Resolved, Status, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        if (!S_ISLNK(Status->st_mode)) return 0;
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

// --- Full paths --------------------------------------------------------------

// The components of Path between its separators, without empty ones and
// "."; ".." stays, for the caller to take as it must.
static std::vector<std::u16string> SplitComponents(const std::u16string& Path)
{
    std::vector<std::u16string> Components;
    for (size_t At = 0; At <= Path.size();)
    {
        size_t End = Path.find(u'/', At);
        if (End == std::u16string::npos) End = Path.size();
        std::u16string Component = Path.substr(At, End - At);
        if (!Component.empty() && Component != u".") Components.push_back(Component);
        At = End + 1;
    }
    return Components;
}

// Splits an absolute path into its components, dropping "." and empty ones
// and letting ".." take away the one before it.
static std::vector<std::u16string> NormalComponents(const std::u16string& Absolute)
{
    std::vector<std::u16string> Components;
    for (const std::u16string& Component : SplitComponents(Absolute))
    {
        if (Component != u"..")
            Components.push_back(Component);
        else if (!Components.empty())
            Components.pop_back();
    }
    return Components;
}

static std::u16string JoinComponents(const std::vector<std::u16string>& Components, size_t Count)
{
    std::u16string Path;
    for (size_t I = 0; I < Count; I++) Path += u"/" + Components[I];
    return Path.empty() ? u"/" : Path;
}

// Answers the current folder in *Folder.
static int CurrentFolder(std::u16string* Folder)
{
    std::vector<char> Current(PATH_MAX + 1);
    while (!getcwd(Current.data(), Current.size()))
    {
        if (errno != ERANGE) return 0;
        Current.resize(Current.size() * 2);
    }
    *Folder = Utf8ToPath(Current.data());
    return 1;
}

// Takes a ".." after the components Kept as the system takes it: after a
// link it leads to the parent of the link's target, so there the path so far
// is resolved first; after a folder it only takes that folder away.
static void TakeParent(std::vector<std::u16string>* Kept)
{
    std::string SoFar = PathToUtf8(JoinComponents(*Kept, Kept->size()));
    struct stat Status;
    char* Real = nullptr;
    if (!Kept->empty() && StatPath(SoFar, &Status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(Status.st_mode) &&
        (Real = realpath(SoFar.c_str(), nullptr)) != nullptr)
    {
        *Kept = NormalComponents(Utf8ToPath(Real));
        free(Real);
    }
    if (!Kept->empty()) Kept->pop_back();
}

int MakeFullPath(const std::u16string& Path, std::u16string* Full)
{
    if (Path.empty()) return 0;
    std::u16string Absolute = Path;
    if (Path[0] != u'/')
    {
        std::u16string Current;
        if (!CurrentFolder(&Current)) return 0;
        Absolute = Current + u"/" + Path;
    }
    // The components one by one, as the system takes them.
    std::vector<std::u16string> Kept;
    for (const std::u16string& Component : SplitComponents(Absolute))
    {
        if (Component != u"..")
            Kept.push_back(Component);
        else
            TakeParent(&Kept);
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
           stat("/", &Root) == 0 && SameFile(Status, Root);
}

uint32_t GetPathAttributes(const std::u16string& Path)
{
    struct stat Status;
    if (StatPath(PathToUtf8(Path), &Status, 0) != 0) return NO_PATH_ATTRIBUTES;
    if (S_ISDIR(Status.st_mode)) return FILE_ATTRIBUTE_DIRECTORY_BIT;
    return (Status.st_mode & 0222) == 0 ? FILE_ATTRIBUTE_READONLY_BIT : FILE_ATTRIBUTE_NORMAL_BIT;
}
