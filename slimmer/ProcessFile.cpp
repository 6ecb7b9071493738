#include "slimmer/ProcessFile.h"

#include <cstring>

#include "slimmer/FrameFilter.h"
#include "slimmer/Id3v2Header.h"
#include "slimmer/ImageBytes.h"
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

// What a buffer that could not be had makes of the file: too large, when it
// was too large to ask for (see IsTooLargeToHold), else a memory failure.
static int LackOfMemory(FileImage* Image)
{
    return Image->TooLarge ? LeaveAlone(Image, LeftTooLarge) : SlimNoMemory;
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
    const uint8_t* Block = Image->Source ? Image->Block : Image->Data + Image->DataEnd;
    return std::memcmp(Block, Before, Id3v1BlockLength) == 0;
}

// Copies the 128 bytes at DataEnd to Before, zeros behind the end of the file.
static void KeepBytesAtDataEnd(FileImage* Image, uint8_t* Before)
{
    std::memset(Before, 0, Id3v1BlockLength);
    uint64_t Left = Image->BytesRead - Image->DataEnd;
    uint32_t Length = Left < Id3v1BlockLength ? (uint32_t)Left : Id3v1BlockLength;
    const uint8_t* Bytes = Length > 0 ? BytesAt(Image, Image->DataEnd, Length, 1) : nullptr;
    if (Bytes) std::memcpy(Before, Bytes, Length);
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
    Image->ReadFailed = 0;
    Image->TooLarge = 0;
    if (!ReachTagAt(Image, 0)) return Image->ReadFailed ? SlimReadFailed : LackOfMemory(Image);
    if (Image->BytesRead > 0 && Image->Data[0] == 0x52) return LeaveAlone(Image, LeftNotMpeg);  // "R": a RIFF wrapper

    Image->HasId3v1 = HasId3v1Tag(Image);
    if (Image->ReadFailed) return SlimReadFailed;
    uint32_t Cursor = 0;
    int Header = ReadId3v2Header(Image->Data, HeadBytes(Image), &Cursor, &Image->TagVersion, &Image->TagSize,
                                 &Image->ExtendedHeaderSize, &Image->PaddingSize, Image->AcceptId3v24);
    Image->AudioStart = Cursor;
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
        if (!Image->RebuiltTag)
        {
            Image->TooLarge = IsTooLargeToHold(TagBufferSize(Image));
            return LackOfMemory(Image);
        }
        FilterFrames(Image);
        RebuildTag(Image);
        int Skipped = SkipStackedTags(Image);
        if (Image->ReadFailed) return SlimReadFailed;
        if (Skipped < 0) return LackOfMemory(Image);
        if (!Skipped) return LeaveAlone(Image, LeftNotMpeg);
    }

    // The window may hold bytes of the head from before the tag stages.
    ForgetWindow(Image);
    FindAudioStart(Image);
    if (!StripTrailingTags(Image)) return Image->ReadFailed ? SlimReadFailed : LeaveAlone(Image, LeftNotMpeg);
    if (Image->ReadFailed) return SlimReadFailed;
    // An audio start found only inside the trailing tags leaves no audio.
    if (Image->DataEnd < Image->AudioStart) return LeaveAlone(Image, LeftNotMpeg);

    // In place, a file that already is one ID3v1 block behind its audio stays.
    if (InPlace && Image->HasId3v1 && !Image->HasId3v2 &&
        (uint64_t)Image->DataEnd - Image->AudioStart + Id3v1BlockLength == Image->BytesRead)
        return LeaveAlone(Image, LeftAlreadySlim);

    uint8_t Before[Id3v1BlockLength];  // Data holds 128 bytes from DataEnd on: DataEnd <= BytesRead
    KeepBytesAtDataEnd(Image, Before);
    PlaceId3v1Block(Image);
    if (Image->ReadFailed) return SlimReadFailed;
    Image->SameAsFile = ResultIsTheFile(Image, Before);
    return SlimWrite;
}

int GetResultPieces(const FileImage* Image, WritePiece* Pieces)
{
    int Count = 0;
    if (Image->HasId3v2) Pieces[Count++] = {Image->RebuiltTag, Image->RebuiltTagLength};
    if (!Image->Source)
    {
        Pieces[Count++] = {Image->Data + Image->AudioStart, Image->DataEnd + Id3v1BlockLength - Image->AudioStart};
        return Count;
    }
    // The audio stays in the file, copied from there; the block is the image's.
    if (Image->DataEnd > Image->AudioStart)
        Pieces[Count++] = {nullptr, Image->DataEnd - Image->AudioStart, Image->Source, Image->AudioStart};
    Pieces[Count++] = {Image->Block, Id3v1BlockLength};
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

// Opens the file for Image to read in parts (see ImageBytes.h). A file whose
// result goes elsewhere (OnlyRead) is opened to be read. Answers 1 when it
// was opened, the file still open; else 0 with Result's Outcome set, the
// file closed and nothing held.
static int ReadFileImage(const std::u16string& FilePath, const PlatformFolder* Folder, int OnlyRead,
                         PlatformFile* File, FileImage* Image, FileResult* Result)
{
    int* Outcome = &Result->Outcome;
    *Outcome = FileUntouched;
    int Opened = 0;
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
    if (GetOpenFileSize(File, &Size))
    {
        if (StartFileRead(File))
        {
            Image->Source = File;
            Image->BytesRead = Size;
            return 1;
        }
        Result->FailureKind = LastFailureKind();
        *Outcome = Result->FailureKind == FailureNoResources ? FileNoMemory : FileReadFailed;
        Result->FailureText = LastFailureText();
    }
    if (*Outcome == FileUntouched) Result->Reason = ReasonOfRefusal(File->Refusal);
    CloseFile(File);
    return 0;
}

// Tells in Result that a read of the file failed: the system's failure.
static void TellReadFailure(FileResult* Result)
{
    Result->FailureKind = LastFailureKind();
    Result->Outcome = Result->FailureKind == FailureNoResources ? FileNoMemory : FileReadFailed;
    Result->FailureText = LastFailureText();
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
    // The read ends here, with its checks, as that of a file read whole would.
    // A file only read that another program wrote to meanwhile is in use
    // (see EndFileRead); any other failure is the read's.
    if (Slimmed == SlimReadFailed || !EndFileRead(&File))
    {
        if (Slimmed == SlimReadFailed || File.Refusal != OpenRefusedInUse)
            TellReadFailure(Result);
        else
            Result->Reason = ReasonOfRefusal(File.Refusal);
        ReleaseTagBuffers(&Image);
        ReleaseImageBytes(&Image);
        CloseFile(&File);
        return Result->Outcome;
    }
    Result->Outcome = Slimmed == SlimNoMemory ? FileNoMemory : FileUntouched;
    Result->Reason = Image.LeftReason;
    Result->DroppedFrames = Image.DroppedFrames;
    Result->NoAudioFrame = (Slimmed == SlimWrite || Image.LeftReason == LeftAlreadySlim) && !Image.AudioFrameFound;
    if (Slimmed == SlimWrite)
    {
        WritePiece Pieces[3];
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
    ReleaseImageBytes(&Image);
    CloseFile(&File);  // nothing when the writer took it over
    return Result->Outcome;
}
