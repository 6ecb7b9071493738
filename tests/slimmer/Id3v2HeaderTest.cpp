/*
 * Checks how an ID3v2 header at a cursor is recognised, measured and stepped over, and how the 00
 * bytes that unsynchronisation put after FF are taken out again. Two tables of byte strings are
 * run through ReadId3v2Header, once with its last argument left out and once with it set to 1, so
 * the same tag can be compared in both modes. The call may shorten a body inside the buffer it is
 * given, so the tests hand over copies and compare them with the stored bytes afterwards. Further
 * tests call RemoveUnsynchronisation directly, start at a cursor other than 0, and cut complete
 * tags at each shorter length.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "TestSupport.h"
#include "slimmer/FileImage.h"
#include "slimmer/Id3v2Header.h"

namespace {

// One row of either table: the input bytes and what the call must leave in its result, its outputs
// and the buffer. Outputs expected as 99 are those the call must not write, because the tests
// preset them to 99.
struct HeaderCase
{
    const char* Name;
    Bytes File;  // the bytes read; the header is looked for at offset 0
    // 0: no "ID3" at the cursor; 1: a tag was stepped over; 2: a tag starts here but runs past the
    // bytes read, so the cursor stays.
    int Result;
    // 22, 23 or 24 for majors 2 to 4, and 20 for any other major in the tables. It is 0 without a
    // header and is still set when the result is 2.
    int TagVersion;
    // Length of the body after any 00 bytes were dropped, without the ten header bytes and without
    // a footer.
    uint32_t TagSize;
    // For 2.3 this is the number as stored. For a kept 2.4 tag it counts its own size field, and
    // becomes the whole body when the stored number is below six or does not fit inside the body.
    uint32_t ExtendedHeaderSize;
    // Nonzero only for a 2.3 extended header of size 10: bytes 0, 0, 4, 0 after the flags give
    // 1024. With size 6 the same bytes are not taken as padding.
    uint32_t PaddingSize;
    // Ten header bytes plus TagSize, plus ten more for a 2.4 footer: FooterIn24 gives 10 + 5 + 10
    // = 25. It stays 0 unless the result is 1.
    uint32_t AudioStart;
    Bytes BodyAfter;  // the first bytes after the header once the call is done; empty: not checked
};

// Filler that is neither FF nor 00, so it can't form a pair that resynchronisation would shorten.
Bytes Tail(size_t Length) { return Repeat(0x11, Length); }

// Sizes hold seven bits per byte: 0, 0, 2, 1 is 2 * 128 + 1 = 257, and 0x82, 0x81 give the same
// because bit 7 is masked off. In UnsynchronisedBody the stored 41 FF 00 E0 42 shrinks to four
// bytes, so the audio start is 14, not 15; the second 42 in BodyAfter is the old last byte, left
// behind when the body moved up. In TrailingFFIsKept the 00 lies outside the two-byte body and
// must survive.
const HeaderCase HeaderCases[] = {
    {"NoHeaderAtAudio", Cat({Bytes{0xFF, 0xFB, 0x90, 0x00}, Tail(20)}), 0, 0, 99, 99, 99, 0, {}},
    {"LowerCaseIdIsNoHeader", Cat({Text("id3"), Bytes{3, 0, 0, 0, 0, 0, 0}, Tail(20)}), 0, 0, 99, 99, 99, 0, {}},
    {"Id32IsNoHeader", Cat({Text("ID2"), Bytes{3, 0, 0, 0, 0, 0, 0}, Tail(20)}), 0, 0, 99, 99, 99, 0, {}},
    {"MajorZeroIsCode20", Cat({Id3v2Header(0, 0, 4), Tail(20)}), 1, 20, 4, 0, 0, 14, {}},
    {"MajorOneIsCode20", Cat({Id3v2Header(1, 0, 4), Tail(20)}), 1, 20, 4, 0, 0, 14, {}},
    {"MajorFiveIsCode20", Cat({Id3v2Header(5, 0, 0), Tail(20)}), 1, 20, 0, 0, 0, 10, {}},
    {"MajorFFIsCode20", Cat({Id3v2Header(0xFF, 0, 4), Tail(20)}), 1, 20, 4, 0, 0, 14, {}},
    {"Version22", Cat({Id3v2Header(2, 0, 4), Tail(20)}), 1, 22, 4, 0, 0, 14, {}},
    {"ZeroSizeMovesByTen", Cat({Id3v2Header(3, 0, 0), Tail(20)}), 1, 23, 0, 0, 0, 10, {}},
    {"SynchsafeSize257", Cat({Text("ID3"), Bytes{3, 0, 0, 0, 0, 2, 1}, Tail(300)}), 1, 23, 257, 0, 0, 267, {}},
    {"SizeBit7Discarded", Cat({Text("ID3"), Bytes{3, 0, 0, 0x80, 0x80, 0x82, 0x81}, Tail(300)}), 1, 23, 257, 0, 0, 267, {}},
    {"UnsynchronisedBody", Cat({Id3v2Header(3, 0x80, 5), Bytes{0x41, 0xFF, 0x00, 0xE0, 0x42}, Tail(4)}),
     1, 23, 4, 0, 0, 14, {0x41, 0xFF, 0xE0, 0x42, 0x42}},
    {"UnsynchronisationRules", Cat({Id3v2Header(3, 0x80, 9), Bytes{0xFF, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0xFF}, Tail(4)}),
     1, 23, 6, 0, 0, 16, {0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
    {"TrailingFFIsKept", Cat({Id3v2Header(3, 0x80, 2), Bytes{0x41, 0xFF}, Bytes{0x00}, Tail(4)}), 1, 23, 2, 0, 0, 12, {0x41, 0xFF, 0x00}},
    {"UnsynchronisedWithoutPairs", Cat({Id3v2Header(3, 0x80, 3), Bytes{1, 2, 3}, Tail(4)}), 1, 23, 3, 0, 0, 13, {1, 2, 3}},
    {"UnsynchronisedEmpty", Cat({Id3v2Header(3, 0x80, 0), Tail(4)}), 1, 23, 0, 0, 0, 10, {}},
    {"Unsynchronised24", Cat({Id3v2Header(4, 0x80, 3), Bytes{0xFF, 0x00, 0x01}, Tail(4)}), 1, 24, 2, 0, 0, 12, {0xFF, 0x01, 0x01}},
    {"Unsynchronised20", Cat({Id3v2Header(7, 0x80, 3), Bytes{0xFF, 0x00, 0x01}, Tail(4)}), 1, 20, 2, 0, 0, 12, {0xFF, 0x01, 0x01}},
    {"ExtendedHeaderSix", Cat({Id3v2Header(3, 0x40, 30), Bytes{0, 0, 0, 6, 0, 0, 0, 0, 4, 0}, Tail(40)}), 1, 23, 30, 6, 0, 40, {}},
    {"ExtendedHeaderTen", Cat({Id3v2Header(3, 0x40, 30), Bytes{0, 0, 0, 10, 0, 0, 0, 0, 4, 0}, Tail(40)}), 1, 23, 30, 10, 1024, 40, {}},
    {"ExtendedHeaderIgnoredIn22", Cat({Id3v2Header(2, 0x40, 30), Bytes{0, 0, 0, 10, 0, 0, 0, 0, 4, 0}, Tail(40)}), 1, 22, 30, 0, 0, 40, {}},
    {"ExtendedHeaderIgnoredIn24", Cat({Id3v2Header(4, 0x40, 30), Bytes{0, 0, 0, 10, 0, 0, 0, 0, 4, 0}, Tail(40)}), 1, 24, 30, 0, 0, 40, {}},
    {"FooterIn24", Cat({Id3v2Header(4, 0x10, 5), Tail(30)}), 1, 24, 5, 0, 0, 25, {}},
    {"FooterBitIgnoredIn23", Cat({Id3v2Header(3, 0x10, 5), Tail(30)}), 1, 23, 5, 0, 0, 15, {}},
    // Regression: a stored size beyond the bytes read must not be stepped over.
    {"TagPastData", Cat({Id3v2Header(3, 0, 100), Tail(50)}), 2, 23, 99, 99, 99, 0, {}},
    {"FooterPastData", Cat({Id3v2Header(4, 0x10, 20), Tail(25)}), 2, 24, 99, 99, 99, 0, {}},
    {"HugeSizePastData", Cat({Text("ID3"), Bytes{3, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, Tail(30)}), 2, 23, 99, 99, 99, 0, {}},
    {"TagEndsAtDataEnd", Cat({Id3v2Header(3, 0, 4), Tail(4)}), 1, 23, 4, 0, 0, 14, {}},
};

TEST(Id3v2Header, Cases)
{
    for (const HeaderCase& Case : HeaderCases)
    {
        SCOPED_TRACE(Case.Name);
        // A copy, because resynchronising rewrites the buffer and Case.File is needed unchanged
        // for the comparison below.
        Bytes File = Case.File;
        // 99 is a preset no successful row expects, so an output left alone can be told from one
        // set to 0.
        uint32_t Cursor = 0, TagSize = 99, ExtendedHeaderSize = 99, PaddingSize = 99;
        // Starts at -1 so that the expected 0 for "no header" proves the call wrote it.
        int TagVersion = -1;
        int Result = ReadId3v2Header(File.data(), (uint32_t)File.size(), &Cursor, &TagVersion, &TagSize,
                                     &ExtendedHeaderSize, &PaddingSize);
        EXPECT_EQ(Case.Result, Result);
        EXPECT_EQ(Case.TagVersion, TagVersion);
        EXPECT_EQ(Case.TagSize, TagSize);
        EXPECT_EQ(Case.ExtendedHeaderSize, ExtendedHeaderSize);
        EXPECT_EQ(Case.PaddingSize, PaddingSize);
        EXPECT_EQ(Case.AudioStart, Cursor);
        if (!Case.BodyAfter.empty())
        {
            // The body starts after the ten header bytes. BodyAfter may be longer than TagSize to
            // pin the leftover bytes too, but must end inside File.
            EXPECT_EQ(Case.BodyAfter, Bytes(File.begin() + 10, File.begin() + 10 + (long)Case.BodyAfter.size()));
        }
        if (Result != 1)
        {
            EXPECT_EQ(Case.File, File);  // nothing is touched when no tag is stepped over
        }
    }
}

// The same cases read with KeepId3v24Frames: ID3v2.4 tags keep their stored
// body and read their own extended header; other versions read as before.
const HeaderCase Keep24Cases[] = {
    {"BodyKeptAsStored", Cat({Id3v2Header(4, 0x80, 5), Bytes{0x41, 0xFF, 0x00, 0xE0, 0x42}, Tail(4)}),
     1, 24, 5, 0, 0, 15, {0x41, 0xFF, 0x00, 0xE0, 0x42}},
    {"ExtendedHeaderCountsItself", Cat({Id3v2Header(4, 0x40, 30), Bytes{0, 0, 0, 12, 1, 0x20, 0, 0, 0, 0}, Tail(40)}),
     1, 24, 30, 12, 0, 40, {}},
    {"ExtendedHeaderOfSix", Cat({Id3v2Header(4, 0x40, 30), Bytes{0, 0, 0, 6, 1, 0}, Tail(40)}),
     1, 24, 30, 6, 0, 40, {}},
    {"ExtendedHeaderSizeSynchsafe", Cat({Id3v2Header(4, 0x40, 300), Bytes{0, 0, 1, 0x7F, 1, 0}, Tail(300)}),
     1, 24, 300, 255, 0, 310, {}},
    {"ExtendedHeaderBelowSixTakesBody", Cat({Id3v2Header(4, 0x40, 30), Bytes{0, 0, 0, 5, 1, 0}, Tail(40)}),
     1, 24, 30, 30, 0, 40, {}},
    {"ExtendedHeaderPastBody", Cat({Id3v2Header(4, 0x40, 30), Bytes{0, 0, 0, 40, 1, 0}, Tail(40)}),
     1, 24, 30, 40, 0, 40, {}},
    {"ExtendedHeaderSizeOutsideBody", Cat({Id3v2Header(4, 0x40, 3), Bytes{0, 0, 0}, Bytes{6}, Tail(10)}),
     1, 24, 3, 3, 0, 13, {}},
    {"ExtendedHeaderFlagOnly", Cat({Id3v2Header(4, 0x40, 0), Tail(10)}), 1, 24, 0, 0, 0, 10, {}},
    {"TenByteExtendedHeaderNotPadding", Cat({Id3v2Header(4, 0x40, 30), Bytes{0, 0, 0, 10, 0, 0, 0, 0, 4, 0}, Tail(40)}),
     1, 24, 30, 10, 0, 40, {}},
    {"FooterAfterStoredBody", Cat({Id3v2Header(4, 0x90, 3), Bytes{0xFF, 0x00, 0x01}, Tail(30)}),
     1, 24, 3, 0, 0, 23, {0xFF, 0x00, 0x01}},
    {"FooterPastData", Cat({Id3v2Header(4, 0x10, 20), Tail(25)}), 2, 24, 99, 99, 99, 0, {}},
    {"TagPastData", Cat({Id3v2Header(4, 0x40, 100), Bytes{0, 0, 0, 6}, Tail(50)}), 2, 24, 99, 99, 99, 0, {}},
    {"Version23StillResynchronised", Cat({Id3v2Header(3, 0x80, 5), Bytes{0x41, 0xFF, 0x00, 0xE0, 0x42}, Tail(4)}),
     1, 23, 4, 0, 0, 14, {0x41, 0xFF, 0xE0, 0x42, 0x42}},
    {"Version23ExtendedHeader", Cat({Id3v2Header(3, 0x40, 30), Bytes{0, 0, 0, 10, 0, 0, 0, 0, 4, 0}, Tail(40)}),
     1, 23, 30, 10, 1024, 40, {}},
    {"Version20StillResynchronised", Cat({Id3v2Header(7, 0x80, 3), Bytes{0xFF, 0x00, 0x01}, Tail(4)}),
     1, 20, 2, 0, 0, 12, {0xFF, 0x01, 0x01}},
};

// Sizes are synchsafe here as well: 0, 0, 1, 0x7F is 128 + 127 = 255. A size past the body, 40 in
// a body of 30, is reported as stored, yet the cursor still ends at 10 + 30 = 40. A three-byte
// body can't hold the four-byte size field, so the 6 behind it must not be read as part of it.
TEST(Id3v2Header, KeepId3v24FramesCases)
{
    for (const HeaderCase& Case : Keep24Cases)
    {
        SCOPED_TRACE(Case.Name);
        Bytes File = Case.File;
        uint32_t Cursor = 0, TagSize = 99, ExtendedHeaderSize = 99, PaddingSize = 99;
        int TagVersion = -1;
        // The final 1 is KeepId3v24Frames; the rest of the call matches the first table's test.
        int Result = ReadId3v2Header(File.data(), (uint32_t)File.size(), &Cursor, &TagVersion, &TagSize,
                                     &ExtendedHeaderSize, &PaddingSize, 1);
        EXPECT_EQ(Case.Result, Result);
        EXPECT_EQ(Case.TagVersion, TagVersion);
        EXPECT_EQ(Case.TagSize, TagSize);
        EXPECT_EQ(Case.ExtendedHeaderSize, ExtendedHeaderSize);
        EXPECT_EQ(Case.PaddingSize, PaddingSize);
        EXPECT_EQ(Case.AudioStart, Cursor);
        if (!Case.BodyAfter.empty())
        {
            EXPECT_EQ(Case.BodyAfter, Bytes(File.begin() + 10, File.begin() + 10 + (long)Case.BodyAfter.size()));
        }
        // Rows for 2.3 and 2.0 are left out, since their unsynchronised bodies are still shortened
        // in place in this mode.
        if (Case.TagVersion == 24)
        {
            EXPECT_EQ(Case.File, File);  // an ID3v2.4 tag is only read
        }
    }
}

// The result must be the same whether the output is a separate buffer or the input itself, so the
// function may not overwrite stored bytes it has yet to read.
TEST(Id3v2Header, RemoveUnsynchronisationIntoOtherBuffer)
{
    // Just one 00 goes after each FF: FF 00 00 becomes FF 00, and the 00 that remains is not
    // looked at again. Four of the 13 bytes are dropped, leaving 9; the last FF has nothing after
    // it and stays.
    const Bytes Stored = {0xFF, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0xFF, 0x00, 0xE0, 0x41, 0xFF};
    const Bytes Expected = {0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xE0, 0x41, 0xFF};
    // As large as the input, which is enough because bytes are only dropped.
    Bytes Out(Stored.size(), 0xEE);
    uint32_t Length = RemoveUnsynchronisation(Stored.data(), (uint32_t)Stored.size(), Out.data());
    // Has to stop the test on a mismatch, as Length bounds the iterator ranges below.
    ASSERT_EQ(Length, Expected.size());
    EXPECT_EQ(Bytes(Out.begin(), Out.begin() + Length), Expected);
    Bytes InPlace = Stored;
    EXPECT_EQ(RemoveUnsynchronisation(InPlace.data(), (uint32_t)InPlace.size(), InPlace.data()), Length);
    EXPECT_EQ(Bytes(InPlace.begin(), InPlace.begin() + Length), Expected);
}

TEST(Id3v2Header, HeaderIsFoundAtTheCursor)
{
    // Seven bytes ahead of the header, then a body of 3: the cursor must end at 7 + 10 + 3 = 20,
    // with two filler bytes left over.
    Bytes File = Cat({Tail(7), Id3v2Header(2, 0, 3), Tail(5)});
    uint32_t Cursor = 7, TagSize = 0, ExtendedHeaderSize = 0, PaddingSize = 0;
    int TagVersion = 0;
    EXPECT_EQ(1, ReadId3v2Header(File.data(), (uint32_t)File.size(), &Cursor, &TagVersion, &TagSize,
                                 &ExtendedHeaderSize, &PaddingSize));
    EXPECT_EQ(22, TagVersion);
    EXPECT_EQ(20u, Cursor);
}

struct PrefixCase
{
    const char* Name;
    // Exactly one complete tag with nothing behind it; a trailing byte would make the longest
    // prefix a whole tag and break the expected result 2.
    Bytes Tag;
    int KeepId3v24Frames;
    uint32_t CursorAfterTag;  // when the whole tag is handed over
};

TEST(Id3v2Header, EveryPrefixIsNoTagOrPastData)
{
    // The cursors are 10 + 24 - 1 = 33, 10 + 20 + 10 = 40 for the body kept as stored, and 10 + 4
    // - 1 + 10 = 23. The minus one is the 00 dropped from FF 00 E0.
    const PrefixCase Cases[] = {
        {"Version23", Cat({Id3v2Header(3, 0xC0, 24), Bytes{0, 0, 0, 10, 0, 0, 0, 0, 0, 4},
                           Bytes{0xFF, 0x00, 0xE0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}), 0, 33},
        // Unsynchronisation, extended header and footer.
        {"Version24", Cat({Id3v2Header(4, 0xD0, 20), Bytes{0, 0, 0, 6, 1, 0},
                           Bytes{0xFF, 0x00, 0xE0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, Text("3DI"),
                           Bytes{4, 0, 0xD0, 0, 0, 0, 20}}), 1, 40},
        {"Version24Resynchronised", Cat({Id3v2Header(4, 0x90, 4), Bytes{0xFF, 0x00, 0xE0, 1}, Text("3DI"),
                                         Bytes{4, 0, 0x90, 0, 0, 0, 4}}), 0, 23},
    };
    for (const PrefixCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        for (size_t Length = 0; Length < Case.Tag.size(); Length++)
        {
            SCOPED_TRACE(Length);
            // Only the prefix is handed over, in a block of exactly its length,
            // so every read past it is a fault the sanitizers see.
            std::vector<uint8_t> Prefix(Case.Tag.begin(), Case.Tag.begin() + (long)Length);
            // Length 0 is fine here: new[] still returns a pointer that delete[] accepts.
            uint8_t* Data = new uint8_t[Length];
            std::copy(Prefix.begin(), Prefix.end(), Data);
            uint32_t Cursor = 0, TagSize = 0, ExtendedHeaderSize = 0, PaddingSize = 0;
            int TagVersion = 0;
            int Result = ReadId3v2Header(Data, (uint32_t)Length, &Cursor, &TagVersion, &TagSize, &ExtendedHeaderSize,
                                         &PaddingSize, Case.KeepId3v24Frames);
            // With fewer than three bytes "ID3" can't be matched, so there is no tag. From three
            // on it counts as a tag past the data, even while the ten-byte header itself is
            // incomplete.
            EXPECT_EQ(Length < 3 ? 0 : 2, Result);
            EXPECT_EQ(0u, Cursor);
            // A body that is cut short must not be partly resynchronised before the length check
            // fails.
            EXPECT_TRUE(std::equal(Prefix.begin(), Prefix.end(), Data));
            delete[] Data;
        }
        // The whole tag is stepped over, its footer included; a resynchronised
        // body leaves the cursor one byte short for the 00 dropped.
        Bytes Whole = Case.Tag;
        uint32_t Cursor = 0, TagSize = 0, ExtendedHeaderSize = 0, PaddingSize = 0;
        int TagVersion = 0;
        EXPECT_EQ(ReadId3v2Header(Whole.data(), (uint32_t)Whole.size(), &Cursor, &TagVersion, &TagSize,
                                  &ExtendedHeaderSize, &PaddingSize, Case.KeepId3v24Frames), 1);
        EXPECT_EQ(Cursor, Case.CursorAfterTag);
    }
}

}  // namespace
