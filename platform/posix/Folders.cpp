// Folders: creating one with the mode of the folder it mirrors, listing one,
// its identity, whether one lies within another as the file system links
// them (".." climbed, bind mounts seen through), and folders held by a walk,
// whose entries are reached relative to their descriptors.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/FaultPlan.h"
#include "platform/Platform.h"
#include "platform/posix/Attributes.h"
#include "platform/posix/Calls.h"
#include "platform/posix/Io.h"
#include "platform/posix/Paths.h"

// --- Listings ----------------------------------------------------------------

// Fills Entry from a directory entry; a link, or a file system that does not
// tell the kind, is asked for what it names.
static void DescribeEntry(DIR* Folder, const dirent* Found, FolderEntry* Entry)
{
    Entry->Name = Utf8ToPath(Found->d_name);
    int IsFolder = 0;
    Entry->IsLink = Found->d_type == DT_LNK;
    if (Found->d_type == DT_DIR)
    {
        IsFolder = 1;
    }
    else if (Found->d_type == DT_LNK || Found->d_type == DT_UNKNOWN)
    {
        struct stat Status;
        IsFolder = fstatat(dirfd(Folder), Found->d_name, &Status, 0) == 0 && S_ISDIR(Status.st_mode);
        if (Found->d_type == DT_UNKNOWN)
            Entry->IsLink = fstatat(dirfd(Folder), Found->d_name, &Status, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISLNK(Status.st_mode);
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

// --- Identity ----------------------------------------------------------------

static int SameFolder(const FileIdentity& Folder, const struct stat& Status)
{
    return SameIdentity(Folder, IdentityOf(Status));
}

int GetFolderIdentity(const std::u16string& FolderPath, FileIdentity* Identity)
{
    struct stat Status;
    if (StatPath(PathToUtf8(FolderPath), &Status, 0) != 0) return 0;
    *Identity = IdentityOf(Status);
    return 1;
}

// --- Bind mounts -------------------------------------------------------------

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

// Reads the line Text[LineStart, LineEnd) into *Mount: id, parent id,
// major:minor, root, mount point, then options. Answers 0 for a line
// of fewer fields.
static int ReadMountLine(const std::string& Text, size_t LineStart, size_t LineEnd, MountShown* Mount)
{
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
    if (Count < 5) return 0;
    *Mount = {std::strtoull(Fields[0], nullptr, 10), std::string(Fields[2], Lengths[2]),
              MountField(Fields[3], Lengths[3]), MountField(Fields[4], Lengths[4])};
    return 1;
}

static std::vector<MountShown> ReadMounts()
{
    std::vector<MountShown> Mounts;
    std::string Text;
    int Fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (Fd < 0) return Mounts;
    ReadToEnd(Fd, &Text);
    close(Fd);
    for (size_t LineStart = 0; LineStart < Text.size();)
    {
        size_t LineEnd = Text.find('\n', LineStart);
        if (LineEnd == std::string::npos) LineEnd = Text.size();
        MountShown Mount;
        if (ReadMountLine(Text, LineStart, LineEnd, &Mount)) Mounts.push_back(Mount);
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
// when it did; 0 leaves *Fd as it was. Systems without bind mounts answer 0.
static int ReopenAboveMountRoot(int* Fd, const struct stat& Status)
{
    uint64_t MountId;
    if (!MountRootOf(*Fd, &MountId)) return 0;
    std::vector<MountShown> Mounts = ReadMounts();
    const MountShown* Here = nullptr;
    for (const MountShown& Mount : Mounts)
        if (Mount.Id == MountId) Here = &Mount;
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
        if (Again >= 0 && fstat(Again, &AgainStatus) == 0 && SameFile(AgainStatus, Status))
        {
            close(*Fd);
            *Fd = Again;
            return 1;
        }
        if (Again >= 0) close(Again);
    }
    return 0;
}

// --- Within ------------------------------------------------------------------

// Moves *Fd, the folder of *Status, to its parent. Answers 0 when the
// parent cannot be opened, 2 at the root, whose ".." is itself, else 1.
static int ClimbToParent(int* Fd, struct stat* Status)
{
    ReopenAboveMountRoot(Fd, *Status);
    int Parent = openat(*Fd, "..", FolderOnlyFlags);
    struct stat ParentStatus;
    if (Parent < 0 || fstat(Parent, &ParentStatus) != 0)
    {
        if (Parent >= 0) close(Parent);
        return 0;
    }
    close(*Fd);
    *Fd = Parent;
    if (SameFile(ParentStatus, *Status)) return 2;
    *Status = ParentStatus;
    return 1;
}

// IsFolderWithin from the folder Fd on, which it closes.
static int IsWithinFrom(int Fd, const FileIdentity& Ancestor, FolderIdentities* Outside)
{
    struct stat Status;
    if (Fd < 0 || fstat(Fd, &Status) != 0)
    {
        if (Fd >= 0) close(Fd);
        return 0;
    }
    std::vector<FileIdentity> Passed;
    int Within = 0, Known = 0;
    // Up through ".." to the root.
    for (int Depth = 0; Depth < 4096; Depth++)
    {
        if (SameFolder(Ancestor, Status))
        {
            Within = 1;
            break;
        }
        if ((Known = Outside && Outside->count(IdentityOf(Status))) != 0) break;
        Passed.push_back(IdentityOf(Status));
        int Climbed = ClimbToParent(&Fd, &Status);
        if (Climbed == 0) break;
        if (Climbed == 2)
        {
            Known = 1;  // the root, reached without meeting Ancestor
            break;
        }
    }
    close(Fd);
    if (!Within && Known && Outside) Outside->insert(Passed.begin(), Passed.end());
    return Within;
}

int IsFolderWithin(const std::u16string& FolderPath, const FileIdentity& Ancestor, FolderIdentities* Outside)
{
    return IsWithinFrom(OpenPath(PathToUtf8(FolderPath), FolderOnlyFlags), Ancestor, Outside);
}

int IsHeldFolderWithin(const PlatformFolder* Folder, const std::u16string&, const FileIdentity& Ancestor,
                       FolderIdentities* Outside)
{
    return IsWithinFrom(fcntl((int)Folder->Handle, F_DUPFD_CLOEXEC, 0), Ancestor, Outside);
}

// --- Open from above ---------------------------------------------------------

// The bits of 0077 that Above, the folder right above a folder of the group
// Group, lets through to it, Open being those that the folders above Above
// leave open to reach Above (see PlatformFolder::OpenAbove): a folder reached
// only through one that others cannot search is shut to them, whatever its
// own bits say. Others pass where Above lets its group and others search
// it; the group where Above is of that group and lets it search, or else
// where others pass it and all above it.
static mode_t OpenThrough(const struct stat& Above, mode_t Open, gid_t Group)
{
    int Everyone = (Above.st_mode & 0011) == 0011;
    mode_t Others = Everyone ? Open & 0007 : 0;
    mode_t Members = Above.st_gid == Group ? ((Above.st_mode & S_IXGRP) ? Open & 0070 : 0)
                                           : (Everyone && (Open & 0007) ? 0070 : 0);
    return Others | Members;
}

// The bits of 0077 that the folders above the folder Fd, of Status, leave
// open to reach it, found by climbing to the root. A tree deeper than can be
// climbed, or a parent that cannot be looked at, leaves none.
static mode_t OpenFromAbove(int Fd, const struct stat& Status)
{
    int Climbing = fcntl(Fd, F_DUPFD_CLOEXEC, 0);
    if (Climbing < 0) return 0;
    std::vector<struct stat> Above;  // the parent first, the root last
    struct stat Here = Status;
    int Climbed = 1;
    while (Climbed == 1 && Above.size() < 4096)
    {
        Climbed = ClimbToParent(&Climbing, &Here);
        if (Climbed == 1) Above.push_back(Here);
    }
    close(Climbing);
    if (Climbed != 2) return 0;
    mode_t Open = 0077;  // nothing is above the root
    for (size_t At = Above.size(); At-- > 0;)
        Open = OpenThrough(Above[At], Open, At == 0 ? Status.st_gid : Above[At - 1].st_gid);
    return Open;
}

// --- Held folders ------------------------------------------------------------

// Holds the folder Name of the folder At (AT_FDCWD: Name is a path); a link
// in the last component is followed with FollowLink, by the link rule (see
// OpenByLinkRule), else refused. Its OpenAbove comes from Parent, the held
// folder At, when that knows its own and Name is no link: a folder reached
// through a link has other folders above it.
static int HoldFolder(int At, const std::string& Name, int FollowLink, PlatformFolder* Folder,
                      const PlatformFolder* Parent = nullptr)
{
    Folder->Handle = -1;
    Folder->OpenAbove = -1;
    int WasLink = 0;
    int Fd = FollowLink ? OpenByLinkRule(At, Name.c_str(), FolderOnlyFlags, &WasLink)
                        : openat(At, Name.c_str(), FolderOnlyFlags | O_NOFOLLOW);
    if (Fd < 0) return Remember();
    struct stat Status, ParentStatus;
    if (fstat(Fd, &Status) != 0)
    {
        Remember();
        close(Fd);
        return 0;
    }
    Folder->Handle = Fd;
    Folder->Identity = IdentityOf(Status);
    if (Parent && Parent->OpenAbove >= 0 && !WasLink && fstat((int)Parent->Handle, &ParentStatus) == 0)
        Folder->OpenAbove = (int32_t)OpenThrough(ParentStatus, (mode_t)Parent->OpenAbove, Status.st_gid);
    return 1;
}

int OpenFolder(const std::u16string& Path, PlatformFolder* Folder)
{
    PathAt At;
    Folder->Handle = -1;
    if (!ReachPath(PathToUtf8(Path), &At)) return Remember();
    int Held = HoldFolder(At.Folder, At.Name, 1, Folder);
    LeavePath(At);
    struct stat Status;
    if (Held && fstat((int)Folder->Handle, &Status) == 0)
        Folder->OpenAbove = (int32_t)OpenFromAbove((int)Folder->Handle, Status);
    return Held;
}

int OpenFolderIn(const PlatformFolder* Parent, const std::u16string& Name, const std::u16string&, int FollowLink,
                 PlatformFolder* Folder)
{
    return HoldFolder((int)Parent->Handle, PathToUtf8(Name), FollowLink, Folder, Parent);
}

int ReopenParentFolder(const PlatformFolder* Child, std::u16string_view, const FileIdentity& Expected,
                       PlatformFolder* Parent)
{
    if (!HoldFolder((int)Child->Handle, "..", 0, Parent)) return 0;
    if (SameIdentity(Parent->Identity, Expected)) return 1;
    CloseFolder(Parent);
    return 0;
}

void CloseFolder(PlatformFolder* Folder)
{
    if (Folder->Handle != -1) close((int)Folder->Handle);
    Folder->Handle = -1;
}

int ListFolder(const PlatformFolder* Folder, const std::u16string&, std::vector<FolderEntry>* Entries)
{
    if (PlannedFailure(OpListFolder)) return 0;
    DIR* Listing = OpenListingOf((int)Folder->Handle);
    if (!Listing) return Remember();
    while (const dirent* Found = readdir(Listing))
    {
        if (std::strcmp(Found->d_name, ".") == 0 || std::strcmp(Found->d_name, "..") == 0) continue;
        FolderEntry Entry;
        DescribeEntry(Listing, Found, &Entry);
        Entries->push_back(std::move(Entry));
    }
    closedir(Listing);
    return 1;
}

int DuplicateFolder(const PlatformFolder* Folder, PlatformFolder* Copy)
{
    Copy->Identity = Folder->Identity;
    Copy->OpenAbove = Folder->OpenAbove;
    Copy->Handle = fcntl((int)Folder->Handle, F_DUPFD_CLOEXEC, 0);
    return Copy->Handle >= 0 || Remember();
}

int GetIdentityIn(const PlatformFolder* Folder, const std::u16string& Path, FileIdentity* Identity)
{
    struct stat Status;
    if (fstatat((int)Folder->Handle, LastComponent(PathToUtf8(Path)).c_str(), &Status, 0) != 0) return 0;
    *Identity = IdentityOf(Status);
    return 1;
}

// --- Folders made after a model ----------------------------------------------

// The permission bits a new folder gets after the model folder ModelFd, of
// Model (-1: none; see CreateOneFolder), that the folders above leave Open
// to reach (-1: not known): the model's, no wider than its ancestors let
// others reach it, with the owner's write and search bits; mkdir masks them
// by the umask.
static mode_t ModeAfter(int ModelFd, const struct stat& Model, int32_t Open)
{
    if (ModelFd < 0 || !S_ISDIR(Model.st_mode)) return 0777;
    mode_t Mode = (Model.st_mode & 0777) | S_IWUSR | S_IXUSR;
    return Mode & (0700 | (Open >= 0 ? (mode_t)Open : OpenFromAbove(ModelFd, Model)));
}

// Gives the folder Name of At, just made with the bits Mode after the model
// folder ModelFd, the model's extended attributes, its access and default
// ACLs among them, as an output file gets its source's (see
// GiveOutputAttributes). Answers 0 when it cannot be made no wider.
static int GiveFolderAttributes(int At, const char* Name, int ModelFd, mode_t Mode)
{
    int Made = openat(At, Name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int Model = openat(ModelFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string Packed;
    int Given = Made >= 0 && (Model >= 0 && PackAttributes(Model, &Packed) ? GiveOutputAttributes(Made, Packed, Mode)
                                                                            : fchmod(Made, Mode & 0700) == 0 || Remember());
    if (Made < 0) Remember();
    if (Model >= 0) close(Model);
    if (Made >= 0) close(Made);
    return Given;
}

// Makes the folder Name of At (AT_FDCWD: Name is a path) after the model
// folder ModelFd, -1 for none, that the folders above leave Open to reach
// (-1: not known). Answers 1 also when a folder of that name is there
// already.
static int MakeFolderAfter(int At, const std::string& Name, int ModelFd, int32_t Open)
{
    struct stat Model;
    if (ModelFd >= 0 && fstat(ModelFd, &Model) != 0) ModelFd = -1;
    mode_t Mode = ModeAfter(ModelFd, Model, Open);
    if (mkdirat(At, Name.c_str(), Mode) == 0)
    {
        if (ModelFd < 0 || !S_ISDIR(Model.st_mode) || GiveFolderAttributes(At, Name.c_str(), ModelFd, Mode)) return 1;
        int Error = SavedError;
        unlinkat(At, Name.c_str(), AT_REMOVEDIR);
        SavedError = Error;
        return 0;
    }
    if (errno != EEXIST) return Remember();
    struct stat Status;
    if (fstatat(At, Name.c_str(), &Status, 0) == 0 && S_ISDIR(Status.st_mode)) return 1;
    errno = ENOTDIR;  // something other than a folder has the name
    return Remember();
}

int CreateOneFolder(const std::u16string& Path, const std::u16string& ModelFolder)
{
    if (PlannedFailure(OpCreateFolder)) return 0;
    int ModelFd = ModelFolder.empty() ? -1 : OpenPath(PathToUtf8(ModelFolder), FolderOnlyFlags);
    PathAt At;
    int Made = 0;
    if (!ReachPath(PathToUtf8(Path), &At))
    {
        Remember();
    }
    else
    {
        Made = MakeFolderAfter(At.Folder, At.Name, ModelFd, -1);
        LeavePath(At);
    }
    if (ModelFd >= 0) close(ModelFd);
    return Made;
}

int CreateFolderIn(const PlatformFolder* Parent, const std::u16string& Component, const std::u16string&,
                   const PlatformFolder* Model)
{
    if (PlannedFailure(OpCreateFolder)) return 0;
    return MakeFolderAfter((int)Parent->Handle, PathToUtf8(Component), Model ? (int)Model->Handle : -1,
                           Model ? Model->OpenAbove : -1);
}
