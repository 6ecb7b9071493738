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

TEST(Trailer, WorkedLayouts)
{
    Bytes Sound = Audio(2000);
    Bytes First = Id3v1Block("first"), Last = Id3v1Block("last");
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
        // Regression: an APE size beyond the data leaves the file alone.
        {"ApeSizePastTheData", Cat({Audio(64), Text("APETAGEX"), Bytes{0xD0, 7, 0, 0, 0xFF, 0xFF, 0, 0}, Repeat(0, 16), Last}), SlimUntouched, {}},
        // Regression: a lone pair inside a stacked block is no audio start;
        // every byte before the blocks stays.
        {"ChancePairInsideTrailingTags", Cat({Repeat(0x33, 300), Text("TAG"), Bytes{0x20, 0xFF, 0xFB}, Repeat(0x20, 122), Last}), SlimWrite, Cat({Repeat(0x33, 300), Last})},
        // Regression: an APE tag of 131 bytes (32 + 67 + 32) has the "TAG" of
        // its header's "APETAGEX" 128 bytes before its end.
        {"Ape131BetweenBlocks", Cat({Sound, First, ApeTag(67, 1), Last}), SlimWrite, Cat({Sound, Last})},
        {"Ape131BehindBlockAndId3v2", Cat({EmptyTag(), Sound, First, ApeTag(67, 1)}), SlimWrite, Cat({EmptyTag(), Sound, EmptyBuiltBlock()})},
        {"Ape131BeforeBlock", Cat({Sound, ApeTag(67, 1), Last}), SlimWrite, Cat({Sound, Last})},
        {"Ape131AloneIsNoBlock", Cat({Sound, ApeTag(67, 1)}), SlimUntouched, {}},
        {"Ape131BehindId3v2", Cat({EmptyTag(), Sound, ApeTag(67, 1)}), SlimWrite, Cat({EmptyTag(), Sound, EmptyBuiltBlock()})},
    };
    for (const LayoutCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        Bytes Written;
        EXPECT_EQ(Case.Result, SlimBytes(Case.File, 1, &Written));
        EXPECT_EQ(Case.Written, Written);
    }
}

// The AudioStart that FindAudioStart leaves for Data, searched from 0 up to
// DataEnd, with AudioFrameFound in *Found.
uint32_t AudioStartOf(Bytes Data, uint32_t DataEnd, int* Found = nullptr)
{
    FileImage Image = {};
    Image.BytesRead = (uint32_t)Data.size();
    Data.resize(Data.size() + 128, 0);
    Image.Data = Data.data();
    Image.DataEnd = DataEnd;
    FindAudioStart(&Image);
    if (Found) *Found = Image.AudioFrameFound;
    return (uint32_t)Image.AudioStart;
}

// A Layer III frame of Length bytes: the header FF Second Third 00, then
// filler bytes without FF.
Bytes Frame(uint8_t Second, uint8_t Third, size_t Length)
{
    return Cat({Bytes{0xFF, Second, Third, 0}, Repeat(0x11, Length - 4)});
}

struct ChainCase
{
    const char* Name;
    uint8_t Second;
    uint8_t Third;  // bitrate index, sample-rate index, padding bit
    size_t Length;  // the frame length the header gives
};

// Each second byte of a Layer III header, each version's bit rates and
// sample rates and the padding bit: a frame is confirmed by the header one
// frame length behind it, and by no header a byte nearer or farther.
TEST(Trailer, FrameConfirmedByTheNextHeader)
{
    const ChainCase Cases[] = {
        {"Mpeg1", 0xFB, 0x90, 417},            // 128 kbit/s, 44.1 kHz
        {"Mpeg1Crc", 0xFA, 0x90, 417},
        {"Mpeg2", 0xF3, 0x90, 261},            // 80 kbit/s, 22.05 kHz
        {"Mpeg2Crc", 0xF2, 0x94, 240},         // 80 kbit/s, 24 kHz
        {"Mpeg25", 0xE3, 0x90, 522},           // 80 kbit/s, 11.025 kHz
        {"Mpeg25Crc", 0xE2, 0x98, 720},        // 80 kbit/s, 8 kHz
        {"Mpeg1Padded", 0xFB, 0x92, 418},      // the padding bit adds a byte
        {"Mpeg1Fastest", 0xFB, 0xE0, 1044},    // 320 kbit/s, 44.1 kHz
        {"Mpeg1Slowest48k", 0xFB, 0x14, 96},   // 32 kbit/s, 48 kHz
        {"Mpeg1At32k", 0xFB, 0x98, 576},       // 128 kbit/s, 32 kHz
        {"Mpeg2Fastest16k", 0xF3, 0xE8, 720},  // 160 kbit/s, 16 kHz
        {"Mpeg25Slowest", 0xE3, 0x12, 53},     // 8 kbit/s, 11.025 kHz, padded
    };
    for (const ChainCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        Bytes Next = {0xFF, Case.Second, Case.Third, 0};
        for (int Off = -1; Off <= 1; Off++)
        {
            SCOPED_TRACE(Off);
            Bytes Chain = Cat({Repeat(0x22, 3), Frame(Case.Second, Case.Third, Case.Length + Off), Next});
            int Found = -1;
            uint32_t Start = AudioStartOf(Chain, (uint32_t)Chain.size(), &Found);
            EXPECT_EQ(Off == 0 ? 3u : 0u, Start);
            EXPECT_EQ(Off == 0 ? 1 : 0, Found);
        }
        // All four bytes of the second header lie before the end of the range.
        Bytes Chain = Cat({Frame(Case.Second, Case.Third, Case.Length), Next});
        int Found = -1;
        EXPECT_EQ(0u, AudioStartOf(Chain, (uint32_t)Chain.size() - 1, &Found));
        EXPECT_EQ(0, Found);
    }
}

TEST(Trailer, HeadersThatConfirmNothing)
{
    // Each invalid header stands 417 bytes before a valid one, where a 128
    // kbit/s frame at 44.1 kHz would end; that one has none behind it.
    Bytes Good = Frame(0xFB, 0x90, 417), Lone = {0xFF, 0xFB, 0x90, 0};
    const struct { const char* Name; Bytes Data; } Cases[] = {
        {"LoneHeader", Cat({Good, Repeat(0x11, 600)})},
        {"BitrateIndex0", Cat({Frame(0xFB, 0x00, 417), Lone})},
        {"BitrateIndex15", Cat({Frame(0xFB, 0xF0, 417), Lone})},
        {"SampleRateIndex3", Cat({Frame(0xFB, 0x9C, 417), Lone})},
        // 128 kbit/s at 44.1 kHz, then at 48 kHz (384 bytes).
        {"OtherSampleRateBehind", Cat({Good, Frame(0xFB, 0x94, 384)})},
        // MPEG-2 at 16 kHz is 360 bytes at 80 kbit/s; MPEG-1 behind it.
        {"OtherVersionBehind", Cat({Frame(0xF3, 0x98, 360), Frame(0xFB, 0x98, 576)})},
        {"Layer2Chain", Cat({Frame(0xFD, 0x90, 417), Frame(0xFD, 0x90, 417), Frame(0xFD, 0x90, 417)})},
        {"Layer1Chain", Cat({Frame(0xFF, 0x90, 417), Frame(0xFF, 0x90, 417)})},
        {"HeaderAtTheEnd", Bytes{0, 0xFF, 0xFB, 0x90}},
        {"NoPair", {1, 2, 3, 4}},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        int Found = -1;
        EXPECT_EQ(0u, AudioStartOf(Case.Data, (uint32_t)Case.Data.size(), &Found));
        EXPECT_EQ(0, Found);
    }
}

TEST(Trailer, ChancePairsBeforeTheAudioAreJunk)
{
    // A valid header with none behind it, and a pair with an invalid third
    // byte, stand in the junk; the chain behind them is the audio.
    Bytes Junk = Cat({Repeat(0x33, 10), Frame(0xFB, 0x90, 50), Bytes{0xFF, 0xFA, 0xF0, 0}, Repeat(0x33, 7)});
    Bytes Data = Cat({Junk, Audio(1500)});
    int Found = 0;
    EXPECT_EQ(Junk.size(), AudioStartOf(Data, (uint32_t)Data.size(), &Found));
    EXPECT_EQ(1, Found);
    // The search enters where it is told: a chain before it is not seen.
    FileImage Image = {};
    Data.resize(Data.size() + 128, 0);
    Image.Data = Data.data();
    Image.BytesRead = Image.DataEnd = (uint32_t)Data.size() - 128;
    Image.AudioStart = (uint32_t)Junk.size() + 1;
    FindAudioStart(&Image);
    EXPECT_EQ(Junk.size() + 417, Image.AudioStart);
}

// ADTS AAC frames of Length bytes (MPEG-4 AAC LC, 44.1 kHz, stereo), the
// header FF F1 and its 13-bit frame length, the payload without FF.
Bytes AdtsFrames(int Count, size_t Length)
{
    Bytes Result;
    for (int I = 0; I < Count; I++)
    {
        Bytes Frame = {0xFF, 0xF1, 0x50, (uint8_t)(0x80 | ((Length >> 11) & 3)), (uint8_t)(Length >> 3),
                       (uint8_t)(((Length & 7) << 5) | 0x1F), 0xFC};
        for (size_t At = Frame.size(); At < Length; At++) Frame.push_back((uint8_t)(0x21 + (At * 7 + I) % 90));
        Result = Cat({Result, Frame});
    }
    return Result;
}

// Regression: other audio under an .mp3 name, with a chance FF FA (a valid
// Layer III header) inside, loses no byte behind its ID3v2.3 tag.
TEST(Trailer, OtherAudioKeepsEveryByte)
{
    Bytes Chance = {0xFF, 0xFA, 0x90, 0x64};
    Bytes Aac = AdtsFrames(6, 371);
    std::copy(Chance.begin(), Chance.end(), Aac.begin() + 919);
    // MPEG-1 Layer II frames, FF FD, 160 kbit/s at 44.1 kHz (522 bytes).
    Bytes Layer2 = Cat({Frame(0xFD, 0x90, 522), Frame(0xFD, 0x90, 522), Frame(0xFD, 0x90, 522)});
    std::copy(Chance.begin(), Chance.end(), Layer2.begin() + 700);
    Bytes TagFrames = Cat({Text("TIT2"), Bytes{0, 0, 0, 5, 0, 0, 0}, Text("Song")});
    Bytes Tag = Cat({Id3v2Header(3, 0, (uint32_t)TagFrames.size()), TagFrames});
    for (const Bytes& Sound : {Aac, Layer2})
    {
        Bytes Written;
        ASSERT_EQ(SlimWrite, SlimBytes(Cat({Tag, Sound}), 1, &Written));
        ASSERT_EQ(Tag.size() + Sound.size() + 128, Written.size());
        EXPECT_EQ(Sound, Bytes(Written.begin() + (long)Tag.size(), Written.end() - 128));
        EXPECT_EQ(0, std::memcmp(Written.data() + Written.size() - 128, "TAGSong", 7));
    }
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
