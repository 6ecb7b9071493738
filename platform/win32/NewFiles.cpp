// New files on Windows: temporary names beside a destination, the files made
// under them, and the two writes of a whole new file, WriteNewFile and
// CopyWholeFile, which name the new file over the output path in one step.
#include "platform/win32/NewFiles.h"

#include <cstring>
#include <vector>

#include "platform/FaultPlan.h"
#include "platform/Platform.h"
#include "platform/TempName.h"
#include "platform/win32/Attributes.h"
#include "platform/win32/Io.h"
#include "platform/win32/Paths.h"
#include "platform/win32/Replace.h"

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

std::u16string BoundTemporaryPath(const std::u16string& Destination, const BY_HANDLE_FILE_INFORMATION& Information,
                                  int Kind, int Attempt)
{
    uint32_t Number = BoundTemporaryNumber(Information.dwVolumeSerialNumber, FileIndexOf(Information), Kind, Attempt);
    return SystemPath(MakeTemporaryPath(Destination, Number));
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

// Answers 1 when Error says that a name is taken, so that the next is tried.
static int IsNameTaken(DWORD Error) { return Error == ERROR_FILE_EXISTS || Error == ERROR_ALREADY_EXISTS; }

// Gives the file of Taking the name Path. Answers 0 with the system's last
// error when it cannot.
static int TakeName(NameTaking* Taking, const std::u16string& Path)
{
    if (!Taking->Create) return RenameOpenFile(Taking->Handle, Path);
    Taking->Handle = CreateFileW(Wide(Path), Taking->Access, 0, nullptr, CREATE_NEW, Taking->Attributes, nullptr);
    return Taking->Handle != INVALID_HANDLE_VALUE;
}

int TakeBoundName(NameTaking* Taking, const std::u16string& Destination,
                  const BY_HANDLE_FILE_INFORMATION& Information, int Kind, std::u16string* Path)
{
    for (int Attempt = 0; Attempt < BoundAttempts; Attempt++)
    {
        std::u16string Bound = BoundTemporaryPath(Destination, Information, Kind, Attempt);
        if (TakeName(Taking, Bound))
        {
            *Path = Bound;
            return 1;
        }
        if (!IsNameTaken(GetLastError())) return 0;
    }
    return 0;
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
    NameTaking Rename = {Handle, 0, 0, 0};
    TakeBoundName(&Rename, Destination, Information, TemporaryNewFile, TemporaryPath);
}

HANDLE CreateTemporaryFile(const std::u16string& Destination, DWORD Attributes, std::u16string* TemporaryPath)
{
    if (PlannedFailure(OpCreateFile)) return INVALID_HANDLE_VALUE;
    if (FaultPlanHit(OpDenyCreate))
    {
        FailWith(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    NameTaking New = {INVALID_HANDLE_VALUE, 1, GENERIC_WRITE | DELETE, Attributes};
    for (int Attempt = 0; Attempt < 100; Attempt++)
    {
        *TemporaryPath = SystemPath(MakeTemporaryPath(Destination, TemporaryNumber()));
        if (TakeName(&New, *TemporaryPath))
        {
            BindTemporaryName(New.Handle, Destination, TemporaryPath);
            return New.Handle;
        }
        if (!IsNameTaken(GetLastError()))
        {
            Remember();
            return INVALID_HANDLE_VALUE;
        }
    }
    return INVALID_HANDLE_VALUE;
}

HANDLE CreateScratchFile(const std::u16string& Destination)
{
    if (PlannedFailure(OpCreateFile)) return INVALID_HANDLE_VALUE;
    for (int Attempt = 0; Attempt < 100; Attempt++)
    {
        std::u16string Path = SystemPath(MakeTemporaryPath(Destination, TemporaryNumber()));
        HANDLE Handle = CreateFileW(Wide(Path), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (Handle != INVALID_HANDLE_VALUE) return Handle;
        if (!IsNameTaken(GetLastError())) break;
    }
    Remember();
    return INVALID_HANDLE_VALUE;
}

void DiscardTemporaryFile(HANDLE Handle, const std::u16string& TemporaryPath)
{
    if (Handle != INVALID_HANDLE_VALUE) CloseHandle(Handle);
    DeleteFileW(Wide(TemporaryPath));
}

// Names the complete, closed new file at TemporaryPath OutputPath, in place
// of a file there; removes it when it cannot.
static int NameNewFile(const std::u16string& TemporaryPath, const std::u16string& OutputPath)
{
    if (PlannedFailure(OpReplace) || !MoveOver(TemporaryPath, SystemPath(OutputPath)))
    {
        DiscardTemporaryFile(INVALID_HANDLE_VALUE, TemporaryPath);
        return 0;
    }
    return 1;
}

int WriteNewFile(const std::u16string& OutputPath, const WritePiece* Pieces, int PieceCount, const PlatformFile* Source,
                 int KeepTimes)
{
    std::u16string TemporaryPath;
    HANDLE Handle = CreateTemporaryFile(OutputPath, FILE_ATTRIBUTE_NORMAL, &TemporaryPath);
    if (Handle == INVALID_HANDLE_VALUE) return 0;
    // On the disk before it has the name: after a crash the name leads to
    // the file it led to, or to the complete new one.
    if (!WritePieces(Handle, 0, Pieces, PieceCount) || (KeepTimes && Source && !KeepTimesOf(Handle, Source)) ||
        !FlushToDisk(Handle))
    {
        DiscardTemporaryFile(Handle, TemporaryPath);
        return 0;
    }
    // A file held without sharing cannot be renamed: it is closed first.
    CloseHandle(Handle);
    return NameNewFile(TemporaryPath, OutputPath);
}

int CopyWholeFile(const std::u16string& SourcePath, const std::u16string& OutputPath, int KeepTimes)
{
    if (IsReparsePointOfAnotherUser(SystemPath(SourcePath))) return FailWith(ErrorLinkOfOtherUser);
    // Shared for reading only: no other program writes the file while it is
    // copied, so it keeps the size it has now.
    HANDLE From = CreateFileW(Wide(SystemPath(SourcePath)), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (From == INVALID_HANDLE_VALUE) return Remember();
    BY_HANDLE_FILE_INFORMATION Information;
    std::u16string TemporaryPath;
    HANDLE To = INVALID_HANDLE_VALUE;
    int Done = GetFileInformationByHandle(From, &Information) != 0 &&
               (To = CreateTemporaryFile(OutputPath, FILE_ATTRIBUTE_NORMAL, &TemporaryPath)) != INVALID_HANDLE_VALUE;
    if (Done)
    {
        Done = CopyBytes(From, 0, To, 0, FileSizeOf(Information), OpWrite) &&
               (!KeepTimes ||
                SetTimes(To, TimeValue(Information.ftLastAccessTime), TimeValue(Information.ftLastWriteTime))) &&
               FlushToDisk(To);
        CloseHandle(To);
        if (Done)
            Done = NameNewFile(TemporaryPath, OutputPath);
        else
            DiscardTemporaryFile(INVALID_HANDLE_VALUE, TemporaryPath);
    }
    CloseHandle(From);
    return Done;
}
