// The platform layer on Windows: the wide (UTF-16) file, heap and national-
// language functions of Win32. char16_t and wchar_t are both UTF-16 units
// here, so paths pass through unchanged. A path too long for the plain
// functions goes to them in its extended-length form ("\\?\"), made in one
// place: SystemPath.
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>

#include <cstring>
#include <vector>

#include "platform/FaultPlan.h"
#include "platform/Platform.h"
#include "platform/ResultCopy.h"
#include "platform/TempName.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "wchar_t holds UTF-16 units on Windows");

// A quota reached on the disk; older MinGW headers lack the name.
#ifndef ERROR_DISK_QUOTA_EXCEEDED
#define ERROR_DISK_QUOTA_EXCEEDED 1295L
#endif

const char16_t PathSeparator = u'\\';

// A folder path longer than this cannot be created by CreateDirectoryW in the
// plain form (MAX_PATH less room for an 8.3 name); every path from this
// length on takes the extended-length form, so one threshold serves all calls.
static const size_t PlainPathLimit = 248;

static const wchar_t* Wide(const std::u16string& Text) { return reinterpret_cast<const wchar_t*>(Text.c_str()); }

static std::u16string FromWide(const wchar_t* Text, size_t Length)
{
    return std::u16string(reinterpret_cast<const char16_t*>(Text), Length);
}

static int StartsWith(const std::u16string& Text, const char16_t* Prefix)
{
    return Text.compare(0, std::char_traits<char16_t>::length(Prefix), Prefix) == 0;
}

// Answers the absolute form of Path from GetFullPathNameW (any length), or the
// empty string when it has none.
static std::u16string FullPathName(const std::u16string& Path)
{
    DWORD Needed = GetFullPathNameW(Wide(Path), 0, nullptr, nullptr);
    if (Needed == 0) return std::u16string();
    std::vector<wchar_t> Buffer(Needed + 1);
    DWORD Length = GetFullPathNameW(Wide(Path), (DWORD)Buffer.size(), Buffer.data(), nullptr);
    if (Length == 0 || Length >= Buffer.size()) return std::u16string();
    return FromWide(Buffer.data(), Length);
}

// Answers Path as the wide file functions are to see it: unchanged while it
// is shorter than PlainPathLimit, else in the extended-length form
// "\\?\C:\..." or "\\?\UNC\server\share\...", in which no component is
// interpreted and no length limit of MAX_PATH applies.
static std::u16string SystemPath(const std::u16string& Path)
{
    if (Path.size() < PlainPathLimit || StartsWith(Path, u"\\\\?\\") || StartsWith(Path, u"\\\\.\\")) return Path;
    std::u16string Full = Path;
    for (char16_t& C : Full)
        if (C == u'/') C = u'\\';
    int Absolute = (Full.size() >= 3 && Full[1] == u':' && Full[2] == u'\\') || StartsWith(Full, u"\\\\");
    if (!Absolute)
    {
        Full = FullPathName(Path);
        if (Full.empty()) return Path;
    }
    if (StartsWith(Full, u"\\\\")) return u"\\\\?\\UNC\\" + Full.substr(2);
    return u"\\\\?\\" + Full;
}

// Answers Path without an extended-length prefix that GetFinalPathNameByHandleW
// put there: "\\?\C:\x" becomes "C:\x", "\\?\UNC\server\x" becomes "\\server\x".
static std::u16string PlainPath(const std::u16string& Path)
{
    if (StartsWith(Path, u"\\\\?\\UNC\\")) return u"\\\\" + Path.substr(8);
    if (StartsWith(Path, u"\\\\?\\") && Path.size() >= 6 && Path[5] == u':') return Path.substr(4);
    return Path;
}

// --- Failures ----------------------------------------------------------------

// The error of the last failing call of this thread, kept before cleaning up
// after it can change the system's last error.
static thread_local DWORD SavedError;

// Keeps the system's last error as the thread's last failure; answers 0.
static int Remember()
{
    SavedError = GetLastError();
    return 0;
}

// FaultPlanHit, with the planned failure kept as a device error.
static int PlannedFailure(int Op)
{
    if (!FaultPlanHit(Op)) return 0;
    SavedError = ERROR_IO_DEVICE;
    return 1;
}

int LastFailureKind()
{
    switch (SavedError)
    {
    case 0:
        return FailureNone;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_QUOTA_EXCEEDED:
        return FailureNoSpace;
    case ERROR_WRITE_PROTECT:
        return FailureReadOnlyVolume;
    case ERROR_ACCESS_DENIED:
        return FailureAccessDenied;
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NOT_ENOUGH_QUOTA:
        return FailureNoResources;
    default:
        return FailureOther;
    }
}

std::u16string LastFailureText()
{
    if (SavedError == 0) return std::u16string();
    wchar_t* Text = nullptr;
    DWORD Length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, SavedError, 0, reinterpret_cast<wchar_t*>(&Text), 0, nullptr);
    std::u16string Result = Text ? FromWide(Text, Length) : std::u16string();
    if (Text) LocalFree(Text);
    while (!Result.empty() && (Result.back() == u'\n' || Result.back() == u'\r')) Result.pop_back();
    return Result;
}

// --- Files -------------------------------------------------------------------

static int64_t TimeValue(const FILETIME& Time) { return (int64_t)((uint64_t)Time.dwHighDateTime << 32 | Time.dwLowDateTime); }

static FILETIME FileTimeOf(int64_t Value)
{
    FILETIME Time;
    Time.dwLowDateTime = (DWORD)(uint64_t)Value;
    Time.dwHighDateTime = (DWORD)((uint64_t)Value >> 32);
    return Time;
}

// Gives the open file Handle the modification and access times of Source.
static int KeepTimesOf(HANDLE Handle, const PlatformFile* Source)
{
    FILETIME Accessed = FileTimeOf(Source->Accessed), Modified = FileTimeOf(Source->Modified);
    return SetFileTime(Handle, nullptr, &Accessed, &Modified) != 0 || Remember();
}

static HANDLE HandleOf(const PlatformFile* File) { return reinterpret_cast<HANDLE>(File->Handle); }

static int FinishInterruptedWrite(HANDLE Handle, const std::u16string& Path, BY_HANDLE_FILE_INFORMATION* Information);

int OpenFileExclusive(const std::u16string& Path, PlatformFile* File)
{
    File->Handle = -1;
    File->Refusal = OpenRefusedMissing;
    if (PlannedFailure(OpOpen)) return 0;
    // Share mode 0: no other program reads or writes the file while it is
    // rewritten. A read-only file refuses GENERIC_WRITE by itself.
    HANDLE Handle = CreateFileW(Wide(SystemPath(Path)), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    File->Refusal = OpenRefusedMissing;
    if (Handle == INVALID_HANDLE_VALUE)
    {
        Remember();
        DWORD Error = GetLastError();
        if (Error == ERROR_SHARING_VIOLATION || Error == ERROR_LOCK_VIOLATION) File->Refusal = OpenRefusedInUse;
        if (Error == ERROR_ACCESS_DENIED || Error == ERROR_WRITE_PROTECT) File->Refusal = OpenRefusedReadOnly;
        if (LastFailureKind() == FailureNoResources) File->Refusal = OpenRefusedNoResources;
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION Information;
    // Only a file on a disk: not a device or pipe that happens to be named *.mp3.
    // The read-only test is repeated for file systems that let an
    // administrator write such a file.
    int Refusal = OpenRefusedNone;
    if (GetFileType(Handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(Handle, &Information) ||
        (Information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        Refusal = OpenRefusedNotAFile;
    else if ((Information.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
        Refusal = OpenRefusedReadOnly;
    else if (Information.nNumberOfLinks > 1)  // a file that a stopped run may have left half written
        Refusal = FinishInterruptedWrite(Handle, Path, &Information);
    if (Refusal != OpenRefusedNone)
    {
        CloseHandle(Handle);
        File->Refusal = Refusal;
        return 0;
    }
    File->Handle = reinterpret_cast<intptr_t>(Handle);
    File->Size = ((uint64_t)Information.nFileSizeHigh << 32) | Information.nFileSizeLow;
    File->Modified = TimeValue(Information.ftLastWriteTime);
    File->Changed = 0;
    File->Accessed = TimeValue(Information.ftLastAccessTime);
    File->Mode = 0;
    return 1;
}

int GetOpenFileSize(PlatformFile* File, uint64_t* Size)
{
    if (PlannedFailure(OpSize)) return 0;
    LARGE_INTEGER Length;
    if (!GetFileSizeEx(HandleOf(File), &Length) || Length.QuadPart < 0) return 0;
    *Size = (uint64_t)Length.QuadPart;
    return 1;
}

// Moves the file position of Handle to Offset.
static int MoveTo(HANDLE Handle, uint64_t Offset)
{
    LARGE_INTEGER Distance;
    Distance.QuadPart = (LONGLONG)Offset;
    return SetFilePointerEx(Handle, Distance, nullptr, FILE_BEGIN) != 0;
}

int ReadWholeFile(PlatformFile* File, uint8_t* Buffer, uint32_t Size)
{
    if (!MoveTo(HandleOf(File), 0)) return 0;
    uint32_t Done = 0;
    while (Done < Size)
    {
        if (PlannedFailure(OpRead)) return 0;
        DWORD Got = 0;
        if (!ReadFile(HandleOf(File), Buffer + Done, Size - Done, &Got, nullptr)) return 0;
        if (Got == 0) return 0;  // the file ended early: a short read is a failure
        Done += Got;
    }
    return 1;
}

void CloseFile(PlatformFile* File)
{
    if (File->Handle == -1) return;
    CloseHandle(HandleOf(File));
    File->Handle = -1;
}

// Writes every piece in turn at the file position of Handle.
static int WritePieces(HANDLE Handle, const WritePiece* Pieces, int PieceCount)
{
    for (int I = 0; I < PieceCount; I++)
    {
        const uint8_t* At = Pieces[I].Data;
        uint32_t Left = Pieces[I].Length;
        while (Left > 0)
        {
            if (PlannedFailure(OpWrite)) return 0;
            DWORD Put = 0;
            if (!WriteFile(Handle, At, Left, &Put, nullptr)) return Remember();
            if (Put == 0)
            {
                SavedError = ERROR_DISK_FULL;
                return 0;
            }
            At += Put;
            Left -= Put;
        }
    }
    return 1;
}

static uint64_t TotalLength(const WritePiece* Pieces, int PieceCount)
{
    uint64_t Total = 0;
    for (int I = 0; I < PieceCount; I++) Total += Pieces[I].Length;
    return Total;
}

// Answers a number for a temporary name that differs between calls, threads
// and processes.
static uint32_t TemporaryNumber()
{
    static volatile LONG Counter = 0;
    LARGE_INTEGER Now;
    QueryPerformanceCounter(&Now);
    uint32_t Mixed = (uint32_t)Now.QuadPart ^ (uint32_t)(Now.QuadPart >> 32) ^ GetCurrentProcessId() << 16 ^
                     (uint32_t)InterlockedIncrement(&Counter) * 0x9E3779B9u;
    Mixed ^= Mixed >> 15;
    Mixed *= 0x2C1B3C6Du;
    return Mixed ^ Mixed >> 12;
}

static uint64_t FileIndexOf(const BY_HANDLE_FILE_INFORMATION& Information)
{
    return (uint64_t)Information.nFileIndexHigh << 32 | Information.nFileIndexLow;
}

// Renames the open file Handle to Path; the handle needs DELETE access.
static int RenameOpenFile(HANDLE Handle, const std::u16string& Path)
{
    std::vector<uint8_t> Buffer(sizeof(FILE_RENAME_INFO) + Path.size() * sizeof(wchar_t));
    FILE_RENAME_INFO* Rename = reinterpret_cast<FILE_RENAME_INFO*>(Buffer.data());
    Rename->ReplaceIfExists = FALSE;
    Rename->RootDirectory = nullptr;
    Rename->FileNameLength = (DWORD)(Path.size() * sizeof(wchar_t));
    std::memcpy(Rename->FileName, Path.data(), Path.size() * sizeof(wchar_t));
    return SetFileInformationByHandle(Handle, FileRenameInfo, Rename, (DWORD)Buffer.size()) != 0;
}

// The temporary path beside Destination whose number is bound to the file of
// Information (see BoundTemporaryNumber).
static std::u16string BoundTemporaryPath(const std::u16string& Destination, const BY_HANDLE_FILE_INFORMATION& Information,
                                         int Kind, int Attempt)
{
    uint32_t Number = BoundTemporaryNumber(Information.dwVolumeSerialNumber, FileIndexOf(Information), Kind, Attempt);
    return SystemPath(MakeTemporaryPath(Destination, Number));
}

// Gives the new temporary file Handle, at *TemporaryPath, the name beside
// Destination whose number is bound to its own volume and index: a file of
// such a name whose number is not its own was not made by this program, and
// no sweep removes it. Where the rename fails, the name stays as it was, one
// that no sweep takes either.
static void BindTemporaryName(HANDLE Handle, const std::u16string& Destination, std::u16string* TemporaryPath)
{
    BY_HANDLE_FILE_INFORMATION Information;
    if (!GetFileInformationByHandle(Handle, &Information)) return;
    for (int Attempt = 0; Attempt < BoundAttempts; Attempt++)
    {
        std::u16string Bound = BoundTemporaryPath(Destination, Information, TemporaryNewFile, Attempt);
        if (RenameOpenFile(Handle, Bound))
        {
            *TemporaryPath = Bound;
            return;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) return;
    }
}

// Creates a new temporary file beside Destination with the given attributes,
// shared with no one, so that another run cannot take it for a stale one and
// delete it while it is written, under the name bound to its own volume and
// index (see BindTemporaryName). Answers the handle, or INVALID_HANDLE_VALUE.
static HANDLE CreateTemporaryFile(const std::u16string& Destination, DWORD Attributes, std::u16string* TemporaryPath)
{
    if (PlannedFailure(OpCreateFile)) return INVALID_HANDLE_VALUE;
    if (FaultPlanHit(OpDenyCreate))
    {
        SavedError = ERROR_ACCESS_DENIED;
        return INVALID_HANDLE_VALUE;
    }
    for (int Attempt = 0; Attempt < 100; Attempt++)
    {
        *TemporaryPath = SystemPath(MakeTemporaryPath(Destination, TemporaryNumber()));
        HANDLE Handle = CreateFileW(Wide(*TemporaryPath), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, Attributes, nullptr);
        if (Handle != INVALID_HANDLE_VALUE)
        {
            BindTemporaryName(Handle, Destination, TemporaryPath);
            return Handle;
        }
        DWORD Error = GetLastError();
        if (Error != ERROR_FILE_EXISTS && Error != ERROR_ALREADY_EXISTS)
        {
            Remember();
            return INVALID_HANDLE_VALUE;
        }
    }
    return INVALID_HANDLE_VALUE;
}

// Closes and removes a temporary file that is not to be used.
static void DiscardTemporaryFile(HANDLE Handle, const std::u16string& TemporaryPath)
{
    if (Handle != INVALID_HANDLE_VALUE) CloseHandle(Handle);
    DeleteFileW(Wide(TemporaryPath));
}

// Renames the closed temporary file over Destination in one step, flushed to
// the disk before the call returns.
static int MoveOver(const std::u16string& TemporaryPath, const std::u16string& Destination)
{
    return MoveFileExW(Wide(TemporaryPath), Wide(Destination), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0 ||
           Remember();
}

int WriteNewFile(const std::u16string& OutputPath, const WritePiece* Pieces, int PieceCount, const PlatformFile* Source,
                 int KeepTimes)
{
    std::u16string Destination = SystemPath(OutputPath);
    std::u16string TemporaryPath;
    HANDLE Handle = CreateTemporaryFile(OutputPath, FILE_ATTRIBUTE_NORMAL, &TemporaryPath);
    if (Handle == INVALID_HANDLE_VALUE) return 0;
    if (!WritePieces(Handle, Pieces, PieceCount) || (KeepTimes && Source && !KeepTimesOf(Handle, Source)))
    {
        DiscardTemporaryFile(Handle, TemporaryPath);
        return 0;
    }
    // A file held without sharing cannot be renamed: it is closed first.
    CloseHandle(Handle);
    if (PlannedFailure(OpReplace) || !MoveOver(TemporaryPath, Destination))
    {
        DiscardTemporaryFile(INVALID_HANDLE_VALUE, TemporaryPath);
        return 0;
    }
    return 1;
}

int CopyWholeFile(const std::u16string& SourcePath, const std::u16string& OutputPath, int KeepTimes)
{
    HANDLE From = CreateFileW(Wide(SystemPath(SourcePath)), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (From == INVALID_HANDLE_VALUE) return Remember();
    BY_HANDLE_FILE_INFORMATION Information;
    PlatformFile Source = {};
    std::u16string TemporaryPath;
    HANDLE To = INVALID_HANDLE_VALUE;
    int Done = GetFileInformationByHandle(From, &Information) != 0 &&
               (To = CreateTemporaryFile(OutputPath, FILE_ATTRIBUTE_NORMAL, &TemporaryPath)) != INVALID_HANDLE_VALUE;
    if (Done)
    {
        Source.Modified = TimeValue(Information.ftLastWriteTime);
        Source.Accessed = TimeValue(Information.ftLastAccessTime);
        static const DWORD ChunkLength = 1u << 20;
        std::vector<uint8_t> Chunk(ChunkLength);
        for (;;)
        {
            DWORD Got = 0;
            if (!ReadFile(From, Chunk.data(), ChunkLength, &Got, nullptr))
            {
                Done = Remember();
                break;
            }
            if (Got == 0) break;
            WritePiece Piece = {Chunk.data(), Got};
            if (!WritePieces(To, &Piece, 1))
            {
                Done = 0;
                break;
            }
        }
        if (Done && KeepTimes) Done = KeepTimesOf(To, &Source);
        CloseHandle(To);
        if (!Done || PlannedFailure(OpReplace) || !MoveOver(TemporaryPath, SystemPath(OutputPath)))
        {
            DiscardTemporaryFile(INVALID_HANDLE_VALUE, TemporaryPath);
            Done = 0;
        }
    }
    CloseHandle(From);
    return Done;
}

// --- Copies of results ---------------------------------------------------------

// A file of more than one name is rewritten through itself, by way of a copy
// of its result beside it (see ResultCopy.h).

// The record that places a read or a write of a file at Offset.
static OVERLAPPED PlaceAt(uint64_t Offset)
{
    OVERLAPPED Where = {};
    Where.Offset = (DWORD)Offset;
    Where.OffsetHigh = (DWORD)(Offset >> 32);
    return Where;
}

// How much of Left bytes one read or write takes.
static DWORD OneCallOf(size_t Left) { return Left > (1u << 30) ? (1u << 30) : (DWORD)Left; }

// Reads Length bytes at offset At of the file File (a handle), all of them.
static int ReadAtHandle(intptr_t File, uint8_t* Data, size_t Length, uint64_t At)
{
    for (size_t Done = 0; Done < Length;)
    {
        OVERLAPPED Where = PlaceAt(At + Done);
        DWORD Got = 0;
        if (!ReadFile(reinterpret_cast<HANDLE>(File), Data + Done, OneCallOf(Length - Done), &Got, &Where)) return Remember();
        if (Got == 0)
        {
            SavedError = ERROR_HANDLE_EOF;
            return 0;
        }
        Done += Got;
    }
    return 1;
}

// Writes Length bytes at offset At of the file Handle, all of them.
static int WriteAtHandle(HANDLE Handle, const uint8_t* Data, size_t Length, uint64_t At)
{
    for (size_t Done = 0; Done < Length;)
    {
        OVERLAPPED Where = PlaceAt(At + Done);
        DWORD Put = 0;
        if (!WriteFile(Handle, Data + Done, OneCallOf(Length - Done), &Put, &Where)) return Remember();
        if (Put == 0)
        {
            SavedError = ERROR_DISK_FULL;
            return 0;
        }
        Done += Put;
    }
    return 1;
}

// The last component of Path, in the bytes a copy's header keeps of it.
static std::string NameBytesOf(const std::u16string& Path)
{
    size_t Cut = Path.find_last_of(u"\\/");
    std::u16string Name = Cut == std::u16string::npos ? Path : Path.substr(Cut + 1);
    std::string Bytes;
    for (char16_t Unit : Name)
    {
        Bytes.push_back((char)(Unit & 0xFF));
        Bytes.push_back((char)(Unit >> 8));
    }
    return Bytes;
}

// Answers the name that the bytes of a copy's header keep, and whether it
// is one component.
static int NameOfBytes(const std::string& Bytes, std::u16string* Name)
{
    Name->clear();
    if (Bytes.empty() || Bytes.size() % 2 != 0) return 0;
    for (size_t At = 0; At < Bytes.size(); At += 2)
    {
        char16_t Unit = (char16_t)((uint8_t)Bytes[At] | (uint8_t)Bytes[At + 1] << 8);
        if (Unit == 0 || Unit == u'\\' || Unit == u'/' || Unit == u':') return 0;
        Name->push_back(Unit);
    }
    return *Name != u"." && *Name != u"..";
}

// Writes the result that the copy Copy holds from ResultAt on, ResultLength
// bytes, over the file Target, cuts the file there, gives it the times the
// header keeps and flushes it.
static int WriteThroughFromCopy(HANDLE Target, HANDLE Copy, const CopyHeader& Header)
{
    const size_t ChunkLength = (size_t)1 << 20;
    std::vector<uint8_t> Chunk(ChunkLength);
    for (uint64_t At = 0; At < Header.ResultLength;)
    {
        size_t Take = Header.ResultLength - At < ChunkLength ? (size_t)(Header.ResultLength - At) : ChunkLength;
        if (!ReadAtHandle(reinterpret_cast<intptr_t>(Copy), Chunk.data(), Take, Header.Length + At) ||
            !WriteAtHandle(Target, Chunk.data(), Take, At))
            return 0;
        At += Take;
    }
    if (!MoveTo(Target, Header.ResultLength) || !SetEndOfFile(Target)) return Remember();
    if (Header.KeptAccessed != -1)
    {
        FILETIME Accessed = FileTimeOf(Header.KeptAccessed), Modified = FileTimeOf(Header.KeptModified);
        if (!SetFileTime(Target, nullptr, &Accessed, &Modified)) return Remember();
    }
    return FlushFileBuffers(Target) != 0 || Remember();
}

// What is to become of a copy met after its run.
enum CopyFate
{
    CopyUsed = 0,   // its write is complete now: the copy goes
    CopyStale = 1,  // it is not its target's, or not sound: the copy goes, the target stays as it is
    CopyKept = 2    // the write failed: the copy stays for a later run
};

static int ReadCopyHeaderOf(HANDLE Copy, CopyHeader* Header)
{
    return ReadCopyHeader(ReadAtHandle, reinterpret_cast<intptr_t>(Copy), Header);
}

// Answers 1 when the copy Copy, whose header is Header, holds its whole
// result and names its target by one component, *Name.
static int IsWholeCopy(HANDLE Copy, const CopyHeader& Header, std::u16string* Name)
{
    LARGE_INTEGER Size;
    return NameOfBytes(Header.TargetName, Name) && GetFileSizeEx(Copy, &Size) &&
           (uint64_t)Size.QuadPart >= Header.Length + Header.ResultLength;
}

// Completes the write that the copy Copy of Header was made for through
// Target, which the caller holds without sharing, when the target is still
// the file the copy was made for: the same volume and index, and its
// contents as that write leaves them at some moment. Answers a CopyFate.
static int FinishFromCopy(HANDLE Copy, const CopyHeader& Header, HANDLE Target)
{
    BY_HANDLE_FILE_INFORMATION Information;
    if (!GetFileInformationByHandle(Target, &Information) || Information.dwVolumeSerialNumber != Header.Device ||
        FileIndexOf(Information) != Header.Inode)
        return CopyStale;
    uint64_t Size = (uint64_t)Information.nFileSizeHigh << 32 | Information.nFileSizeLow;
    int Match = MatchWithCopy(ReadAtHandle, reinterpret_cast<intptr_t>(Copy), Header, reinterpret_cast<intptr_t>(Target), Size);
    if (Match == CopyComplete) return CopyUsed;
    if (Match != CopyPartial) return CopyStale;
    return WriteThroughFromCopy(Target, Copy, Header) ? CopyUsed : CopyKept;
}

// Opens the copy at CopyPath for reading and removal, shared with no one.
static HANDLE OpenCopy(const std::u16string& CopyPath)
{
    return CreateFileW(Wide(CopyPath), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Before the file Handle, of Information and opened as Path, is read:
// completes a write through it that a stopped run left unfinished, from the
// copy beside it. Answers an OpenRefusal: none when nothing was pending or
// it is complete now (Information is then the file's after it), in use when
// a copy is there that could not be used.
static int FinishInterruptedWrite(HANDLE Handle, const std::u16string& Path, BY_HANDLE_FILE_INFORMATION* Information)
{
    std::u16string CopyPath = BoundTemporaryPath(SystemPath(Path), *Information, TemporaryCopy, 0), Name;
    HANDLE Copy = OpenCopy(CopyPath);
    if (Copy == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION ? OpenRefusedInUse : OpenRefusedNone;
    CopyHeader Header;
    int Fate = ReadCopyHeaderOf(Copy, &Header) && IsWholeCopy(Copy, Header, &Name) ? FinishFromCopy(Copy, Header, Handle)
                                                                                    : CopyStale;
    CloseHandle(Copy);
    if (Fate == CopyKept) return OpenRefusedInUse;
    DeleteFileW(Wide(CopyPath));
    return GetFileInformationByHandle(Handle, Information) ? OpenRefusedNone : OpenRefusedMissing;
}

// Writes the result over the open file itself, for a file whose other names
// must stay the same file. A longer result first extends the file, so a full
// disk fails before the first byte changes.
static int WriteThroughHandle(HANDLE Handle, uint64_t OldSize, const WritePiece* Pieces, int PieceCount)
{
    uint64_t Total = TotalLength(Pieces, PieceCount);
    if (Total > OldSize && (!MoveTo(Handle, Total) || !SetEndOfFile(Handle))) return 0;
    if (!MoveTo(Handle, 0) || !WritePieces(Handle, Pieces, PieceCount)) return 0;
    if (!MoveTo(Handle, Total) || !SetEndOfFile(Handle)) return 0;
    if (PlannedFailure(OpFlush) || (!FlushFileBuffers(Handle) && !Remember())) return 0;
    return 1;
}

// Makes the copy of the result in Pieces for the file of Information beside
// Destination, its header first, and puts it on the disk. Answers its handle,
// or INVALID_HANDLE_VALUE.
static HANDLE MakeCopy(const std::u16string& Destination, const BY_HANDLE_FILE_INFORMATION& Information,
                       const std::vector<uint8_t>& HeaderBytes, const WritePiece* Pieces, int PieceCount,
                       std::u16string* CopyPath)
{
    if (PlannedFailure(OpCreateFile)) return INVALID_HANDLE_VALUE;
    HANDLE Copy = INVALID_HANDLE_VALUE;
    for (int Attempt = 0; Attempt < BoundAttempts && Copy == INVALID_HANDLE_VALUE; Attempt++)
    {
        *CopyPath = BoundTemporaryPath(Destination, Information, TemporaryCopy, Attempt);
        Copy = CreateFileW(Wide(*CopyPath), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (Copy == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    if (Copy == INVALID_HANDLE_VALUE)
    {
        Remember();
        return INVALID_HANDLE_VALUE;
    }
    WritePiece Header = {HeaderBytes.data(), (uint32_t)HeaderBytes.size()};
    if (!WritePieces(Copy, &Header, 1) || !WritePieces(Copy, Pieces, PieceCount) || PlannedFailure(OpFlush) ||
        (!FlushFileBuffers(Copy) && !Remember()))
    {
        DiscardTemporaryFile(Copy, *CopyPath);
        return INVALID_HANDLE_VALUE;
    }
    return Copy;
}

// Rewrites the source, a file of more than one name that must stay one file,
// through itself: the result is first written whole to a copy beside it and
// put on the disk, then written over the file, which is flushed, and the copy
// removed. A failure on the way puts the old contents back; when even that
// fails, the copy stays, and the next run that opens the file completes the
// write from it. Answers a ReplaceResult.
static int ReplaceThroughCopy(PlatformFile* Source, const std::u16string& Destination,
                              const BY_HANDLE_FILE_INFORMATION& Information, const WritePiece* Pieces, int PieceCount,
                              int KeepTimes)
{
    HANDLE SourceHandle = HandleOf(Source);
    uint64_t OldSize = (uint64_t)Information.nFileSizeHigh << 32 | Information.nFileSizeLow;
    if (OldSize > 0xFFFFFFFFu)
    {
        SavedError = ERROR_FILE_TOO_LARGE;
        return ReplaceFailed;
    }
    uint8_t* Old = ObtainBuffer((uint32_t)OldSize);
    if (!Old) SavedError = ERROR_NOT_ENOUGH_MEMORY;
    CopyHeader Header;
    Header.Device = Information.dwVolumeSerialNumber;
    Header.Inode = FileIndexOf(Information);
    Header.OldSize = OldSize;
    Header.OldModified = Source->Modified;
    Header.OldChanged = 0;
    Header.ResultLength = TotalLength(Pieces, PieceCount);
    Header.KeptAccessed = KeepTimes ? Source->Accessed : -1;
    Header.KeptModified = KeepTimes ? Source->Modified : -1;
    Header.TargetName = NameBytesOf(Destination);
    int Hashed = Old && ReadAtHandle(reinterpret_cast<intptr_t>(SourceHandle), Old, (size_t)OldSize, 0) &&
                 (HashForCopy(Old, (uint32_t)OldSize, Pieces, PieceCount, &Header) || (SavedError = ERROR_NOT_ENOUGH_MEMORY, 0));
    std::u16string CopyPath;
    HANDLE Copy = Hashed ? MakeCopy(Destination, Information, EncodeCopyHeader(Header), Pieces, PieceCount, &CopyPath)
                         : INVALID_HANDLE_VALUE;
    if (Copy == INVALID_HANDLE_VALUE)
    {
        ReleaseBuffer(Old, (uint32_t)OldSize);
        return Hashed && LastFailureKind() == FailureAccessDenied ? ReplaceRefused : ReplaceFailed;
    }
    int Done = WriteThroughHandle(SourceHandle, OldSize, Pieces, PieceCount) && (!KeepTimes || KeepTimesOf(SourceHandle, Source));
    int CopyNeeded = 0;
    if (!Done)
    {
        // Back to the old contents, not planned to fail: it is the way back
        // after a failure. Only a file that cannot be put back needs the copy.
        DWORD Error = SavedError;
        CopyNeeded = !(WriteAtHandle(SourceHandle, Old, (size_t)OldSize, 0) && MoveTo(SourceHandle, OldSize) &&
                       SetEndOfFile(SourceHandle) && FlushFileBuffers(SourceHandle));
        SavedError = Error;
    }
    CloseHandle(Copy);
    if (!CopyNeeded) DeleteFileW(Wide(CopyPath));
    ReleaseBuffer(Old, (uint32_t)OldSize);
    return Done ? ReplaceDone : ReplaceFailed;
}

// Answers the path that names the open file itself, with every link on the
// way resolved; the empty string when the system does not tell.
static std::u16string FinalPathOf(HANDLE Handle)
{
    DWORD Needed = GetFinalPathNameByHandleW(Handle, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (Needed == 0) return std::u16string();
    std::vector<wchar_t> Buffer(Needed + 1);
    DWORD Length = GetFinalPathNameByHandleW(Handle, Buffer.data(), (DWORD)Buffer.size(), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (Length == 0 || Length >= Buffer.size()) return std::u16string();
    return FromWide(Buffer.data(), Length);
}

// The attributes a rewritten file keeps from the file it replaces; the
// others (read-only, compressed, sparse, ...) cannot be given at creation or
// do not apply to a new file.
static const DWORD KeptAttributes =
    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Answers 1 when no file is at Path: the system says it is not found.
static int IsMissing(const std::u16string& Path)
{
    if (GetFileAttributesW(Wide(Path)) != INVALID_FILE_ATTRIBUTES) return 0;
    DWORD Error = GetLastError();
    return Error == ERROR_FILE_NOT_FOUND || Error == ERROR_PATH_NOT_FOUND;
}

// Puts the complete, closed new file TemporaryPath in place of Destination.
// ReplaceFileW keeps what the file system holds of the old file beyond its
// bytes (creation time, security, attributes). Where it cannot, a plain
// rename does the replacement; after ERROR_UNABLE_TO_MOVE_REPLACEMENT the
// old file is gone already and the rename puts the new one in its place.
// When that fails too, the new file is the only copy left: it is kept where
// it is, read-only so that no later run takes it for a stale temporary file,
// and *LeftAt names it. A test plans that double failure (OpStrandReplace):
// the old file is removed as ReplaceFileW leaves it, and the rename fails.
static int PutInPlace(const std::u16string& TemporaryPath, const std::u16string& Destination, std::u16string* LeftAt)
{
    if (FaultPlanHit(OpStrandReplace))
    {
        DeleteFileW(Wide(Destination));
        SavedError = ERROR_UNABLE_TO_MOVE_REPLACEMENT;
    }
    else if (ReplaceFileW(Wide(Destination), Wide(TemporaryPath), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                          nullptr) ||
             MoveOver(TemporaryPath, Destination))
    {
        return 1;
    }
    else
    {
        Remember();
    }
    if (!IsMissing(Destination))
    {
        DiscardTemporaryFile(INVALID_HANDLE_VALUE, TemporaryPath);
        return 0;
    }
    DWORD Attributes = GetFileAttributesW(Wide(TemporaryPath));
    if (Attributes != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(Wide(TemporaryPath), Attributes | FILE_ATTRIBUTE_READONLY);
    *LeftAt = PlainPath(TemporaryPath);
    return 0;
}

// The whole replace, in one step: the source is held without sharing until
// the new file takes its place. Answers a ReplaceResult.
static int ReplaceFileContents(PlatformFile* Source, const std::u16string& SourcePath, const WritePiece* Pieces,
                               int PieceCount, int KeepTimes, std::u16string* LeftAt)
{
    HANDLE SourceHandle = HandleOf(Source);
    BY_HANDLE_FILE_INFORMATION Information;
    if (!GetFileInformationByHandle(SourceHandle, &Information))
    {
        Remember();
        CloseFile(Source);
        return ReplaceFailed;
    }
    if (Information.nNumberOfLinks > 1)
    {
        int Done = ReplaceThroughCopy(Source, SystemPath(SourcePath), Information, Pieces, PieceCount, KeepTimes);
        CloseFile(Source);
        return Done;
    }

    // A symbolic link is followed: the file it names is replaced, the link stays.
    std::u16string Destination = SystemPath(SourcePath);
    DWORD NameAttributes = GetFileAttributesW(Wide(Destination));
    if (NameAttributes != INVALID_FILE_ATTRIBUTES && (NameAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    {
        std::u16string Final = FinalPathOf(SourceHandle);
        if (Final.empty())
        {
            Remember();
            CloseFile(Source);
            return ReplaceFailed;
        }
        Destination = Final;
    }

    DWORD Attributes = Information.dwFileAttributes & KeptAttributes;
    std::u16string TemporaryPath;
    HANDLE Handle = CreateTemporaryFile(Destination, Attributes ? Attributes : FILE_ATTRIBUTE_NORMAL, &TemporaryPath);
    if (Handle == INVALID_HANDLE_VALUE)
    {
        // A folder that refuses new files: the file is left alone, as a
        // read-only one is.
        CloseFile(Source);
        return LastFailureKind() == FailureAccessDenied ? ReplaceRefused : ReplaceFailed;
    }
    if (!WritePieces(Handle, Pieces, PieceCount) || (KeepTimes && !KeepTimesOf(Handle, Source)) ||
        PlannedFailure(OpFlush) || (!FlushFileBuffers(Handle) && !Remember()))
    {
        DiscardTemporaryFile(Handle, TemporaryPath);
        CloseFile(Source);
        return ReplaceFailed;
    }
    CloseHandle(Handle);
    // The source is held without sharing, which would refuse the replacement.
    CloseFile(Source);
    if (PlannedFailure(OpReplace))
    {
        DiscardTemporaryFile(INVALID_HANDLE_VALUE, TemporaryPath);
        return ReplaceFailed;
    }
    return PutInPlace(TemporaryPath, Destination, LeftAt) ? ReplaceDone : ReplaceFailed;
}

// Nothing is left pending here: every file is replaced in the first step. No
// other program can have written to the source since it was read: it has
// been held without sharing since.
int BeginReplaceFileContents(PlatformFile* Source, const std::u16string& SourcePath, const WritePiece* Pieces,
                             int PieceCount, int KeepTimes, PendingReplace* Pending)
{
    *Pending = PendingReplace();
    return ReplaceFileContents(Source, SourcePath, Pieces, PieceCount, KeepTimes, &Pending->ResultLeftAt);
}

int FinishReplaceFileContents(PendingReplace*) { return ReplaceFailed; }

int SettleReplaceFileContents(PendingReplace*, int) { return 1; }

void AbandonReplaceFileContents(PendingReplace*) {}

uint32_t GetPathAttributes(const std::u16string& Path)
{
    DWORD Attributes = GetFileAttributesW(Wide(SystemPath(Path)));
    if (Attributes == INVALID_FILE_ATTRIBUTES) return NO_PATH_ATTRIBUTES;
    return Attributes;
}

int CreateOneFolder(const std::u16string& Path, const std::u16string&)
{
    if (PlannedFailure(OpCreateFolder)) return 0;
    std::u16string Name = SystemPath(Path);
    if (CreateDirectoryW(Wide(Name), nullptr)) return 1;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return Remember();
    DWORD Attributes = GetFileAttributesW(Wide(Name));
    return Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// --- Folders -----------------------------------------------------------------

static void DescribeEntry(const WIN32_FIND_DATAW& Found, FolderEntry* Entry)
{
    Entry->Attributes = Found.dwFileAttributes;
    Entry->Name = reinterpret_cast<const char16_t*>(Found.cFileName);
}

int StartFolderListing(const std::u16string& FolderPath, FolderListing* Listing, FolderEntry* First)
{
    Listing->Handle = nullptr;
    if (PlannedFailure(OpListFolder)) return 0;
    std::u16string Pattern = FolderPath;
    if (Pattern.empty() || Pattern.back() != u'\\') Pattern += u'\\';
    Pattern += u"*.*";
    WIN32_FIND_DATAW Found;
    HANDLE Search = FindFirstFileW(Wide(SystemPath(Pattern)), &Found);
    if (Search == INVALID_HANDLE_VALUE) return Remember();
    Listing->Handle = Search;
    Listing->FolderPath = FolderPath;
    DescribeEntry(Found, First);
    return 1;
}

int NextFolderEntry(FolderListing* Listing, FolderEntry* Entry)
{
    WIN32_FIND_DATAW Found;
    if (!FindNextFileW(static_cast<HANDLE>(Listing->Handle), &Found)) return 0;
    DescribeEntry(Found, Entry);
    return 1;
}

void EndFolderListing(FolderListing* Listing)
{
    if (Listing->Handle) FindClose(static_cast<HANDLE>(Listing->Handle));
    Listing->Handle = nullptr;
}

int GetFolderIdentity(const std::u16string& FolderPath, FolderIdentity* Identity)
{
    // No access asked, everything shared, FILE_FLAG_BACKUP_SEMANTICS to open a
    // folder; a junction or link is followed to the folder it leads to.
    HANDLE Handle = CreateFileW(Wide(SystemPath(FolderPath)), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (Handle == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION Information;
    int Known = GetFileInformationByHandle(Handle, &Information) != 0;
    CloseHandle(Handle);
    if (!Known) return 0;
    Identity->Volume = Information.dwVolumeSerialNumber;
    Identity->Index = (uint64_t)Information.nFileIndexHigh << 32 | Information.nFileIndexLow;
    return 1;
}

static std::u16string FinalPathOfName(const std::u16string& Path);
static size_t RootLength(const std::u16string& Path);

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

// Answers 1 when Sid is the token's user (Class TokenUser) or the owner of
// the objects it makes (TokenOwner).
static int IsTokenSid(HANDLE Token, TOKEN_INFORMATION_CLASS Class, PSID Sid)
{
    DWORD Length = 0;
    GetTokenInformation(Token, Class, nullptr, 0, &Length);
    if (Length == 0) return 0;
    std::vector<uint8_t> Information(Length);
    if (!GetTokenInformation(Token, Class, Information.data(), Length, &Length)) return 0;
    PSID Held = Class == TokenUser ? reinterpret_cast<TOKEN_USER*>(Information.data())->User.Sid
                                   : reinterpret_cast<TOKEN_OWNER*>(Information.data())->Owner;
    return EqualSid(Held, Sid) != 0;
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
    PSID Owner = nullptr;
    PSECURITY_DESCRIPTOR Descriptor = nullptr;
    if (GetSecurityInfo(File, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &Owner, nullptr, nullptr, nullptr, &Descriptor) !=
        ERROR_SUCCESS)
        return 0;
    int Own = 0;
    HANDLE Token;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &Token))
    {
        // The user, or the owner the user's new files get (the
        // Administrators group, for an elevated administrator).
        Own = IsTokenSid(Token, TokenUser, Owner) || IsTokenSid(Token, TokenOwner, Owner);
        CloseHandle(Token);
    }
    LocalFree(Descriptor);
    return Own;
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
    std::u16string Name;
    int Fate = CopyKept;  // a file that merely has such a name stays
    if (ReadCopyHeaderOf(File, &Header) && IsBoundNumber(Number, Header.Device, Header.Inode, TemporaryCopy))
    {
        // The copy of a result that a stopped run wrote through its file
        // completes that write first, when its target is there to be
        // written; one that was not complete yet goes: no write through
        // the file began before the copy was.
        Fate = CopyStale;
        std::u16string TargetPath;
        if (IsWholeCopy(File, Header, &Name)) TargetPath = Stale.substr(0, Cut + 1) + Name;
        HANDLE Target = TargetPath.empty() ? INVALID_HANDLE_VALUE
                                           : CreateFileW(Wide(TargetPath), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (Target != INVALID_HANDLE_VALUE)
        {
            Fate = FinishFromCopy(File, Header, Target);
            CloseHandle(Target);
        }
        else if (!TargetPath.empty() && GetLastError() != ERROR_FILE_NOT_FOUND)
        {
            Fate = CopyKept;  // the target is held or read-only now: it stays as it is, and so does its copy
        }
    }
    else if (IsOwnTemporaryFile(File, Number))
    {
        Fate = CopyStale;
    }
    CloseHandle(File);
    if (Fate != CopyKept) DeleteFileW(Wide(Stale));
}

void RemoveStaleTemporaryFiles(const std::u16string& Folder)
{
    WIN32_FIND_DATAW Found;
    HANDLE Search = FindFirstFileW(Wide(SystemPath(Folder + u"\\*.*")), &Found);
    if (Search == INVALID_HANDLE_VALUE) return;
    std::vector<std::u16string> Stale;
    do
    {
        std::u16string Name = reinterpret_cast<const char16_t*>(Found.cFileName);
        if (!(Found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && IsTemporaryName(Name))
            Stale.push_back(Folder + u"\\" + Name);
    } while (FindNextFileW(Search, &Found));
    FindClose(Search);
    for (const std::u16string& Path : Stale) RemoveStaleTemporaryFile(Path);
}

// --- Paths -------------------------------------------------------------------

// Answers the length of the root of an absolute path: 3 for "C:\", the
// length of "\\server\share\" for a UNC path, 0 when there is none.
static size_t RootLength(const std::u16string& Path)
{
    if (Path.size() >= 3 && Path[1] == u':' && Path[2] == u'\\') return 3;
    if (StartsWith(Path, u"\\\\"))
    {
        size_t Server = Path.find(u'\\', 2);
        if (Server == std::u16string::npos) return Path.size();
        size_t Share = Path.find(u'\\', Server + 1);
        return Share == std::u16string::npos ? Path.size() : Share + 1;
    }
    return 0;
}

int MakeFullPath(const std::u16string& Path, std::u16string* Full)
{
    if (Path.empty()) return 0;
    // A drive letter and colon alone names that drive's root here, not the
    // current folder of that drive, which the user cannot see.
    int BareDrive = Path.size() == 2 && Path[1] == u':' &&
                    ((Path[0] >= u'A' && Path[0] <= u'Z') || (Path[0] >= u'a' && Path[0] <= u'z'));
    std::u16string Result = FullPathName(BareDrive ? Path + u"\\" : Path);
    if (Result.empty()) return 0;
    // A trailing separator goes, except the one of a root.
    size_t Root = RootLength(Result);
    while (Result.size() > Root && Result.size() > 1 && Result.back() == u'\\') Result.pop_back();
    *Full = Result;
    return 1;
}

// Answers the final path of the existing file or folder at Path, the empty
// string when it cannot be opened.
static std::u16string FinalPathOfName(const std::u16string& Path)
{
    HANDLE Handle = CreateFileW(Wide(SystemPath(Path)), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (Handle == INVALID_HANDLE_VALUE) return std::u16string();
    std::u16string Final = FinalPathOf(Handle);
    CloseHandle(Handle);
    return PlainPath(Final);
}

int ResolvePathForCheck(const std::u16string& Path, std::u16string* Resolved)
{
    std::u16string Full;
    if (!MakeFullPath(Path, &Full)) return 0;
    // The longest part of the path that exists is resolved; the rest, not yet
    // created, is appended as it stands.
    size_t Root = RootLength(Full);
    std::u16string Existing = Full, Rest;
    for (;;)
    {
        std::u16string Final = FinalPathOfName(Existing);
        if (!Final.empty())
        {
            while (Final.size() > RootLength(Final) && Final.back() == u'\\') Final.pop_back();
            if (Rest.empty())
                *Resolved = Final;
            else
                *Resolved = Final.back() == u'\\' ? Final + Rest.substr(1) : Final + Rest;
            return 1;
        }
        if (Existing.size() <= Root) break;
        size_t Cut = Existing.rfind(u'\\');
        if (Cut == std::u16string::npos) break;
        Rest = Existing.substr(Cut) + Rest;
        Existing.resize(Cut + 1 == Root ? Root : Cut);  // a root keeps its separator
    }
    *Resolved = Full;
    return 1;
}

int FallsUnderRootRule(const std::u16string& Path) { return Path.size() <= 3; }

int SamePathUnits(const char16_t* A, const char16_t* B, size_t Length)
{
    if (Length == 0) return 1;
    if (Length > 0x7FFFFFFF) return 0;
    // Names compare as the file system compares them: without regard to case.
    return CompareStringOrdinal(reinterpret_cast<const wchar_t*>(A), (int)Length, reinterpret_cast<const wchar_t*>(B),
                                (int)Length, TRUE) == CSTR_EQUAL;
}

// --- Buffers -----------------------------------------------------------------

// Each buffer lives in a private heap of its own, created with the buffer's
// size as its initial size; releasing the buffer destroys the heap. This
// table remembers which heap holds which buffer.
struct HeapBuffer
{
    uint8_t* Buffer;
    HANDLE Heap;
};
static std::vector<HeapBuffer> HeapBuffers;
static SRWLOCK HeapBuffersLock = SRWLOCK_INIT;

uint8_t* ObtainBuffer(uint32_t Size)
{
    if (FaultPlanHit(OpObtainBuffer)) return nullptr;
    SIZE_T Length = Size > 0 ? Size : 1;
    HANDLE Heap = HeapCreate(0, Length, 0);
    if (!Heap) return nullptr;
    uint8_t* Buffer = static_cast<uint8_t*>(HeapAlloc(Heap, 0, Length));
    if (!Buffer)
    {
        HeapDestroy(Heap);
        return nullptr;
    }
    AcquireSRWLockExclusive(&HeapBuffersLock);
    HeapBuffers.push_back({Buffer, Heap});
    ReleaseSRWLockExclusive(&HeapBuffersLock);
    return Buffer;
}

void ReleaseBuffer(uint8_t* Buffer, uint32_t)
{
    if (!Buffer) return;
    HANDLE Heap = nullptr;
    AcquireSRWLockExclusive(&HeapBuffersLock);
    for (size_t I = 0; I < HeapBuffers.size(); I++)
    {
        if (HeapBuffers[I].Buffer != Buffer) continue;
        Heap = HeapBuffers[I].Heap;
        HeapBuffers[I] = HeapBuffers.back();
        HeapBuffers.pop_back();
        break;
    }
    ReleaseSRWLockExclusive(&HeapBuffersLock);
    if (Heap) HeapDestroy(Heap);
}

// --- ANSI text ---------------------------------------------------------------

int SelectAnsiCodePage(const char*)
{
    return 1;  // the system's ANSI code page is the one used
}

int ConvertToAnsi(const char16_t* Text, uint8_t* Out, int OutSize)
{
    if (OutSize <= 0) return 0;
    // Input length -1: the terminator is converted and counted too; without
    // default-character arguments the code page's own default stands in for
    // characters it lacks. 0 when the output does not fit.
    return WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<const wchar_t*>(Text), -1, reinterpret_cast<char*>(Out), OutSize,
                               nullptr, nullptr);
}

int IsAnsiLeadByte(uint8_t Byte) { return IsDBCSLeadByte(Byte) ? 1 : 0; }

int AnsiCharacterLength(const uint8_t* Text, int) { return IsDBCSLeadByte(Text[0]) ? 2 : 1; }
