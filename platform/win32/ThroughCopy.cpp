// The write through a file of more than one name on Windows. Such a file
// cannot be replaced by a new one without splitting its names apart, so the
// result is first written whole to a copy beside it, with what identifies the
// file, and put on the disk; then it is written over the file, which is
// flushed, and the copy removed. A failure on the way puts the old contents
// back; when even that fails, the copy stays, and the next run that opens the
// file completes the write from it (Recovery.cpp).
#include "platform/win32/ThroughCopy.h"

#include <vector>

#include "platform/FaultPlan.h"
#include "platform/ResultCopy.h"
#include "platform/TempName.h"
#include "platform/win32/Attributes.h"
#include "platform/win32/Io.h"
#include "platform/win32/NewFiles.h"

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

int NameOfBytes(const std::string& Bytes, std::u16string* Name)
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

// Makes the copy of the result in Pieces for the file of Information beside
// Destination, its header first, and puts it on the disk. Answers its handle,
// or INVALID_HANDLE_VALUE.
static HANDLE MakeCopy(const std::u16string& Destination, const BY_HANDLE_FILE_INFORMATION& Information,
                       const std::vector<uint8_t>& HeaderBytes, const WritePiece* Pieces, int PieceCount,
                       std::u16string* CopyPath)
{
    if (PlannedFailure(OpCreateFile)) return INVALID_HANDLE_VALUE;
    NameTaking New = {INVALID_HANDLE_VALUE, 1, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_ATTRIBUTE_NORMAL};
    if (!TakeBoundName(&New, Destination, Information, TemporaryCopy, CopyPath))
    {
        Remember();
        return INVALID_HANDLE_VALUE;
    }
    WritePiece Header = {HeaderBytes.data(), (uint32_t)HeaderBytes.size()};
    if (!WritePieces(New.Handle, 0, &Header, 1) || !WritePieces(New.Handle, Header.Length, Pieces, PieceCount) ||
        !FlushToDisk(New.Handle))
    {
        DiscardTemporaryFile(New.Handle, *CopyPath);
        return INVALID_HANDLE_VALUE;
    }
    return New.Handle;
}

// Writes the result over the open file itself. A longer result first extends
// the file, so a full disk fails before the first byte changes.
static int WriteThroughHandle(HANDLE Handle, uint64_t OldSize, const WritePiece* Pieces, int PieceCount)
{
    uint64_t Total = TotalLength(Pieces, PieceCount);
    if (Total > OldSize && !CutAt(Handle, Total)) return 0;
    if (!WritePieces(Handle, 0, Pieces, PieceCount)) return 0;
    if (!CutAt(Handle, Total)) return 0;
    return FlushToDisk(Handle);
}

// The old contents of a file written through, kept to be put back when the
// write fails: in memory when they are short, else in a scratch file beside.
struct OldContents
{
    uint8_t* Bytes = nullptr;
    HANDLE File = INVALID_HANDLE_VALUE;
    uint64_t Size = 0;
};
static const uint64_t OldInMemoryLength = (uint64_t)8 << 20;

// Keeps the Size bytes of Source in Old. Answers 1 when it did.
static int KeepOldContents(const PlatformFile* Source, uint64_t Size, const std::u16string& Destination,
                           OldContents* Old)
{
    Old->Size = Size;
    if (Size <= OldInMemoryLength)
    {
        Old->Bytes = ObtainBuffer((uint32_t)Size);
        if (!Old->Bytes) return FailWith(ERROR_NOT_ENOUGH_MEMORY);
        return ReadAt(HandleOf(Source), Old->Bytes, (size_t)Size, 0, 0);
    }
    Old->File = CreateScratchFile(Destination);
    WritePiece Whole = {nullptr, Size, Source, 0};
    return Old->File != INVALID_HANDLE_VALUE && WritePieces(Old->File, 0, &Whole, 1);
}

static void ReleaseOldContents(OldContents* Old)
{
    ReleaseBuffer(Old->Bytes, (uint32_t)Old->Size);
    if (Old->File != INVALID_HANDLE_VALUE) CloseHandle(Old->File);  // and it is gone
    Old->Bytes = nullptr;
    Old->File = INVALID_HANDLE_VALUE;
}

// Puts the old contents Old back into the file Handle after a failed write,
// not planned to fail: it is the way back after a failure, whose error it
// keeps. Answers 1 when the file is as it was, on the disk.
static int PutBack(HANDLE Handle, const OldContents& Old)
{
    DWORD Error = RememberedError();
    int Back = (Old.Bytes ? WriteAt(Handle, Old.Bytes, (size_t)Old.Size, 0, 0)
                          : CopyBytes(Old.File, 0, Handle, 0, Old.Size, 0)) &&
               CutAt(Handle, Old.Size) && FlushFileBuffers(Handle);
    FailWith(Error);
    return Back;
}

int ReplaceThroughCopy(PlatformFile* Source, const std::u16string& Destination,
                       const BY_HANDLE_FILE_INFORMATION& Information, const WritePiece* Pieces, int PieceCount,
                       int KeepTimes)
{
    HANDLE SourceHandle = HandleOf(Source);
    uint64_t OldSize = FileSizeOf(Information);
    CopyHeader Header = {};
    DescribeForCopy(Source, IdentityOf(Information), OldSize, Pieces, PieceCount, KeepTimes, &Header);
    Header.TargetName = NameBytesOf(Destination);
    // The file is read where it is, for the hashes and the copy; then its old
    // contents are kept, and the result is written over it from the copy.
    const WritePiece Old = {nullptr, OldSize, Source, 0};
    int Hashed = HashForCopy(Old, Pieces, PieceCount, &Header) || FailWith(ERROR_NOT_ENOUGH_MEMORY);
    std::vector<uint8_t> HeaderBytes;
    if (Hashed) HeaderBytes = EncodeCopyHeader(Header);
    std::u16string CopyPath;
    HANDLE Copy = Hashed ? MakeCopy(Destination, Information, HeaderBytes, Pieces, PieceCount, &CopyPath)
                         : INVALID_HANDLE_VALUE;
    if (Copy == INVALID_HANDLE_VALUE)
        return Hashed && LastFailureKind() == FailureAccessDenied ? ReplaceRefused : ReplaceFailed;
    OldContents Kept;
    int HasOld = KeepOldContents(Source, OldSize, Destination, &Kept);
    PlatformFile CopyFile = {};
    CopyFile.Handle = (intptr_t)Copy;
    WritePiece Result = {nullptr, Header.ResultLength, &CopyFile, HeaderBytes.size()};
    int Done = HasOld && WriteThroughHandle(SourceHandle, OldSize, &Result, 1) &&
               (!KeepTimes || KeepTimesOf(SourceHandle, Source));
    // Only a file that cannot be put back needs the copy; one whose old
    // contents could not be kept was not written.
    int CopyNeeded = !Done && HasOld && !PutBack(SourceHandle, Kept);
    ReleaseOldContents(&Kept);
    CloseHandle(Copy);
    if (!CopyNeeded) DeleteFileW(Wide(CopyPath));
    return Done ? ReplaceDone : ReplaceFailed;
}
