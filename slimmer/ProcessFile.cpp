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

std::u16string FolderOf(const std::u16string& Path)
{
    for (size_t At = Path.size(); At-- > 1;)
        if (Path[At] == PathSeparator) return Path.substr(0, At);
    return Path;
}

int CreateDirectoryTree(const std::u16string& Path)
{
    std::u16string Parent = FolderOf(Path);
    if (Parent.size() == Path.size()) return 0;  // no separator: no parent to make it in
    if (GetPathAttributes(Parent) == NO_PATH_ATTRIBUTES && !CreateDirectoryTree(Parent)) return 0;
    return CreateOneFolder(Path);
}

// Each of the two tag buffers holds the whole tag, header included.
static uint32_t TagBufferSize(const FileImage* Image) { return Image->TagSize + 10; }

int SlimImage(FileImage* Image, int InPlace)
{
    Image->DataEnd = Image->BytesRead;
    Image->AudioStart = 0;
    Image->StagedFrames = nullptr;
    Image->RebuiltTag = nullptr;
    Image->RebuiltTagLength = 0;
    if (Image->BytesRead > 0 && Image->Data[0] == 0x52) return SlimUntouched;  // "R": a RIFF wrapper, left alone

    Image->HasId3v1 = HasId3v1Tag(Image);
    int Header = ReadId3v2Header(Image->Data, Image->BytesRead, &Image->AudioStart, &Image->TagVersion,
                                 &Image->TagSize, &Image->ExtendedHeaderSize, &Image->PaddingSize);
    if (Header == Id3v2PastData) return SlimUntouched;
    Image->HasId3v2 = Header == Id3v2Found;
    if (Image->HasId3v2 && Image->TagVersion != TagVersion22 && Image->TagVersion != TagVersion23 &&
        !(Image->TagVersion == TagVersion24 && Image->AcceptId3v24))
        return SlimUntouched;
    if (!Image->HasId3v1 && !Image->HasId3v2) return SlimUntouched;

    if (Image->HasId3v2)
    {
        Image->StagedFrames = ObtainBuffer(TagBufferSize(Image));
        if (Image->StagedFrames) Image->RebuiltTag = ObtainBuffer(TagBufferSize(Image));
        if (!Image->RebuiltTag) return SlimNoMemory;
        FilterFrames(Image);
        RebuildTag(Image);
        if (!SkipStackedTags(Image)) return SlimUntouched;
    }

    FindAudioStart(Image);
    if (!StripTrailingTags(Image)) return SlimUntouched;
    // An audio start found only inside the trailing tags leaves no audio.
    if (Image->DataEnd < Image->AudioStart) return SlimUntouched;

    // In place, a file that already is one ID3v1 block behind its audio stays.
    if (InPlace && Image->HasId3v1 && !Image->HasId3v2 &&
        (uint64_t)Image->DataEnd - Image->AudioStart + Id3v1BlockLength == Image->BytesRead)
        return SlimUntouched;

    PlaceId3v1Block(Image);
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

// Opens the file and reads it whole into Image's Data, which gets room for
// one more ID3v1 block, zeroed. Answers 1 when it was read, the file still
// open; else 0 with *Outcome set, the file closed and nothing held.
static int ReadFileImage(const std::u16string& FilePath, PlatformFile* File, FileImage* Image, int* Outcome)
{
    *Outcome = FileUntouched;
    if (!OpenFileExclusive(FilePath, File)) return 0;  // read-only or in use: left as found
    uint64_t Size = 0;
    if (GetOpenFileSize(File, &Size))
    {
        // 4 GiB or more is too large for one buffer.
        if (Size + Id3v1BlockLength <= 0xFFFFFFFFu) Image->Data = ObtainBuffer((uint32_t)Size + Id3v1BlockLength);
        if (!Image->Data) *Outcome = FileNoMemory;
    }
    if (Image->Data)
    {
        Image->BytesRead = (uint32_t)Size;
        Image->DataCapacity = (uint32_t)Size + Id3v1BlockLength;
        std::memset(Image->Data + Image->BytesRead, 0, Id3v1BlockLength);
        if (ReadWholeFile(File, Image->Data, Image->BytesRead)) return 1;
        ReleaseBuffer(Image->Data, Image->DataCapacity);
        Image->Data = nullptr;
    }
    CloseFile(File);
    return 0;
}

int WriteResultAtOnce(PlatformFile* Source, const std::u16string& FilePath, const std::u16string& OutputPath,
                      const WritePiece* Pieces, int PieceCount)
{
    if (!OutputPath.empty())
    {
        std::u16string Folder = FolderOf(OutputPath);
        int There = GetPathAttributes(Folder) != NO_PATH_ATTRIBUTES || CreateDirectoryTree(Folder);
        return There && WriteNewFile(OutputPath, Pieces, PieceCount) ? FileRewritten : FileWriteFailed;
    }
    PendingReplace Pending;
    int Begun = BeginReplaceFileContents(Source, FilePath, Pieces, PieceCount, &Pending);
    if (Begun == ReplacePending) Begun = FinishReplaceFileContents(&Pending) ? ReplaceDone : ReplaceFailed;
    return Begun == ReplaceDone ? FileRewritten : FileWriteFailed;
}

int ProcessFile(const std::u16string& FilePath, const std::u16string& OutputPath, ResultWriter* Writer)
{
    if (!IsMp3Name(FilePath)) return FileNotMp3;
    PlatformFile File;
    FileImage Image = {};
    Image.FilePath = FilePath;
    Image.OutputPath = OutputPath;
    int Outcome = FileUntouched;
    if (!ReadFileImage(FilePath, &File, &Image, &Outcome)) return Outcome;

    int Slimmed = SlimImage(&Image, OutputPath.empty());
    Outcome = Slimmed == SlimNoMemory ? FileNoMemory : FileUntouched;
    if (Slimmed == SlimWrite)
    {
        WritePiece Pieces[2];
        int PieceCount = GetResultPieces(&Image, Pieces);
        Outcome = Writer ? Writer->Write(Writer->Context, &File, FilePath, OutputPath, Pieces, PieceCount)
                         : WriteResultAtOnce(&File, FilePath, OutputPath, Pieces, PieceCount);
    }
    ReleaseTagBuffers(&Image);
    ReleaseBuffer(Image.Data, Image.DataCapacity);
    CloseFile(&File);  // nothing when the writer took it over
    return Outcome;
}
