#include "slimmer/ProcessFile.h"

#include <cstring>
#include <vector>

#include "platform/Platform.h"
#include "shell/JobState.h"
#include "slimmer/FrameFilter.h"
#include "slimmer/Id3v2Header.h"
#include "slimmer/Trailer.h"

static const char16_t MemoryMessageEnding[] = u"　\n\nメモリ不足です　";
static const char16_t WriteMessageEnding[] = u"　\n\n書き込みに失敗しました　";

// Answers 1 when the path ends in ".mp3", in any letter case, after at least
// one more character.
static int HasMp3Name(const std::u16string& Path)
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

// In-place results of a walk that wait to be put in place together. Each is
// written beside its source with its write-out started; once the group is
// full their flushes are waited for one after the other, by which time most
// of the data is on the disk and one commit of the file system serves many
// files, where a flush right after each write costs a commit per file. Used
// by the walk's worker only.
struct GroupedReplace
{
    PendingReplace Pending;
    std::u16string FilePath;
};
static std::vector<GroupedReplace> ReplaceGroup;
static uint64_t ReplaceGroupBytes;  // bytes of the results in the group
static int InWalk;                  // 1 between BeginWalkOfFiles and EndWalkOfFiles
static const size_t ReplaceGroupFileLimit = 64;
static const uint64_t ReplaceGroupByteLimit = (uint64_t)64 << 20;

// Puts the files of the group in place in the order they were written, each
// counted as rewritten once it is there. The first that fails is reported
// and stops the job; the files behind it are given up and stay as they were.
// Answers 0 when one failed.
static int FinishReplaceGroup()
{
    int Failed = 0;
    for (GroupedReplace& Entry : ReplaceGroup)
    {
        if (Failed)
        {
            AbandonReplaceFileContents(&Entry.Pending);
        }
        else if (FinishReplaceFileContents(&Entry.Pending))
        {
            Job.RewrittenCount++;
        }
        else
        {
            ShowUserMessage(Entry.FilePath + WriteMessageEnding, MESSAGE_PLAIN);
            Job.AbortRequested = 1;
            Failed = 1;
        }
    }
    ReplaceGroup.clear();
    ReplaceGroupBytes = 0;
    return !Failed;
}

// The output folder of the last file written: the files of one folder come
// one after another, and their folder, once there, is not looked up again for
// each of them. Forgotten when a walk begins.
static std::u16string FolderThere;

void BeginWalkOfFiles()
{
    InWalk = 1;
    FolderThere.clear();
}

void EndWalkOfFiles()
{
    FinishReplaceGroup();
    InWalk = 0;
}

// Shows "<path>　\n\n<what went wrong>" and stops the job after this file.
// The files of the replace group were done before this one began, so they
// are put in place first; when one of them fails, the job stopped there,
// before this file, which stays as it was and is not reported.
static void ReportAndAbort(const std::u16string& FilePath, const char16_t* Ending)
{
    if (!FinishReplaceGroup()) return;
    ShowUserMessage(FilePath + Ending, MESSAGE_PLAIN);
    Job.AbortRequested = 1;
}

// Answers the folder part of Path: everything before its last separator,
// searched down to index 1; the whole path when there is none.
static std::u16string FolderOf(const std::u16string& Path)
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
    if (Image->HasId3v2 && Image->TagVersion != TagVersion22 && Image->TagVersion != TagVersion23)
        return SlimUntouched;
    if (!Image->HasId3v1 && !Image->HasId3v2) return SlimUntouched;

    if (Image->HasId3v2)
    {
        uint32_t BufferSize = Image->TagSize + 10;
        Image->StagedFrames = ObtainBuffer(BufferSize);
        if (Image->StagedFrames) Image->RebuiltTag = ObtainBuffer(BufferSize);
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

// Releases the two tag buffers, whichever were obtained.
static void ReleaseTagBuffers(FileImage* Image)
{
    ReleaseBuffer(Image->StagedFrames, Image->TagSize + 10);
    ReleaseBuffer(Image->RebuiltTag, Image->TagSize + 10);
    Image->StagedFrames = nullptr;
    Image->RebuiltTag = nullptr;
}

int ProcessFile(const std::u16string& FilePath, const std::u16string& OutputPath, int* Rewritten)
{
    *Rewritten = 0;
    if (!HasMp3Name(FilePath)) return 0;
    if (Job.AbortRequested) return 1;

    PlatformFile File;
    if (!OpenFileExclusive(FilePath, &File)) return 1;  // read-only or in use: left as found
    uint64_t Size = 0;
    if (!GetOpenFileSize(&File, &Size))
    {
        CloseFile(&File);
        return 1;
    }
    if (Size + Id3v1BlockLength > 0xFFFFFFFFu)  // 4 GiB or more: too large for one buffer
    {
        CloseFile(&File);
        ReportAndAbort(FilePath, MemoryMessageEnding);
        return 1;
    }

    FileImage Image = {};
    Image.FilePath = FilePath;
    Image.OutputPath = OutputPath;
    Image.BytesRead = (uint32_t)Size;
    Image.DataCapacity = (uint32_t)Size + Id3v1BlockLength;
    Image.Data = ObtainBuffer(Image.DataCapacity);
    if (!Image.Data)
    {
        CloseFile(&File);
        ReportAndAbort(FilePath, MemoryMessageEnding);
        return 1;
    }
    std::memset(Image.Data + Image.BytesRead, 0, Id3v1BlockLength);
    if (!ReadWholeFile(&File, Image.Data, Image.BytesRead))
    {
        ReleaseBuffer(Image.Data, Image.DataCapacity);
        CloseFile(&File);
        return 1;
    }

    int InPlace = OutputPath.empty();
    int Slimmed = SlimImage(&Image, InPlace);
    if (Slimmed == SlimWrite)
    {
        WritePiece Pieces[2];
        int PieceCount = 0;
        if (Image.HasId3v2) Pieces[PieceCount++] = {Image.RebuiltTag, Image.RebuiltTagLength};
        Pieces[PieceCount++] = {Image.Data + Image.AudioStart, Image.DataEnd + Id3v1BlockLength - Image.AudioStart};
        int Written = 0;
        int Grouped = 0;  // 1: waits in the replace group
        int Stopped = 0;  // 1: a file of the group failed, and the job stopped before this one
        if (InPlace && InWalk)
        {
            GroupedReplace Entry;
            Entry.FilePath = FilePath;
            int Begun = BeginReplaceFileContents(&File, FilePath, Pieces, PieceCount, &Entry.Pending);
            if (Begun == ReplaceStarted)
            {
                ReplaceGroupBytes += (uint64_t)Pieces[0].Length + (PieceCount > 1 ? Pieces[1].Length : 0);
                ReplaceGroup.push_back(std::move(Entry));
                Written = Grouped = 1;
            }
            else if (Begun == ReplaceAtOnce)
            {
                // Replaced in one step, this file is in place as soon as it
                // is written: the files before it go first.
                Stopped = !FinishReplaceGroup();
                Written = Stopped || ReplaceFileContentsAtOnce(&File, FilePath, Pieces, PieceCount);
            }
        }
        else if (InPlace)
        {
            Written = ReplaceFileContents(&File, FilePath, Pieces, PieceCount);
        }
        else
        {
            std::u16string Folder = FolderOf(OutputPath);
            int There = (InWalk && Folder == FolderThere) || GetPathAttributes(Folder) != NO_PATH_ATTRIBUTES ||
                        CreateDirectoryTree(Folder);
            FolderThere = There ? Folder : std::u16string();
            Written = There && WriteNewFile(OutputPath, Pieces, PieceCount);
        }
        if (!Written)
            ReportAndAbort(FilePath, WriteMessageEnding);
        else if (!Grouped && !Stopped)
            *Rewritten = 1;  // a grouped file is counted once its group put it in place
    }
    ReleaseTagBuffers(&Image);
    ReleaseBuffer(Image.Data, Image.DataCapacity);
    Image.Data = nullptr;
    CloseFile(&File);
    if (Slimmed == SlimNoMemory) ReportAndAbort(FilePath, MemoryMessageEnding);
    if (ReplaceGroup.size() >= ReplaceGroupFileLimit || ReplaceGroupBytes >= ReplaceGroupByteLimit)
        FinishReplaceGroup();
    return 1;
}
