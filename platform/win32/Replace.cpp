// The replace of a file's contents on Windows, done whole in its first step
// (BeginReplaceFileContents): the result is written to a new file beside the
// source, put on the disk and put in the source's place by ReplaceFileW, or
// by MoveFileExW where that cannot; a file of more than one name is written
// through itself instead (ThroughCopy.cpp). The later steps have nothing to do.
#include "platform/win32/Replace.h"

#include "platform/FaultPlan.h"
#include "platform/Platform.h"
#include "platform/win32/Attributes.h"
#include "platform/win32/Io.h"
#include "platform/win32/NewFiles.h"
#include "platform/win32/Paths.h"
#include "platform/win32/ThroughCopy.h"

int MoveOver(const std::u16string& TemporaryPath, const std::u16string& Destination)
{
    return MoveFileExW(Wide(TemporaryPath), Wide(Destination), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0 ||
           Remember();
}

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
        FailWith(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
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

// Answers the file that the source's name SourcePath leads to, as the system
// is to see it: a symbolic link is followed, so the file it names is
// replaced and the link stays. The empty string when the system does not tell.
static std::u16string DestinationOf(HANDLE SourceHandle, const std::u16string& SourcePath)
{
    std::u16string Destination = SystemPath(SourcePath);
    DWORD NameAttributes = GetFileAttributesW(Wide(Destination));
    if (NameAttributes == INVALID_FILE_ATTRIBUTES || (NameAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return Destination;
    return FinalPathOf(SourceHandle);
}

// Writes the result into a new file beside Destination, with the attributes
// the source of Information keeps and, with KeepTimes, its times; puts it on
// the disk and closes it, *TemporaryPath naming it. Answers ReplaceDone when
// that is done; ReplaceRefused when the folder refuses new files (the source
// is left alone, as a read-only one is); ReplaceFailed on any other failure,
// nothing of the new file left.
static int WriteResultBeside(const PlatformFile* Source, const BY_HANDLE_FILE_INFORMATION& Information,
                             const std::u16string& Destination, const WritePiece* Pieces, int PieceCount, int KeepTimes,
                             std::u16string* TemporaryPath)
{
    HANDLE Handle = CreateTemporaryFile(Destination, AttributesOfNewFile(Information), TemporaryPath);
    if (Handle == INVALID_HANDLE_VALUE) return LastFailureKind() == FailureAccessDenied ? ReplaceRefused : ReplaceFailed;
    if (!WritePieces(Handle, 0, Pieces, PieceCount) || (KeepTimes && !KeepTimesOf(Handle, Source)) ||
        !FlushToDisk(Handle))
    {
        DiscardTemporaryFile(Handle, *TemporaryPath);
        return ReplaceFailed;
    }
    CloseHandle(Handle);
    return ReplaceDone;
}

// The whole replace, in one step: the source is held without sharing until
// the new file takes its place, and closed on return. Answers a ReplaceResult.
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
    std::u16string Destination = DestinationOf(SourceHandle, SourcePath);
    if (Destination.empty())
    {
        Remember();
        CloseFile(Source);
        return ReplaceFailed;
    }
    std::u16string TemporaryPath;
    int Written = WriteResultBeside(Source, Information, Destination, Pieces, PieceCount, KeepTimes, &TemporaryPath);
    // The source is held without sharing, which would refuse the replacement.
    CloseFile(Source);
    if (Written != ReplaceDone) return Written;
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

int IsReplaceSettling(const PendingReplace*) { return 0; }

int SettleReplaceFileContents(PendingReplace*, int, const SettleTiming&) { return ReplaceDone; }

void AbandonReplaceFileContents(PendingReplace*) {}
