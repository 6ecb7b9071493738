// Files as handles on Windows: the exclusive open of a file to be rewritten,
// its size, its whole read and its close; the one pair of reads and writes
// at an offset that every other file of the layer uses; and the thread's last
// failure with the system's own words for it.
#include "platform/win32/Io.h"

#include <algorithm>
#include <vector>

#include "platform/FaultPlan.h"
#include "platform/win32/Attributes.h"
#include "platform/win32/Paths.h"
#include "platform/win32/Recovery.h"

// --- Failures ----------------------------------------------------------------

// The error of the last failing call of this thread, kept before cleaning up
// after it can change the system's last error.
static thread_local DWORD SavedError;

int Remember()
{
    SavedError = GetLastError();
    return 0;
}

int FailWith(DWORD Error)
{
    SavedError = Error;
    return 0;
}

DWORD RememberedError() { return SavedError; }

int PlannedFailure(int Op)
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
    case ErrorLinkOfOtherUser:
        return FailureOtherUsersLink;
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
    if (SavedError == ErrorLinkOfOtherUser) return u"Link of another user";
    wchar_t* Text = nullptr;
    DWORD Length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, SavedError, 0, reinterpret_cast<wchar_t*>(&Text), 0, nullptr);
    std::u16string Result = Text ? FromWide(Text, Length) : std::u16string();
    if (Text) LocalFree(Text);
    while (!Result.empty() && (Result.back() == u'\n' || Result.back() == u'\r')) Result.pop_back();
    return Result;
}

// --- Opening and closing -----------------------------------------------------

HANDLE HandleOf(const PlatformFile* File) { return reinterpret_cast<HANDLE>(File->Handle); }

HANDLE OpenUnshared(const std::u16string& Path, DWORD Access)
{
    return CreateFileW(Wide(Path), Access, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

HANDLE OpenToAsk(const std::u16string& Path)
{
    // FILE_FLAG_BACKUP_SEMANTICS, so that a folder opens too.
    return CreateFileW(Wide(Path), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Keeps the error of an open that failed; answers the OpenRefusal it means.
static int RefusalOfFailedOpen()
{
    Remember();
    DWORD Error = GetLastError();
    int Refusal = OpenRefusedMissing;
    if (Error == ERROR_SHARING_VIOLATION || Error == ERROR_LOCK_VIOLATION) Refusal = OpenRefusedInUse;
    if (Error == ERROR_ACCESS_DENIED || Error == ERROR_WRITE_PROTECT) Refusal = OpenRefusedReadOnly;
    if (LastFailureKind() == FailureNoResources) Refusal = OpenRefusedNoResources;
    return Refusal;
}

// Answers why the open file Handle, opened as Path, is not to be rewritten;
// OpenRefusedNone with *Information filled when it is. Only a file on a disk
// is: not a device or pipe that happens to be named *.mp3. The read-only test
// is repeated for file systems that let an administrator write such a file.
static int RefusalOfOpenFile(HANDLE Handle, const std::u16string& Path, BY_HANDLE_FILE_INFORMATION* Information)
{
    if (GetFileType(Handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(Handle, Information) ||
        (Information->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return OpenRefusedNotAFile;
    if ((Information->dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) return OpenRefusedReadOnly;
    // A file of more than one name, which a stopped run may have left half written.
    if (Information->nNumberOfLinks > 1) return FinishInterruptedWrite(Handle, Path, Information);
    return OpenRefusedNone;
}

int OpenFileExclusive(const std::u16string& Path, PlatformFile* File)
{
    File->Handle = -1;
    File->Refusal = OpenRefusedMissing;
    if (PlannedFailure(OpOpen)) return 0;
    if (IsReparsePointOfAnotherUser(SystemPath(Path)))
    {
        FailWith(ErrorLinkOfOtherUser);
        File->Refusal = OpenRefusedOtherUsersLink;
        return 0;
    }
    // Share mode 0: no other program reads or writes the file while it is
    // rewritten. A read-only file refuses GENERIC_WRITE by itself.
    HANDLE Handle = OpenUnshared(SystemPath(Path), GENERIC_READ | GENERIC_WRITE);
    if (Handle == INVALID_HANDLE_VALUE)
    {
        File->Refusal = RefusalOfFailedOpen();
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION Information;
    int Refusal = RefusalOfOpenFile(Handle, Path, &Information);
    if (Refusal != OpenRefusedNone)
    {
        CloseHandle(Handle);
        File->Refusal = Refusal;
        return 0;
    }
    File->Handle = reinterpret_cast<intptr_t>(Handle);
    File->Size = FileSizeOf(Information);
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

int ReadFileAt(const PlatformFile* File, uint8_t* Buffer, uint32_t Length, uint64_t At)
{
    return ReadAt(HandleOf(File), Buffer, Length, At, OpRead);
}

int StartFileRead(PlatformFile*) { return 1; }  // the times show every change

int EndFileRead(PlatformFile*) { return 1; }  // the file stays shared with no writer until it is closed

int IsSourceAsRead(const PlatformFile*) { return 1; }  // no writer may open it while it is open

void CloseFile(PlatformFile* File)
{
    if (File->Handle == -1) return;
    CloseHandle(HandleOf(File));
    File->Handle = -1;
}

// --- Reads and writes --------------------------------------------------------

int CutAt(HANDLE Handle, uint64_t Length)
{
    LARGE_INTEGER Distance;
    Distance.QuadPart = (LONGLONG)Length;
    return SetFilePointerEx(Handle, Distance, nullptr, FILE_BEGIN) != 0 && SetEndOfFile(Handle) != 0;
}

// The record that places a read or a write of a file at Offset.
static OVERLAPPED PlaceAt(uint64_t Offset)
{
    OVERLAPPED Where = {};
    Where.Offset = (DWORD)Offset;
    Where.OffsetHigh = (DWORD)(Offset >> 32);
    return Where;
}

// How much of Left bytes one call of the system takes.
static DWORD OneCallOf(size_t Left) { return Left > (1u << 30) ? (1u << 30) : (DWORD)Left; }

int ReadAt(HANDLE Handle, uint8_t* Data, size_t Length, uint64_t At, int Op)
{
    for (size_t Done = 0; Done < Length;)
    {
        if (PlannedFailure(Op)) return 0;
        OVERLAPPED Where = PlaceAt(At + Done);
        DWORD Got = 0;
        if (!ReadFile(Handle, Data + Done, OneCallOf(Length - Done), &Got, &Where)) return Remember();
        if (Got == 0) return FailWith(ERROR_HANDLE_EOF);  // the file ended early: a short read is a failure
        Done += Got;
    }
    return 1;
}

int WriteAt(HANDLE Handle, const uint8_t* Data, size_t Length, uint64_t At, int Op)
{
    for (size_t Done = 0; Done < Length;)
    {
        if (PlannedFailure(Op)) return 0;
        OVERLAPPED Where = PlaceAt(At + Done);
        DWORD Put = 0;
        if (!WriteFile(Handle, Data + Done, OneCallOf(Length - Done), &Put, &Where)) return Remember();
        if (Put == 0) return FailWith(ERROR_DISK_FULL);
        Done += Put;
    }
    return 1;
}


// Writes the piece of the source file Piece at At of Handle, through a
// buffer of SourceCopyLength bytes.
static int WriteSourcePiece(HANDLE Handle, uint64_t At, const WritePiece& Piece)
{
    uint32_t ChunkLength = (uint32_t)std::min<uint64_t>(Piece.Length, SourceCopyLength);
    uint8_t* Chunk = ObtainBuffer(ChunkLength > 0 ? ChunkLength : 1);
    if (!Chunk) return FailWith(ERROR_NOT_ENOUGH_MEMORY);
    int Done = 1;
    for (uint64_t Copied = 0; Done && Copied < Piece.Length; Copied += ChunkLength)
    {
        uint32_t Take = (uint32_t)std::min<uint64_t>(Piece.Length - Copied, ChunkLength);
        Done = ReadAt(HandleOf(Piece.From), Chunk, Take, Piece.FromAt + Copied, 0) &&
               WriteAt(Handle, Chunk, Take, At + Copied, OpWrite);
    }
    ReleaseBuffer(Chunk, ChunkLength > 0 ? ChunkLength : 1);
    return Done;
}

int WritePieces(HANDLE Handle, uint64_t At, const WritePiece* Pieces, int PieceCount)
{
    for (int I = 0; I < PieceCount; I++)
    {
        int Done = Pieces[I].Data ? WriteAt(Handle, Pieces[I].Data, (size_t)Pieces[I].Length, At, OpWrite)
                                  : WriteSourcePiece(Handle, At, Pieces[I]);
        if (!Done) return 0;
        At += Pieces[I].Length;
    }
    return 1;
}

int CopyBytes(HANDLE From, uint64_t FromAt, HANDLE To, uint64_t ToAt, uint64_t Length, int WriteOp)
{
    const size_t ChunkLength = (size_t)1 << 20;
    std::vector<uint8_t> Chunk(ChunkLength);
    for (uint64_t Done = 0; Done < Length;)
    {
        size_t Take = Length - Done < ChunkLength ? (size_t)(Length - Done) : ChunkLength;
        if (!ReadAt(From, Chunk.data(), Take, FromAt + Done, 0) || !WriteAt(To, Chunk.data(), Take, ToAt + Done, WriteOp))
            return 0;
        Done += Take;
    }
    return 1;
}

int FlushToDisk(HANDLE Handle)
{
    if (PlannedFailure(OpFlush)) return 0;
    return FlushFileBuffers(Handle) != 0 || Remember();
}
