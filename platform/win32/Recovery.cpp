// Completing or removing what a stopped run left on Windows: the copy of a
// result beside a file of more than one name, whose write the file's next
// open (FinishInterruptedWrite) or the sweep of its folder completes when the
// file is still the one the copy was made for; and the temporary files of
// the running user, which the sweep removes.
#include "platform/win32/Recovery.h"

#include <vector>

#include "platform/Platform.h"
#include "platform/ResultCopy.h"
#include "platform/TempName.h"
#include "platform/win32/Attributes.h"
#include "platform/win32/Folders.h"
#include "platform/win32/Io.h"
#include "platform/win32/NewFiles.h"
#include "platform/win32/Paths.h"
#include "platform/win32/ThroughCopy.h"

// ReadAt, as the reader of copies (CopyReadAt) takes it.
static int ReadCopyBytes(intptr_t File, uint8_t* Data, size_t Length, uint64_t At)
{
    return ReadAt(reinterpret_cast<HANDLE>(File), Data, Length, At, 0);
}

static int ReadCopyHeaderOf(HANDLE Copy, CopyHeader* Header)
{
    return ReadCopyHeader(ReadCopyBytes, reinterpret_cast<intptr_t>(Copy), Header);
}

// Opens the copy at CopyPath for reading and removal, shared with no one.
static HANDLE OpenCopy(const std::u16string& CopyPath) { return OpenUnshared(CopyPath, GENERIC_READ | DELETE); }

// Answers 1 when the copy Copy, whose header is Header, holds its whole
// result and names its target by one component, *Name.
static int IsWholeCopy(HANDLE Copy, const CopyHeader& Header, std::u16string* Name)
{
    LARGE_INTEGER Size;
    return NameOfBytes(Header.TargetName, Name) && GetFileSizeEx(Copy, &Size) &&
           (uint64_t)Size.QuadPart >= Header.Length + Header.ResultLength;
}

// Writes the result that the copy Copy holds from Header.Length on,
// ResultLength bytes, over the file Target, cuts the file there, gives it the
// times the header keeps and flushes it.
static int WriteThroughFromCopy(HANDLE Target, HANDLE Copy, const CopyHeader& Header)
{
    if (!CopyBytes(Copy, Header.Length, Target, 0, Header.ResultLength, 0)) return 0;
    if (!CutAt(Target, Header.ResultLength)) return Remember();
    if (Header.KeptAccessed != -1 && !SetTimes(Target, Header.KeptAccessed, Header.KeptModified)) return 0;
    return FlushFileBuffers(Target) != 0 || Remember();
}

// Completes the write that the copy Copy of Header was made for through
// Target, which the caller holds without sharing, when the target is still
// the file the copy was made for: the same volume and index, and its
// contents as that write leaves them at some moment. Answers a CopyFate.
static int FinishFromCopy(HANDLE Copy, const CopyHeader& Header, HANDLE Target)
{
    BY_HANDLE_FILE_INFORMATION Information;
    if (!GetFileInformationByHandle(Target, &Information) || !IsCopyFor(Header, IdentityOf(Information)))
        return CopyStale;
    int Match = MatchWithCopy(ReadCopyBytes, reinterpret_cast<intptr_t>(Copy), Header,
                              reinterpret_cast<intptr_t>(Target), FileSizeOf(Information));
    if (Match == CopyComplete) return CopyUsed;
    if (Match != CopyPartial) return CopyStale;
    return WriteThroughFromCopy(Target, Copy, Header) ? CopyUsed : CopyKept;
}

// Completes from the copy at CopyPath, one of the names bound to the open
// file Target of Information, the write that it was made for, or removes it
// when it is stale. A copy whose header names another file is that file's
// (the names bound to the two files met), and stays. Answers 0 when a copy
// of this file is there that cannot be used now: another program holds it,
// or the write from it failed; 1 when not.
static int SettleCopyAt(HANDLE Target, const BY_HANDLE_FILE_INFORMATION& Information, const std::u16string& CopyPath)
{
    HANDLE Copy = OpenCopy(CopyPath);
    if (Copy == INVALID_HANDLE_VALUE) return GetLastError() != ERROR_SHARING_VIOLATION;
    CopyHeader Header;
    std::u16string Name;
    int Fate = CopyStale;
    if (ReadCopyHeaderOf(Copy, &Header))
    {
        if (!IsCopyFor(Header, IdentityOf(Information)))
            Fate = CopyOfAnother;
        else if (IsWholeCopy(Copy, Header, &Name))
            Fate = FinishFromCopy(Copy, Header, Target);
    }
    CloseHandle(Copy);
    if (Fate == CopyKept) return 0;
    if (Fate != CopyOfAnother) DeleteFileW(Wide(CopyPath));
    return 1;
}

// The folder of Name, up to and with its last separator, in the plain form.
static std::u16string FolderOfName(const std::u16string& Name)
{
    size_t Cut = Name.rfind(u'\\');
    return Cut == std::u16string::npos ? std::u16string() : PlainPath(Name.substr(0, Cut + 1));
}

// Answers 1 when one of the names before Names[At] lies in its folder, the
// folders compared as the file system compares names.
static int IsFolderMetBefore(const std::vector<std::u16string>& Names, size_t At)
{
    std::u16string Folder = FolderOfName(Names[At]);
    for (size_t I = 0; I < At; I++)
    {
        std::u16string Earlier = FolderOfName(Names[I]);
        if (Earlier.size() == Folder.size() && SamePathUnits(Earlier.data(), Folder.data(), Folder.size())) return 1;
    }
    return 0;
}

// A stopped write through the file left its copy beside the name it was
// written through, under the first of the names bound to the file that was
// free then; the file may be opened by another name now, in another folder.
// Every bound name beside every name of the file is looked at, the name the
// file was opened by first. Where the system lists no names of a file (Wine;
// some network file systems), only the name it was opened by is known: a
// copy beside another name is then found only by the sweep of its folder,
// which may come after the file was read through this one.
int FinishInterruptedWrite(HANDLE Handle, const std::u16string& Path, BY_HANDLE_FILE_INFORMATION* Information)
{
    std::vector<std::u16string> Names = NamesOf(Handle);
    Names.insert(Names.begin(), SystemPath(Path));
    for (size_t I = 0; I < Names.size(); I++)
    {
        if (IsFolderMetBefore(Names, I)) continue;
        for (int Attempt = 0; Attempt < BoundAttempts; Attempt++)
            if (!SettleCopyAt(Handle, *Information, BoundTemporaryPath(Names[I], *Information, TemporaryCopy, Attempt)))
                return OpenRefusedInUse;
    }
    return GetFileInformationByHandle(Handle, Information) ? OpenRefusedNone : OpenRefusedMissing;
}

// The copy Copy of Header, found in Folder (its path up to and with the
// separator) after its run, completes the write through its target that it
// was made for, when its target is there to be written. Answers a CopyFate:
// a copy that was not complete yet goes, as no write through the file began
// before the copy was.
static int FateOfStaleCopy(HANDLE Copy, const CopyHeader& Header, const std::u16string& Folder)
{
    std::u16string Name;
    if (!IsWholeCopy(Copy, Header, &Name)) return CopyStale;
    HANDLE Target = OpenUnshared(Folder + Name, GENERIC_READ | GENERIC_WRITE);
    if (Target == INVALID_HANDLE_VALUE)
    {
        // A target that is held or read-only now stays as it is, and so does its copy.
        return GetLastError() != ERROR_FILE_NOT_FOUND ? CopyKept : CopyStale;
    }
    int Fate = FinishFromCopy(Copy, Header, Target);
    CloseHandle(Target);
    return Fate;
}

// Answers 1 when the open file File, of a temporary name with Number, is a
// new file this program made for the running user: its name bound to its
// own volume and index, owned by the user, and not read-only (the only copy of
// a file that a double failure left is read-only, and stays).
static int IsOwnTemporaryFile(HANDLE File, uint32_t Number)
{
    BY_HANDLE_FILE_INFORMATION Information;
    if (!GetFileInformationByHandle(File, &Information) || (Information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ||
        !IsBoundNumber(Number, Information.dwVolumeSerialNumber, FileIndexOf(Information), TemporaryNewFile))
        return 0;
    return IsOwnedByRunningUser(File);
}

void RemoveStaleTemporaryFile(const std::u16string& Path)
{
    // A run that still writes the file holds it without sharing: the open
    // then fails, and the file stays, as it should.
    std::u16string Stale = SystemPath(Path);
    size_t Cut = Stale.rfind(u'\\');
    uint32_t Number;
    if (Cut == std::u16string::npos || !ReadTemporaryNumber(Stale.substr(Cut + 1), &Number)) return;
    HANDLE File = OpenCopy(Stale);
    if (File == INVALID_HANDLE_VALUE) return;
    CopyHeader Header;
    int Fate = CopyKept;  // a file that merely has such a name stays
    if (ReadCopyHeaderOf(File, &Header) && IsBoundNumber(Number, Header.Device, Header.Inode, TemporaryCopy))
        Fate = FateOfStaleCopy(File, Header, Stale.substr(0, Cut + 1));
    else if (IsOwnTemporaryFile(File, Number))
        Fate = CopyStale;
    CloseHandle(File);
    if (Fate != CopyKept) DeleteFileW(Wide(Stale));
}

void RemoveStaleTemporaryFiles(const std::u16string& Folder)
{
    FolderEntry Entry;
    HANDLE Search = FindFirstEntry(SystemPath(Folder + u"\\*.*"), &Entry);
    if (Search == INVALID_HANDLE_VALUE) return;
    std::vector<std::u16string> Stale;
    do
    {
        if (!(Entry.Attributes & FILE_ATTRIBUTE_DIRECTORY) && IsTemporaryName(Entry.Name))
            Stale.push_back(Folder + u"\\" + Entry.Name);
    } while (FindNextEntry(Search, &Entry));
    FindClose(Search);
    for (const std::u16string& Path : Stale) RemoveStaleTemporaryFile(Path);
}
