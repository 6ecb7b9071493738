#include "slimmer/ProcessFile.h"

#include <cstring>

#include "slimmer/FrameFilter.h"
#include "slimmer/Id3v2Header.h"
#include "slimmer/Trailer.h"

int IsMp3Name(const std::u16string& Path)
{
    static const char16_t Ending[] = u".mp3";
    if (Path.size() < 5) return 0;
    for (size_t I = 0; I < 4; I++)
    {
        char16_t C = Path[Path.size() - 4 + I];
        if (C >= u'A' && C <= u'Z') C = (char16_t)(C - u'A' + u'a');
        if (C != Ending[I]) return 0;
    }
    return 1;
}

// Each of the two tag buffers holds the whole tag, header included.
static uint32_t TagBufferSize(const FileImage* Image) { return Image->TagSize + 10; }

// Leaves the file alone for Reason: answers SlimUntouched.
static int LeaveAlone(FileImage* Image, int Reason)
{
    Image->LeftReason = Reason;
    return SlimUntouched;
}

// Answers 1 when the result is the file as read: as long, the tag rebuilt as
// it stood (not unsynchronised, which the reader undid in place), the audio
// where it was and the block as it was (Before: the 128 bytes at DataEnd
// before the block was placed there).
static int ResultIsTheFile(const FileImage* Image, const uint8_t* Before)
{
    uint32_t TagPart = Image->HasId3v2 ? Image->RebuiltTagLength : 0;
    if ((uint64_t)TagPart + Image->DataEnd + Id3v1BlockLength - Image->AudioStart != Image->BytesRead) return 0;
    if (Image->AudioStart != TagPart) return 0;
    if (Image->HasId3v2 && ((Image->Data[5] & 0x80) != 0 || std::memcmp(Image->RebuiltTag, Image->Data, TagPart) != 0))
        return 0;
    return std::memcmp(Image->Data + Image->DataEnd, Before, Id3v1BlockLength) == 0;
}

int SlimImage(FileImage* Image, int InPlace)
{
    Image->DataEnd = Image->BytesRead;
    Image->AudioStart = 0;
    Image->StagedFrames = nullptr;
    Image->RebuiltTag = nullptr;
    Image->RebuiltTagLength = 0;
    Image->LeftReason = LeftUnsaid;
    Image->SameAsFile = 0;
    Image->AudioFrameFound = 0;
    if (Image->BytesRead > 0 && Image->Data[0] == 0x52) return LeaveAlone(Image, LeftNotMpeg);  // "R": a RIFF wrapper

    Image->HasId3v1 = HasId3v1Tag(Image);
    int Header = ReadId3v2Header(Image->Data, Image->BytesRead, &Image->AudioStart, &Image->TagVersion,
                                 &Image->TagSize, &Image->ExtendedHeaderSize, &Image->PaddingSize, Image->AcceptId3v24);
    if (Header == Id3v2PastData) return LeaveAlone(Image, LeftNotMpeg);
    Image->HasId3v2 = Header == Id3v2Found;
    if (Image->HasId3v2 && Image->TagVersion != TagVersion22 && Image->TagVersion != TagVersion23 &&
        !(Image->TagVersion == TagVersion24 && Image->AcceptId3v24))
        return LeaveAlone(Image, Image->TagVersion == TagVersion24 ? LeftId3v24 : LeftOtherVersion);
    if (!Image->HasId3v1 && !Image->HasId3v2) return LeaveAlone(Image, LeftNoTag);

    if (Image->HasId3v2)
    {
        Image->StagedFrames = ObtainBuffer(TagBufferSize(Image));
        if (Image->StagedFrames) Image->RebuiltTag = ObtainBuffer(TagBufferSize(Image));
        if (!Image->RebuiltTag) return SlimNoMemory;
        FilterFrames(Image);
        RebuildTag(Image);
        if (!SkipStackedTags(Image)) return LeaveAlone(Image, LeftNotMpeg);
    }

    FindAudioStart(Image);
    if (!StripTrailingTags(Image)) return LeaveAlone(Image, LeftNotMpeg);
    // An audio start found only inside the trailing tags leaves no audio.
    if (Image->DataEnd < Image->AudioStart) return LeaveAlone(Image, LeftNotMpeg);

    // In place, a file that already is one ID3v1 block behind its audio stays.
    if (InPlace && Image->HasId3v1 && !Image->HasId3v2 &&
        (uint64_t)Image->DataEnd - Image->AudioStart + Id3v1BlockLength == Image->BytesRead)
        return LeaveAlone(Image, LeftAlreadySlim);

    uint8_t Before[Id3v1BlockLength];  // Data holds 128 bytes from DataEnd on: DataEnd <= BytesRead
    std::memcpy(Before, Image->Data + Image->DataEnd, Id3v1BlockLength);
    PlaceId3v1Block(Image);
    Image->SameAsFile = ResultIsTheFile(Image, Before);
    return SlimWrite;
}

int GetResultPieces(const FileImage* Image, WritePiece* Pieces)
{
    int Count = 0;
    if (Image->HasId3v2) Pieces[Count++] = {Image->RebuiltTag, Image->RebuiltTagLength};
    Pieces[Count++] = {Image->Data + Image->AudioStart, Image->DataEnd + Id3v1BlockLength - Image->AudioStart};
    return Count;
}

void ReleaseTagBuffers(FileImage* Image)
{
    ReleaseBuffer(Image->StagedFrames, TagBufferSize(Image));
    ReleaseBuffer(Image->RebuiltTag, TagBufferSize(Image));
    Image->StagedFrames = nullptr;
    Image->RebuiltTag = nullptr;
}

// Answers the reason a file that could not be opened or read is left alone.
static int ReasonOfRefusal(int Refusal)
{
    if (Refusal == OpenRefusedReadOnly || Refusal == OpenRefusedReadOnlyVolume) return LeftReadOnly;
    if (Refusal == OpenRefusedOtherUsersLink) return LeftOtherUsersLink;
    if (Refusal == OpenRefusedForeignCopy) return LeftForeignCopy;
    return Refusal == OpenRefusedNotAFile ? LeftNotAFile : LeftUnreadable;
}

// A file for which no buffer can be had is too large when it is longer than
// this; for a shorter one the run is out of memory. MP3 files are seldom a
// tenth of it, and a buffer of it is a small part of any machine's memory.
static const uint64_t LargeFileLength = (uint64_t)64 << 20;

// Answers 1 when a buffer for a file of Size bytes, with room for one more
// ID3v1 block, is not to be asked for: it would take 4 GiB or more, or more
// memory than the run may take.
static int IsTooLarge(uint64_t Size)
{
    return Size >= 0xFFFFFFFFu - Id3v1BlockLength || Size + Id3v1BlockLength > MemoryLimit();
}

// Obtains Image's buffer for a file of Size bytes. Answers 1 when it did;
// else 0 with *Outcome FileNoMemory, or *TooLarge 1 for a file too large.
static int ObtainImageBuffer(uint64_t Size, FileImage* Image, int* Outcome, int* TooLarge)
{
    if (!IsTooLarge(Size)) Image->Data = ObtainBuffer((uint32_t)Size + Id3v1BlockLength);
    if (Image->Data) return 1;
    *TooLarge = IsTooLarge(Size) || Size > LargeFileLength;
    if (!*TooLarge) *Outcome = FileNoMemory;
    return 0;
}

// Opens the file and reads it whole into Image's Data, which gets room for
// one more ID3v1 block, zeroed. A file whose result goes elsewhere (OnlyRead)
// is opened to be read. Answers 1 when it was read, the file still open;
// else 0 with Result's Outcome set (a failed read with the system's
// failure; the reason of a file left alone), the file closed and nothing
// held.
static int ReadFileImage(const std::u16string& FilePath, const PlatformFolder* Folder, int OnlyRead,
                         PlatformFile* File, FileImage* Image, FileResult* Result)
{
    int* Outcome = &Result->Outcome;
    *Outcome = FileUntouched;
    int Opened = 0, TooLarge = 0;
    if (OnlyRead)
        Opened = OpenFileToRead(Folder, FilePath, File);
    else if (Folder)
        Opened = OpenFileExclusiveIn(Folder, FilePath.substr(FilePath.rfind(PathSeparator) + 1), FilePath, File);
    else
        Opened = OpenFileExclusive(FilePath, File);
    if (!Opened)
    {
        // Read-only or in use: left as found. With no descriptor left, no
        // other file can be opened either.
        if (File->Refusal == OpenRefusedNoResources) *Outcome = FileNoMemory;
        if (*Outcome == FileUntouched) Result->Reason = ReasonOfRefusal(File->Refusal);
        if (File->Refusal == OpenRefusedForeignCopy) Result->CompletingCopy = File->CopyPath;
        return 0;
    }
    uint64_t Size = 0;
    if (GetOpenFileSize(File, &Size) && ObtainImageBuffer(Size, Image, Outcome, &TooLarge))
    {
        Image->BytesRead = (uint32_t)Size;
        Image->DataCapacity = (uint32_t)Size + Id3v1BlockLength;
        std::memset(Image->Data + Image->BytesRead, 0, Id3v1BlockLength);
        if (ReadWholeFile(File, Image->Data, Image->BytesRead)) return 1;
        // A file only read that another program wrote to meanwhile is in
        // use (see ReadWholeFile); any other failure is the read's.
        if (File->Refusal != OpenRefusedInUse)
        {
            Result->FailureKind = LastFailureKind();
            *Outcome = Result->FailureKind == FailureNoResources ? FileNoMemory : FileReadFailed;
            Result->FailureText = LastFailureText();
        }
        ReleaseBuffer(Image->Data, Image->DataCapacity);
        Image->Data = nullptr;
    }
    if (*Outcome == FileUntouched) Result->Reason = TooLarge ? LeftTooLarge : ReasonOfRefusal(File->Refusal);
    CloseFile(File);
    return 0;
}

int ProcessFile(const std::u16string& FilePath, const std::u16string& OutputPath, const SlimOptions* Options,
                ResultWriter* Writer, FileResult* Result, const PlatformFolder* Folder)
{
    FileResult Own;
    if (!Result) Result = &Own;
    *Result = FileResult();
    Result->FilePath = FilePath;
    Result->Outcome = FileNotMp3;
    if (!IsMp3Name(FilePath)) return FileNotMp3;
    static const SlimOptions NoOptions = {};
    if (!Options) Options = &NoOptions;
    PlatformFile File;
    FileImage Image = {};
    Image.AcceptId3v24 = Options->AcceptId3v24;
    Result->Outcome = FileUntouched;
    if (!ReadFileImage(FilePath, Folder, !OutputPath.empty(), &File, &Image, Result))
    {
        // In place, a file system mounted read-only refuses every file the
        // same way: a write failure, which stops the job. Into an output
        // folder the source is only read (where the system opens it so).
        if (File.Refusal == OpenRefusedReadOnlyVolume && OutputPath.empty())
        {
            Result->Outcome = FileWriteFailed;
            Result->Reason = LeftUnsaid;
            Result->FailureKind = FailureReadOnlyVolume;
            Result->FailureText = LastFailureText();
        }
        return Result->Outcome;
    }
    Result->SizeBefore = Image.BytesRead;

    int InPlace = OutputPath.empty();
    int Slimmed = SlimImage(&Image, InPlace);
    Result->Outcome = Slimmed == SlimNoMemory ? FileNoMemory : FileUntouched;
    Result->Reason = Image.LeftReason;
    Result->DroppedFrames = Image.DroppedFrames;
    Result->NoAudioFrame = (Slimmed == SlimWrite || Image.LeftReason == LeftAlreadySlim) && !Image.AudioFrameFound;
    if (Slimmed == SlimWrite)
    {
        WritePiece Pieces[2];
        int PieceCount = GetResultPieces(&Image, Pieces);
        Result->SizeAfter += TotalLength(Pieces, PieceCount);
        if (InPlace && Options->SkipIdentical && Image.SameAsFile)
        {
            Result->Identical = 1;
            Result->Outcome = FileRewritten;
        }
        else
        {
            Result->Outcome = Writer->Write(Writer->Context, &File, Result, OutputPath, Pieces, PieceCount);
        }
    }
    ReleaseTagBuffers(&Image);
    ReleaseBuffer(Image.Data, Image.DataCapacity);
    CloseFile(&File);  // nothing when the writer took it over
    return Result->Outcome;
}
