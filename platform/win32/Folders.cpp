// Folders on Windows: creating one, listing one (FindFirstFileW, "." and ".."
// included), what identifies one on its volume, and whether one lies within
// another as the file system links them.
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
    Listing->FolderPath = FolderPath;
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

int GetFolderIdentity(const std::u16string& FolderPath, FolderIdentity* Identity)
{
    // A junction or link is followed to the folder it leads to.
    HANDLE Handle = OpenToAsk(SystemPath(FolderPath));
    if (Handle == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION Information;
    int Known = GetFileInformationByHandle(Handle, &Information) != 0;
    CloseHandle(Handle);
    if (!Known) return 0;
    Identity->Volume = Information.dwVolumeSerialNumber;
    Identity->Index = FileIndexOf(Information);
    return 1;
}

int IsFolderWithin(const std::u16string& FolderPath, const FolderIdentity& Ancestor, FolderIdentities*)
{
    // The folder's final path, every link and junction resolved, and each of
    // its parents in turn.
    std::u16string Path = FinalPathOfName(FolderPath);
    while (!Path.empty())
    {
        FolderIdentity Identity;
        if (GetFolderIdentity(Path, &Identity) && Identity.Volume == Ancestor.Volume && Identity.Index == Ancestor.Index)
            return 1;
        size_t Cut = Path.rfind(u'\\');
        if (Cut == std::u16string::npos || Cut + 1 >= Path.size()) break;
        Path = Path.substr(0, Cut + 1 == RootLength(Path) ? Cut + 1 : Cut);
    }
    return 0;
}
