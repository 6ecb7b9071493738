// The rewrite of a file read in parts against the rewrite of the same file
// held whole: the same decisions and the same bytes, around every boundary
// of the parts (the head that grows tag by tag, the window that the search
// for the first frame and the trailer scan move over the file).
#include <gtest/gtest.h>

#include <cstring>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "TestSupport.h"
#include "platform/Platform.h"
#include "slimmer/ImageBytes.h"
#include "slimmer/ProcessFile.h"

namespace {

// The bytes searched for a frame at a time in these tests: the window holds
// them and 4096 more.
const uint32_t SmallScan = 1000;
const uint32_t SmallWindow = SmallScan + 4096;

// What a rewrite decided and made.
struct Outcome
{
    int Result;
    int LeftReason;
    int SameAsFile;
    int AudioFrameFound;
    uint64_t AudioStart;
    uint64_t DataEnd;
    std::string DroppedFrames;
    Bytes Written;
};

// The bytes of the result's pieces, pieces of the file read from it.
Bytes PiecesBytes(const WritePiece* Pieces, int PieceCount)
{
    Bytes All;
    for (int I = 0; I < PieceCount; I++)
    {
        size_t At = All.size();
        All.resize(At + (size_t)Pieces[I].Length);
        EXPECT_EQ(1, CopyPieceBytes(Pieces[I], 0, All.data() + At, (uint32_t)Pieces[I].Length));
    }
    return All;
}

Outcome Finish(FileImage* Image, int Result)
{
    Outcome Made = {Result, Image->LeftReason, Image->SameAsFile, Image->AudioFrameFound, Image->AudioStart,
                    Image->DataEnd, Image->DroppedFrames, {}};
    if (Result == SlimWrite)
    {
        WritePiece Pieces[3];
        Made.Written = PiecesBytes(Pieces, GetResultPieces(Image, Pieces));
    }
    ReleaseTagBuffers(Image);
    return Made;
}

// The rewrite of File held whole, as the fuzz target runs it.
Outcome SlimWhole(const Bytes& File, int InPlace)
{
    Bytes Data(File);
    Data.resize(File.size() + Id3v1BlockLength, 0);
    FileImage Image = {};
    Image.Data = Data.data();
    Image.DataCapacity = (uint32_t)Data.size();
    Image.BytesRead = File.size();
    return Finish(&Image, SlimImage(&Image, InPlace));
}

// The rewrite of the file at Path read in parts of ScanLength bytes, the
// head growing HeadStep bytes at a time.
Outcome SlimInParts(const std::u16string& Path, int InPlace, uint32_t ScanLength, uint32_t HeadStep)
{
    PlatformFile File;
    Outcome Failed = {-1, 0, 0, 0, 0, 0, {}, {}};
    if (!OpenFileExclusive(Path, &File)) return Failed;
    FileImage Image = {};
    Image.Source = &File;
    Image.BytesRead = File.Size;
    Image.ScanLength = ScanLength;
    Image.HeadStep = HeadStep;
    Outcome Made = Finish(&Image, SlimImage(&Image, InPlace));
    ReleaseImageBytes(&Image);
    CloseFile(&File);
    return Made;
}

void ExpectSame(const Outcome& Whole, const Outcome& Parts)
{
    EXPECT_EQ(Whole.Result, Parts.Result);
    EXPECT_EQ(Whole.LeftReason, Parts.LeftReason);
    EXPECT_EQ(Whole.SameAsFile, Parts.SameAsFile);
    EXPECT_EQ(Whole.AudioFrameFound, Parts.AudioFrameFound);
    EXPECT_EQ(Whole.AudioStart, Parts.AudioStart);
    EXPECT_EQ(Whole.DataEnd, Parts.DataEnd);
    EXPECT_EQ(Whole.DroppedFrames, Parts.DroppedFrames);
    EXPECT_TRUE(Whole.Written == Parts.Written) << "the bytes differ: " << Whole.Written.size() << " against "
                                                << Parts.Written.size();
}

// A tag of the given frames, padded with Padding zero bytes.
Bytes Tag(uint8_t Major, uint8_t Flags, const Bytes& Frames, uint32_t Padding)
{
    return Cat({Id3v2Header(Major, Flags, (uint32_t)Frames.size() + Padding), Frames, Repeat(0, Padding)});
}

Bytes Frames()
{
    return Cat({Frame("TIT2", Cat({Repeat(0, 1), Text("Title")})), Frame("TPE1", Cat({Repeat(0, 1), Text("Artist")})),
                Frame("APIC", Repeat(0x42, 300)), Frame("TXXX", Repeat(0x43, 50))});
}

// Junk without an FF byte: no frame header can start in it.
Bytes Junk(size_t Length) { return Repeat(0x11, Length); }

// A tag whose stored body is unsynchronised: every FF byte is followed by a
// zero that the reader takes out, in place in the head.
Bytes UnsynchronisedTag(size_t Pairs)
{
    Bytes Body = Frame("TIT2", Cat({Repeat(0, 1), Text("Sync")}));
    for (size_t I = 0; I < Pairs; I++) Body.insert(Body.end(), {0xFF, 0x00, 0x20});
    return Cat({Id3v2Header(3, 0x80, (uint32_t)Body.size()), Body});
}

struct StreamCase
{
    const char* Name;
    Bytes File;
};

std::vector<StreamCase> Cases()
{
    const Bytes V1 = Id3v1Block("end");
    std::vector<StreamCase> All = {
        {"TagAudioBlock", Cat({Tag(3, 0, Frames(), 100), Audio(20000), V1})},
        {"AudioStartInTheSecondPiece", Cat({Tag(3, 0, Frames(), 0), Junk(1500), Audio(9000), V1})},
        // A header two bytes before the end of the bytes searched first: its
        // check reads into the bytes behind them.
        {"FrameAtTheEndOfAPiece", Cat({Id3v2Header(3, 0, 0), Junk(SmallScan - 2), Audio(5000), V1})},
        {"FrameAtTheStartOfAPiece", Cat({Id3v2Header(3, 0, 0), Junk(SmallScan), Audio(5000), V1})},
        {"ExactlyOneWindow", Cat({Id3v2Header(3, 0, 0), Audio(SmallWindow - 10 - 128), V1})},
        {"OneByteMoreThanAWindow", Cat({Id3v2Header(3, 0, 0), Audio(SmallWindow - 10 - 127), V1})},
        {"ExactlyOnePieceSearched", Cat({Id3v2Header(3, 0, 0), Audio(SmallScan), V1})},
        {"NoFrameAnywhere", Cat({Tag(3, 0, Frames(), 0), Junk(30000), V1})},
        {"TrailersLongerThanAWindow", Cat({Tag(3, 0, Frames(), 0), Audio(9000), ApeTag(12000, 1), V1, V1, V1})},
        {"ManyStackedBlocks", Cat({Tag(3, 0, Frames(), 0), Audio(9000), Repeat(0, 0)})},
        {"ApeStraddlingTheWindow", Cat({Tag(3, 0, Frames(), 0), Audio(9000), ApeTag(SmallWindow - 40, 1), V1})},
        {"ApeSizePastTheStart", Cat({Tag(3, 0, Frames(), 0), Audio(9000), ApeTag(100, 0)})},
        // In small pieces the head grows 64 KiB at a time; it reaches 4 KiB
        // behind a tag.
        {"TagEndingAtTheFirstHeadStep", Cat({Tag(3, 0, Frames(), 65536 - 10 - (uint32_t)Frames().size()), Audio(9000), V1})},
        {"TagCrossingTheFirstHeadStep", Cat({Tag(3, 0, Frames(), 70000), Audio(9000), V1})},
        {"StackedTagsAcrossHeadSteps", Cat({Tag(3, 0, Frames(), 62000), Tag(3, 0, Frames(), 90000), Audio(9000), V1})},
        {"StackedTagPastTheEnd", Cat({Tag(3, 0, Frames(), 62000), Id3v2Header(3, 0, 200000), Audio(9000)})},
        // The trailer scan's window reaches back into a head that the
        // resynchronisation changed in place.
        {"UnsynchronisedHeadUnderTheWindow", Cat({UnsynchronisedTag(22000), Audio(2000), V1})},
        {"UnsynchronisedLeftoversSearched", Cat({UnsynchronisedTag(30000), Junk(3000), Audio(70000), V1})},
        {"Id3v1Only", Cat({Audio(20000), V1})},
        {"Id3v1OnlyWithJunk", Cat({Junk(7000), Audio(20000), Id3v1Block("old"), V1})},
        {"Version24", Cat({Tag(4, 0, Frames(), 30), Audio(20000), V1})},
        {"RiffWrapper", Cat({Text("RIFF"), Audio(9000), V1})},
        {"NoTagAtAll", Audio(20000)},
        {"Empty", {}},
        {"TagOnly", Tag(3, 0, Frames(), 0)},
    };
    Bytes Stacked = Cat({Tag(3, 0, Frames(), 0), Audio(9000)});
    for (int I = 0; I < 100; I++) Stacked = Cat({Stacked, V1});  // 12,800 bytes of blocks
    All[9].File = Stacked;
    return All;
}

struct StreamingTest : EngineTest
{
};

TEST_F(StreamingTest, ReadInPartsGivesTheBytesOfTheWholeFile)
{
    std::u16string Path = Folder.Join(u"a.mp3");
    for (const StreamCase& Case : Cases())
    {
        for (int InPlace = 0; InPlace <= 1; InPlace++)
        {
            for (uint32_t Scan : {SmallScan, 0u})
            {
                SCOPED_TRACE(std::string(Case.Name) + (InPlace ? " in place" : " to output") +
                             (Scan ? " small pieces" : " pieces of 1 MiB"));
                ASSERT_EQ(1, WriteWholeFile(Path, Case.File));
                ExpectSame(SlimWhole(Case.File, InPlace), SlimInParts(Path, InPlace, Scan, Scan ? 64u << 10 : 0));
            }
        }
    }
}

// The writers copy the piece of the file at its shift: the file written into
// an output folder and in place is the result held whole would give.
TEST_F(StreamingTest, WritersCopyThePieceOfTheFile)
{
    Bytes File = Cat({Tag(3, 0, Frames(), 5000), Junk(3000), Audio(9u << 20), ApeTag(300, 1), Id3v1Block("x")});
    Outcome Whole = SlimWhole(File, 1);
    ASSERT_EQ(SlimWrite, Whole.Result);
    std::u16string Source = Folder.Join(u"a.mp3"), Output = Folder.Join(u"out/a.mp3");
    ASSERT_EQ(1, WriteWholeFile(Source, File));
    ASSERT_EQ(1, MakeFolders(Folder.Join(u"out")));
    EXPECT_EQ(FileRewritten, ProcessFileAtOnce(Source, Output));
    Bytes Written;
    ASSERT_EQ(1, ReadFileBytes(Output, &Written));
    EXPECT_TRUE(Whole.Written == Written) << "into an output folder";
    EXPECT_EQ(FileRewritten, ProcessFileAtOnce(Source, u""));
    ASSERT_EQ(1, ReadFileBytes(Source, &Written));
    EXPECT_TRUE(Whole.Written == Written) << "in place";
}

#ifndef _WIN32
// Over 4 GiB, made sparse: the decisions and the pieces are those of the
// same head and tail around a short middle, the middle being longer by what
// the file is.
TEST_F(StreamingTest, FileOverFourGigabytes)
{
    const Bytes Head = Cat({Tag(3, 0, Frames(), 100), Junk(1500), Audio(5000)});
    const Bytes Tail = Cat({Audio(3000), ApeTag(200, 1), Id3v1Block("a"), Id3v1Block("b")});
    const uint64_t Huge = (4ull << 30) + 12345;
    std::u16string Path = Folder.Join(u"huge.mp3");
    ASSERT_EQ(1, WriteWholeFile(Path, Head));
    std::string Name = U8(Path);
    int Fd = open(Name.c_str(), O_WRONLY);
    ASSERT_GE(Fd, 0);
    ASSERT_EQ(0, ftruncate(Fd, (off_t)(Huge - Tail.size())));  // sparse: no space is used
    ASSERT_EQ((ssize_t)Tail.size(), pwrite(Fd, Tail.data(), Tail.size(), (off_t)(Huge - Tail.size())));
    close(Fd);
    const size_t Middle = 20000;
    Outcome Short = SlimWhole(Cat({Head, Repeat(0, Middle), Tail}), 1);
    ASSERT_EQ(SlimWrite, Short.Result);
    uint64_t Longer = Huge - (Head.size() + Middle + Tail.size());

    PlatformFile File;
    ASSERT_EQ(1, OpenFileExclusive(Path, &File));
    FileImage Image = {};
    Image.Source = &File;
    Image.BytesRead = File.Size;
    ASSERT_EQ(SlimWrite, SlimImage(&Image, 1));
    EXPECT_EQ(Short.AudioStart, Image.AudioStart);
    EXPECT_EQ(Short.DataEnd + Longer, Image.DataEnd);
    EXPECT_EQ(Short.AudioFrameFound, Image.AudioFrameFound);
    EXPECT_EQ(0, Image.SameAsFile);
    WritePiece Pieces[3];
    int Count = GetResultPieces(&Image, Pieces);
    ASSERT_EQ(3, Count);
    EXPECT_EQ(Short.Written.size() + Longer, TotalLength(Pieces, Count));
    // The tag, the first and the last bytes of the audio, and the block.
    const size_t Edge = Head.size() + 4000;
    Bytes Front(Edge), Back(Tail.size() + 4000);
    ASSERT_EQ(1, CopyPieceBytes(Pieces[1], 0, Front.data() + Pieces[0].Length, (uint32_t)(Edge - Pieces[0].Length)));
    std::memcpy(Front.data(), Pieces[0].Data, (size_t)Pieces[0].Length);
    size_t BackAudio = Back.size() - Id3v1BlockLength;
    ASSERT_EQ(1, CopyPieceBytes(Pieces[1], Pieces[1].Length - BackAudio, Back.data(), (uint32_t)BackAudio));
    std::memcpy(Back.data() + BackAudio, Pieces[2].Data, Id3v1BlockLength);
    EXPECT_TRUE(Bytes(Short.Written.begin(), Short.Written.begin() + (long)Edge) == Front);
    EXPECT_TRUE(Bytes(Short.Written.end() - (long)Back.size(), Short.Written.end()) == Back);
    ReleaseTagBuffers(&Image);
    ReleaseImageBytes(&Image);
    CloseFile(&File);
}
#endif

}  // namespace
