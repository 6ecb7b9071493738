// Folders on Windows: creating one, listing one (FindFirstFileW, "." and ".."
// included), what identifies one on its volume, whether one lies within
// another as the file system links them, and folders held while a walk is in
// them.
#include "platform/win32/Folders.h"

#include "platform/FaultPlan.h"
#include "platform/win32/Attributes.h"
#include "platform/win32/Io.h"
#include "platform/win32/Paths.h"

int CreateOneFolder(const std::u16string& Path, const std::u16string&)
{
    if (PlannedFailure(OpCreateFolder)) return 0;
    std::u16string Name = SystemPath(Path);
    if (CreateDirectoryW(Wide(Name), nullptr)) return 1;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return Remember();
    DWORD Attributes = GetFileAttributesW(Wide(Name));
    return Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

static void DescribeEntry(const WIN32_FIND_DATAW& Found, FolderEntry* Entry)
{
    Entry->Attributes = Found.dwFileAttributes;
    Entry->Name = reinterpret_cast<const char16_t*>(Found.cFileName);
}

HANDLE FindFirstEntry(const std::u16string& Pattern, FolderEntry* First)
{
    WIN32_FIND_DATAW Found;
    HANDLE Search = FindFirstFileW(Wide(Pattern), &Found);
    if (Search != INVALID_HANDLE_VALUE) DescribeEntry(Found, First);
    return Search;
}

int FindNextEntry(HANDLE Search, FolderEntry* Entry)
{
    WIN32_FIND_DATAW Found;
    if (!FindNextFileW(Search, &Found)) return 0;
    DescribeEntry(Found, Entry);
    return 1;
}

int StartFolderListing(const std::u16string& FolderPath, FolderListing* Listing, FolderEntry* First)
{
    Listing->Handle = nullptr;
    if (PlannedFailure(OpListFolder)) return 0;
    std::u16string Pattern = FolderPath;
    if (Pattern.empty() || Pattern.back() != u'\\') Pattern += u'\\';
    Pattern += u"*.*";
    HANDLE Search = FindFirstEntry(SystemPath(Pattern), First);
    if (Search == INVALID_HANDLE_VALUE) return Remember();
    Listing->Handle = Search;
    return 1;
}

int NextFolderEntry(FolderListing* Listing, FolderEntry* Entry)
{
    return FindNextEntry(static_cast<HANDLE>(Listing->Handle), Entry);
}

void EndFolderListing(FolderListing* Listing)
{
    if (Listing->Handle) FindClose(static_cast<HANDLE>(Listing->Handle));
    Listing->Handle = nullptr;
}

int GetFolderIdentity(const std::u16string& FolderPath, FileIdentity* Identity)
{
    // A junction or link is followed to the folder it leads to.
    HANDLE Handle = OpenToAsk(SystemPath(FolderPath));
    if (Handle == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION Information;
    int Known = GetFileInformationByHandle(Handle, &Information) != 0;
    CloseHandle(Handle);
    if (!Known) return 0;
    *Identity = IdentityOf(Information);
    return 1;
}

int IsFolderWithin(const std::u16string& FolderPath, const FileIdentity& Ancestor, FolderIdentities*)
{
    // The folder's final path, every link and junction resolved, and each of
    // its parents in turn.
    std::u16string Path = FinalPathOfName(FolderPath);
    while (!Path.empty())
    {
        FileIdentity Identity;
        if (GetFolderIdentity(Path, &Identity) && SameIdentity(Identity, Ancestor))
            return 1;
        size_t Cut = Path.rfind(u'\\');
        if (Cut == std::u16string::npos || Cut + 1 >= Path.size()) break;
        Path = Path.substr(0, Cut + 1 == RootLength(Path) ? Cut + 1 : Cut);
    }
    return 0;
}

// --- Held folders ------------------------------------------------------------
//
// A folder is held with a handle that shares reading and writing but not
// deleting: while it is open, the folder can be neither renamed nor removed,
// so no other program can put something else under its name. Its entries
// are reached by its path.

// Opens the folder at Path and fills *Folder. A junction or symbolic link is
// followed with FollowLink, else refused.
static int HoldFolder(const std::u16string& Path, int FollowLink, PlatformFolder* Folder)
{
    Folder->Handle = -1;
    if (FollowLink && IsReparsePointOfAnotherUser(SystemPath(Path))) return FailWith(ErrorLinkOfOtherUser);
    DWORD Flags = FILE_FLAG_BACKUP_SEMANTICS | (FollowLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE Handle = CreateFileW(Wide(SystemPath(Path)), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, Flags, nullptr);
    if (Handle == INVALID_HANDLE_VALUE) return Remember();
    BY_HANDLE_FILE_INFORMATION Information;
    if (!GetFileInformationByHandle(Handle, &Information) ||
        !(Information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (!FollowLink && (Information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)))
    {
        CloseHandle(Handle);
        SetLastError(ERROR_DIRECTORY);
        return Remember();
    }
    Folder->Handle = reinterpret_cast<intptr_t>(Handle);
    Folder->Identity = IdentityOf(Information);
    return 1;
}

int OpenFolder(const std::u16string& Path, PlatformFolder* Folder) { return HoldFolder(Path, 1, Folder); }

int OpenFolderIn(const PlatformFolder*, const std::u16string&, const std::u16string& Path, int FollowLink,
                 PlatformFolder* Folder)
{
    return HoldFolder(Path, FollowLink, Folder);
}

int ReopenParentFolder(const PlatformFolder*, std::u16string_view ParentPath, const FileIdentity& Expected,
                       PlatformFolder* Parent)
{
    if (!HoldFolder(std::u16string(ParentPath), 1, Parent)) return 0;
    if (SameIdentity(Parent->Identity, Expected)) return 1;
    CloseFolder(Parent);
    return 0;
}

void CloseFolder(PlatformFolder* Folder)
{
    if (Folder->Handle != -1) CloseHandle(reinterpret_cast<HANDLE>(Folder->Handle));
    Folder->Handle = -1;
}

int ListFolder(const PlatformFolder*, const std::u16string& Path, std::vector<FolderEntry>* Entries)
{
    FolderListing Listing;
    FolderEntry Entry;
    if (!StartFolderListing(Path, &Listing, &Entry)) return 0;
    do
    {
        if ((Entry.Attributes & FILE_ATTRIBUTE_DIRECTORY) && (Entry.Name == u"." || Entry.Name == u"..")) continue;
        Entry.IsLink = (Entry.Attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        Entries->push_back(std::move(Entry));
    } while (NextFolderEntry(&Listing, &Entry));
    EndFolderListing(&Listing);
    return 1;
}

int OpenFileExclusiveIn(const PlatformFolder*, const std::u16string&, const std::u16string& FilePath,
                        PlatformFile* File)
{
    return OpenFileExclusive(FilePath, File);
}

// The Windows program opens its sources for writing also when their results
// go into an output folder.
int OpenFileToRead(const PlatformFolder*, const std::u16string& FilePath, PlatformFile* File)
{
    return OpenFileExclusive(FilePath, File);
}

void RemoveStaleTemporaryFilesIn(const PlatformFolder*, const std::u16string& Path)
{
    RemoveStaleTemporaryFiles(Path);
}

int DuplicateFolder(const PlatformFolder* Folder, PlatformFolder* Copy)
{
    HANDLE Process = GetCurrentProcess(), Duplicate = nullptr;
    Copy->Identity = Folder->Identity;
    Copy->Handle = -1;
    if (!DuplicateHandle(Process, reinterpret_cast<HANDLE>(Folder->Handle), Process, &Duplicate, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return Remember();
    Copy->Handle = reinterpret_cast<intptr_t>(Duplicate);
    return 1;
}

int GetIdentityIn(const PlatformFolder*, const std::u16string& Path, FileIdentity* Identity)
{
    return GetFolderIdentity(Path, Identity);
}

int IsHeldFolderWithin(const PlatformFolder*, const std::u16string& Path, const FileIdentity& Ancestor,
                       FolderIdentities* Outside)
{
    return IsFolderWithin(Path, Ancestor, Outside);
}

int WriteNewFileIn(const PlatformFolder*, const std::u16string& OutputPath, const WritePiece* Pieces, int PieceCount,
                   const PlatformFile* Source, int KeepTimes)
{
    return WriteNewFile(OutputPath, Pieces, PieceCount, Source, KeepTimes);
}

int CopyWholeFileIn(const PlatformFolder*, const std::u16string& SourcePath, const std::u16string& OutputPath,
                    int KeepTimes)
{
    return CopyWholeFile(SourcePath, OutputPath, KeepTimes);
}

int BeginNewFileIn(const PlatformFolder* Folder, const std::u16string& OutputPath, const WritePiece* Pieces,
                   int PieceCount, const PlatformFile* Source, int KeepTimes, PendingReplace* Pending)
{
    *Pending = PendingReplace();
    return WriteNewFileIn(Folder, OutputPath, Pieces, PieceCount, Source, KeepTimes) ? ReplaceDone : ReplaceFailed;
}

int BeginCopyIn(const PlatformFolder* Folder, const std::u16string& SourcePath, const std::u16string& OutputPath,
                int KeepTimes, PendingReplace* Pending)
{
    *Pending = PendingReplace();
    return CopyWholeFileIn(Folder, SourcePath, OutputPath, KeepTimes) ? ReplaceDone : ReplaceFailed;
}

int CreateFolderIn(const PlatformFolder*, const std::u16string&, const std::u16string& Path, const PlatformFolder*)
{
    return CreateOneFolder(Path);  // a new folder takes the permissions its parent passes on
}

