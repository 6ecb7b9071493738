/*
 * Checks which leading and trailing bytes of an MP3 file are dropped and which ID3v1 block ends
 * the result. The first test sends whole files through SlimBytes and compares both the result code
 * and the bytes written. The other tests fill a FileImage by hand and call one step on it:
 * FindAudioStart, StripTrailingTags, HasId3v1Tag or PlaceId3v1Block. The image points into a local
 * Bytes buffer, which must outlive it and has 128 spare bytes behind the data.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "TestSupport.h"
#include "slimmer/ProcessFile.h"
#include "slimmer/Trailer.h"

namespace {

// The block built from an ID3v2 tag that holds none of the ID3v1 frames.
Bytes EmptyBuiltBlock()
{
    Bytes Block(128, 0);
    std::memcpy(Block.data(), "TAG", 3);
    // The last byte is the genre; 255 means none, while 0 would name a real genre.
    Block[127] = 255;
    return Block;
}

// An ID3v2.3 tag that keeps nothing, and what it is rebuilt as.
Bytes EmptyTag() { return Id3v2Header(3, 0, 0); }

struct LayoutCase
{
    const char* Name;
    Bytes File;
    int Result;
    // Stays empty where the file is expected to be left untouched.
    Bytes Written;
};

// Without a leading ID3v2 tag the file's last block survives; with one, a block built from that
// tag takes its place. One APE tag at most goes: SecondApeStays loses ApeTag(30, 1) and keeps
// ApeTag(20, 1).
TEST(Trailer, WorkedLayouts)
{
    Bytes Sound = Audio(2000);
    Bytes First = Id3v1Block("first"), Last = Id3v1Block("last");
    // In SyncOnlyInsideTrailingTags the first block is 3 + 3 + 122 = 128 bytes and holds FF FB at
    // offset 304, beyond the 300 bytes that remain once both blocks are off.
    const LayoutCase Cases[] = {
        {"TwoBlocksBecomeTheLastOne", Cat({Sound, First, Last}), SlimWrite, Cat({Sound, Last})},
        {"ApeWithoutHeaderBehindId3v2", Cat({EmptyTag(), Sound, ApeTag(50, 0)}), SlimWrite, Cat({EmptyTag(), Sound, EmptyBuiltBlock()})},
        {"ApeWithHeaderBeforeBlock", Cat({Sound, ApeTag(50, 1), Last}), SlimWrite, Cat({Sound, Last})},
        {"BlockBeforeApeBehindId3v2", Cat({EmptyTag(), Sound, First, ApeTag(40, 0)}), SlimWrite, Cat({EmptyTag(), Sound, EmptyBuiltBlock()})},
        {"BytesBeforeTheAudio", Cat({Repeat(0x33, 77), Sound, Last}), SlimWrite, Cat({Sound, Last})},
        {"StrayBytesBehindTheTag", Cat({EmptyTag(), Repeat(0x00, 9), Sound}), SlimWrite, Cat({EmptyTag(), Sound, EmptyBuiltBlock()})},
        {"OwnBlockReplacedByBuiltOne", Cat({EmptyTag(), Sound, Last}), SlimWrite, Cat({EmptyTag(), Sound, EmptyBuiltBlock()})},
        {"ApeOnlyIsUntouched", Cat({Sound, ApeTag(50, 1)}), SlimUntouched, {}},
        {"ThreeBlocksBecomeOne", Cat({Sound, First, First, Last}), SlimWrite, Cat({Sound, Last})},
        {"AudioWithOneBlockStays", Cat({Sound, Last}), SlimUntouched, {}},
        {"SecondApeStays", Cat({Sound, ApeTag(20, 1), ApeTag(30, 1), Last}), SlimWrite, Cat({Sound, ApeTag(20, 1), Last})},
        // Regression: MPEG-2 and MPEG-2.5 frames start FF F3, FF F2, FF E3, FF E2.
        {"Mpeg2AudioKeepsItsFrames", Cat({Repeat(0x33, 5), Audio(900, 0xF3), Last}), SlimWrite, Cat({Audio(900, 0xF3), Last})},
        {"Mpeg25AudioKeepsItsFrames", Cat({Repeat(0x33, 5), Audio(900, 0xE2), Last}), SlimWrite, Cat({Audio(900, 0xE2), Last})},
        // Regression: an APE size beyond the data, and an audio start found
        // only in the trailing tags, leave the file alone.
        {"ApeSizePastTheData", Cat({Audio(64), Text("APETAGEX"), Bytes{0xD0, 7, 0, 0, 0xFF, 0xFF, 0, 0}, Repeat(0, 16), Last}), SlimUntouched, {}},
        {"SyncOnlyInsideTrailingTags", Cat({Repeat(0x33, 300), Text("TAG"), Bytes{0x20, 0xFF, 0xFB}, Repeat(0x20, 122), Last}), SlimUntouched, {}},
    };
    for (const LayoutCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        // Fresh for each case, so an untouched file compares against empty bytes and not an
        // earlier result.
        Bytes Written;
        EXPECT_EQ(Case.Result, SlimBytes(Case.File, 1, &Written));
        EXPECT_EQ(Case.Written, Written);
    }
}

// Answers the AudioStart that FindAudioStart leaves for Data, searched up to DataEnd.
uint32_t AudioStartOf(Bytes Data, uint32_t DataEnd)
{
    FileImage Image = {};
    // Taken before the resize, so the padding does not count as data.
    Image.BytesRead = (uint32_t)Data.size();
    Data.resize(Data.size() + 128, 0);
    // Fetched after the resize, which may move the buffer.
    Image.Data = Data.data();
    Image.DataEnd = DataEnd;
    FindAudioStart(&Image);
    return Image.AudioStart;
}

// Bits 1 and 2 of the second byte give the layer, and just Layer III (01) counts. In
// Layer1IsNoStart, FF FF at offset 1 is refused, yet its second FF opens the pair FF FB at 2, so
// the search must advance by single bytes.
TEST(Trailer, AudioStartPairs)
{
    struct { const char* Name; Bytes Data; uint32_t AudioStart; } Cases[] = {
        {"Mpeg1", {0, 0xFF, 0xFB, 0}, 1},
        {"Mpeg1Crc", {0, 0xFF, 0xFA, 0}, 1},
        {"Mpeg2", {0, 0xFF, 0xF3, 0}, 1},
        {"Mpeg2Crc", {0, 0xFF, 0xF2, 0}, 1},
        {"Mpeg25", {0, 0xFF, 0xE3, 0}, 1},
        {"Mpeg25Crc", {0, 0xFF, 0xE2, 0}, 1},
        {"Layer2IsNoStart", {0, 0xFF, 0xFD, 0, 0}, 0},
        {"Layer1IsNoStart", {0, 0xFF, 0xFF, 0xFB}, 2},
        {"NoPair", {1, 2, 3, 4}, 0},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        EXPECT_EQ(Case.AudioStart, AudioStartOf(Case.Data, (uint32_t)Case.Data.size()));
    }
    // A pair that starts at DataEnd - 1 counts; one at DataEnd does not.
    EXPECT_EQ(3u, AudioStartOf({0, 0, 0, 0xFF, 0xFB}, 4));
    // Above, FF is at 3 and FB at 4, so the byte at DataEnd itself gets read; here FF is already
    // at 4.
    EXPECT_EQ(0u, AudioStartOf({0, 0, 0, 0, 0xFF, 0xFB}, 4));
}

// The size in an APE footer leaves out the 32-byte header, so a tag with a header needs 32 more
// bytes removed to get back to the end of the audio.
TEST(Trailer, ApeTagLosesSizeAndHeader)
{
    Bytes Sound = Audio(500);
    for (int WithHeader = 0; WithHeader <= 1; WithHeader++)
    {
        SCOPED_TRACE(WithHeader);
        Bytes File = Cat({Sound, ApeTag(100, WithHeader)});
        FileImage Image = {};
        File.resize(File.size() + 128, 0);
        Image.Data = File.data();
        Image.BytesRead = Image.DataEnd = (uint32_t)File.size() - 128;
        EXPECT_EQ(1, StripTrailingTags(&Image));
        EXPECT_EQ(Sound.size(), Image.DataEnd);
    }
}

// One byte short of a block: looking 128 bytes back from the end would land before the buffer.
TEST(Trailer, ShortDataHasNoBlock)
{
    Bytes File = Cat({Text("TAG"), Repeat(0x20, 124)});  // 127 bytes
    FileImage Image = {};
    File.resize(File.size() + 128, 0);
    Image.Data = File.data();
    Image.BytesRead = Image.DataEnd = 127;
    EXPECT_EQ(0, HasId3v1Tag(&Image));
    EXPECT_EQ(127u, Image.DataEnd);
}

TEST(Trailer, BuiltBlockLayout)
{
    // 128 bytes of data, then room for the block placed at DataEnd.
    Bytes Data(128 + 128, 0);
    FileImage Image = {};
    Image.Data = Data.data();
    Image.BytesRead = Image.DataEnd = 128;
    Image.HasId3v2 = 1;
    std::memset(&Image.Id3v1, 0, sizeof Image.Id3v1);
    std::memset(Image.Id3v1.Title, 'T', 30);  // fills its field: no zero in the block
    std::memcpy(Image.Id3v1.Artist, "Artist", 6);
    std::memcpy(Image.Id3v1.Album, "Album", 5);
    std::memcpy(Image.Id3v1.Year, "2003", 4);
    // 28 and not 30, because a zero byte and the track number take the field's last two places: 3
    // + 30 + 30 + 30 + 4 + 28 = 125, then 0, 7 and 17 make 128.
    std::memset(Image.Id3v1.Comment, 'C', 28);
    Image.Id3v1.Track = 7;
    Image.Id3v1.Genre = 17;
    PlaceId3v1Block(&Image);
    const uint8_t* Block = Data.data() + 128;
    Bytes Expected = Cat({Text("TAG"), Repeat('T', 30), Text("Artist"), Repeat(0, 24), Text("Album"), Repeat(0, 25),
                          Text("2003"), Repeat('C', 28), Bytes{0, 7, 17}});
    EXPECT_EQ(Expected, Bytes(Block, Block + 128));
}

}  // namespace
