// The frame filter, the tag rebuild and the step over stacked tags.
#include "slimmer/FrameFilter.h"

#include <gtest/gtest.h>

#include <cstring>

#include "TestSupport.h"

namespace {

// A FileImage over File as ReadId3v2Header leaves it for the first tag, with
// the two tag buffers of TagSize + 10 bytes. Data holds exactly the file and
// Spare zero bytes, so a read past the buffers is caught by the sanitizer.
struct TagImage
{
    Bytes Data;
    Bytes Staged;
    Bytes Rebuilt;
    FileImage Image = {};
};

void SetUpImage(TagImage* T, const Bytes& File, int Version, uint32_t TagSize, uint32_t ExtendedHeaderSize = 0,
                uint32_t PaddingSize = 0, size_t Spare = 128)
{
    T->Data = File;
    T->Data.resize(File.size() + Spare, 0);
    T->Staged.assign((size_t)TagSize + 10, 0xCC);
    T->Rebuilt.assign((size_t)TagSize + 10, 0xCC);
    T->Image.Data = T->Data.data();
    T->Image.DataCapacity = (uint32_t)T->Data.size();
    T->Image.BytesRead = (uint32_t)File.size();
    T->Image.DataEnd = T->Image.BytesRead;
    T->Image.HasId3v2 = 1;
    T->Image.TagVersion = Version;
    T->Image.TagSize = TagSize;
    T->Image.ExtendedHeaderSize = ExtendedHeaderSize;
    T->Image.PaddingSize = PaddingSize;
    T->Image.AudioStart = 10 + TagSize;
    T->Image.StagedFrames = T->Staged.data();
    T->Image.RebuiltTag = T->Rebuilt.data();
}

// Filters and rebuilds the tag of version Major with Body and no header flags.
void SlimTag(TagImage* T, uint8_t Major, const Bytes& Body)
{
    SetUpImage(T, Cat({Id3v2Header(Major, 0, (uint32_t)Body.size()), Body}), Major == 2 ? 22 : 23,
               (uint32_t)Body.size());
    FilterFrames(&T->Image);
    RebuildTag(&T->Image);
}

Bytes RebuiltBytes(const TagImage& T)
{
    return Bytes(T.Rebuilt.begin(), T.Rebuilt.begin() + T.Image.RebuiltTagLength);
}

// The tag RebuildTag makes of Kept, the frames in slot order.
Bytes FreshTag(uint8_t Major, const Bytes& Kept) { return Cat({Id3v2Header(Major, 0, (uint32_t)Kept.size()), Kept}); }

Bytes TextBody(const char* Ascii) { return Cat({{0}, Text(Ascii)}); }
Bytes CommentBody(const char* Description, const char* Comment)
{
    return Cat({{0}, Text("eng"), Text(Description), {0}, Text(Comment)});
}

// A frame header whose body size field says Size, without the body.
Bytes FrameHeader(const char* Id, uint32_t Size)
{
    return Cat({Text(Id), {(uint8_t)(Size >> 24), (uint8_t)(Size >> 16), (uint8_t)(Size >> 8), (uint8_t)Size, 0, 0}});
}

// The eleven kept kinds in slot order, ID3v2.3 and ID3v2.2.
const char* const Ids23[] = {"TIT2", "TALB", "TPE1", "TYER", "TCON", "TRCK", "TPOS", "TPE2", "TCOM", "APIC", "COMM"};
const char* const Ids22[] = {"TT2", "TAL", "TP1", "TYE", "TCO", "TRK", "TPA", "TP2", "TCM", "PIC", "COM"};

// One frame of each kept kind in slot order; Reversed puts them last first.
Bytes ElevenFrames(const char* const* Ids, int Reversed)
{
    Bytes Result;
    for (int Index = 0; Index < 11; Index++)
    {
        int Slot = Reversed ? 10 - Index : Index;
        Bytes Body = Slot == 10 ? CommentBody("", "Nice") : TextBody(Ids[Slot]);
        Result = Cat({Result, Frame(Ids[Slot], Body)});
    }
    return Result;
}

const Bytes Title = Frame("TIT2", TextBody("Song"));
const Bytes Album = Frame("TALB", TextBody("Album"));
const Bytes Artist = Frame("TPE1", TextBody("Artist"));
const Bytes Picture = Frame("APIC", Cat({{0}, Text("image/png"), {0, 3, 0}, Repeat(0x89, 20)}));
const Bytes Comment = Frame("COMM", CommentBody("", "Nice"));
const Bytes ITunesComment = Frame("COMM", CommentBody("iTunNORM", " 0000021A 00000201"));

}  // namespace

struct FilterCase
{
    const char* Name;
    uint8_t Major;
    Bytes Body;  // the tag body as read
    Bytes Kept;  // the frames of the rebuilt tag
};

TEST(FilterFramesTest, KeepsFirstOfEachKindInSlotOrder)
{
    const FilterCase Cases[] = {
        {"SlotOrderNotTagOrder", 3, Cat({Picture, Comment, Artist, Title}), Cat({Title, Artist, Picture, Comment})},
        {"ElevenKinds", 3, ElevenFrames(Ids23, 1), ElevenFrames(Ids23, 0)},
        {"ElevenKindsVersion22", 2, ElevenFrames(Ids22, 1), ElevenFrames(Ids22, 0)},
        {"FirstOfEachKind", 3, Cat({Title, Album, Frame("TIT2", TextBody("Other"))}), Cat({Title, Album})},
        {"OtherFramesDropped", 3,
         Cat({Frame("TXXX", TextBody("x")), Frame("PRIV", Text("owner")), Frame("USLT", CommentBody("", "la")),
              Frame("GEOB", Text("obj")), Frame("tit2", TextBody("Song")), Title}),
         Title},
        {"CommentOfSixBytesDropped", 3, Frame("COMM", CommentBody("", "N")), {}},
        {"CommentOfSevenBytesKept", 3, Frame("COMM", CommentBody("", "Ni")), Frame("COMM", CommentBody("", "Ni"))},
        {"ComOfFiveBytesDropped", 2, Frame("COM", CommentBody("", "")), {}},
        {"ComOfSixBytesKept", 2, Frame("COM", CommentBody("", "N")), Frame("COM", CommentBody("", "N"))},
        {"RejectedCommentLeavesSlotFree", 3, Cat({ITunesComment, Title, Comment}), Cat({Title, Comment})},
        {"EmptyBodiesKept", 3, Cat({Frame("APIC", {}), Frame("TIT2", {})}),
         Cat({Frame("TIT2", {}), Frame("APIC", {})})},
        {"ZeroByteEndsWalk", 3, Cat({Title, Repeat(0, 10), Album}), Title},
        {"LargePictureVersion22", 2, Cat({Frame("PIC", Repeat(0x89, 70000)), Frame("TT2", TextBody("Song"))}),
         Cat({Frame("TT2", TextBody("Song")), Frame("PIC", Repeat(0x89, 70000))})},
        {"LargePicture", 3, Frame("APIC", Repeat(0x89, 17000000)), Frame("APIC", Repeat(0x89, 17000000))},
        // Regression: a frame whose size runs past the tag was copied from
        // beyond it.
        {"FramePastTagEndsWalk", 3, Cat({Title, FrameHeader("TALB", 6), Text("Album")}), Title},
        {"HeaderPastTagEndsWalk", 3, Cat({Title, Text("TALB"), {0, 0}}), Title},
        {"HighBitSizeEndsWalk", 3, Cat({Title, FrameHeader("TALB", 0x80000000), TextBody("x"), Artist}), Title},
    };
    for (const FilterCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        TagImage T;
        SlimTag(&T, Case.Major, Case.Body);
        EXPECT_EQ(RebuiltBytes(T), FreshTag(Case.Major, Case.Kept));
    }
}

struct FieldsCase
{
    const char* Name;
    uint8_t Major;
    const char* const* Ids;
};

TEST(FilterFramesTest, FillsId3v1FromFirstFrames)
{
    const FieldsCase Cases[] = {{"Version23", 3, Ids23}, {"Version22", 2, Ids22}};
    for (const FieldsCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        const char* const* Id = Case.Ids;
        Bytes Body = Cat({Frame(Id[0], TextBody("Song")), Frame(Id[2], TextBody("Artist")),
                          Frame(Id[1], TextBody("Album")), Frame(Id[3], TextBody("2004-05-17")),
                          Frame(Id[4], TextBody("(999)")), Frame(Id[5], TextBody("300/301")),
                          Frame(Id[10], CommentBody("iTunNORM", " 0000021A")), Frame(Id[10], CommentBody("", "Nice")),
                          Frame(Id[0], TextBody("Other")), Frame(Id[10], CommentBody("", "Later"))});
        TagImage T;
        SlimTag(&T, Case.Major, Body);
        const Id3v1Fields& Fields = T.Image.Id3v1;
        EXPECT_STREQ((const char*)Fields.Title, "Song");
        EXPECT_STREQ((const char*)Fields.Artist, "Artist");
        EXPECT_STREQ((const char*)Fields.Album, "Album");
        EXPECT_STREQ((const char*)Fields.Year, "2004");
        EXPECT_STREQ((const char*)Fields.Comment, "Nice");
        EXPECT_EQ(Fields.Genre, 231);  // the low 8 bits of 999
        EXPECT_EQ(Fields.Track, 44);   // the low 8 bits of 300
    }
}

TEST(FilterFramesTest, FramePastTagIsNotExtracted)
{
    TagImage T;
    SlimTag(&T, 3, Cat({FrameHeader("TIT2", 6), TextBody("Song")}));
    EXPECT_EQ(T.Image.KeptFrames[0].Present, 0);
    EXPECT_EQ(Bytes(T.Image.Id3v1.Title, T.Image.Id3v1.Title + 31), Bytes(31, 0));
}

TEST(FilterFramesTest, TagWithoutKeptFrameGivesBareHeader)
{
    TagImage T;
    SetUpImage(&T, Cat({Id3v2Header(3, 0, 17), Frame("TXXX", TextBody("abcdef"))}), 23, 17);
    // Whatever a previous file left is cleared first.
    std::memset(&T.Image.Id3v1, 0xAA, sizeof T.Image.Id3v1);
    for (KeptFrameSlot& Slot : T.Image.KeptFrames) Slot = {1, 3, 10};
    FilterFrames(&T.Image);
    RebuildTag(&T.Image);

    EXPECT_EQ(RebuiltBytes(T), Id3v2Header(3, 0, 0));
    Id3v1Fields Empty = {};
    Empty.Genre = 255;
    EXPECT_EQ(std::memcmp(&T.Image.Id3v1, &Empty, sizeof Empty), 0);
    for (const KeptFrameSlot& Slot : T.Image.KeptFrames)
    {
        EXPECT_EQ(Slot.Present, 0);
        EXPECT_EQ(Slot.Start, 0u);
        EXPECT_EQ(Slot.Length, 0u);
    }
}

struct RegionCase
{
    const char* Name;
    Bytes File;
    int Version;
    uint32_t TagSize;
    uint32_t ExtendedHeaderSize;
    uint32_t PaddingSize;
    Bytes Kept;
};

TEST(FilterFramesTest, WalksOnlyTheFrameRegion)
{
    const Bytes Frames = Cat({Title, Album});
    const uint32_t FramesSize = (uint32_t)Frames.size();
    // Extended header of size 6: size field, flags, padding size 1024 (which
    // is not read for this size).
    const Bytes Extended6 = {0, 0, 0, 6, 0, 0, 0, 0, 4, 0};
    // Extended header of size 10: with padding size 1024 and a CRC.
    const Bytes Extended10 = Cat({{0, 0, 0, 10, 0x80, 0, 0, 0, 4, 0}, Text("CRC!")});
    // Padding of 1024 bytes that begins with bytes that look like a frame.
    const Bytes Padding = Cat({Artist, Repeat(0, 1024 - Artist.size())});
    const Bytes Title22 = Frame("TT2", TextBody("Song"));
    const Bytes Tag22 = Cat({Id3v2Header(2, 0, (uint32_t)Title22.size()), Title22});

    const RegionCase Cases[] = {
        {"ExtendedHeaderOfSix", Cat({Id3v2Header(3, 0x40, 10 + FramesSize + 1024), Extended6, Frames, Repeat(0, 1024)}),
         23, 10 + FramesSize + 1024, 6, 0, Frames},
        {"ExtendedHeaderOfTenWithPadding",
         Cat({Id3v2Header(3, 0x40, 14 + FramesSize + 1024), Extended10, Frames, Padding}),
         23, 14 + FramesSize + 1024, 10, 1024, Frames},
        {"PaddingBeyondTag", Cat({Id3v2Header(3, 0, FramesSize), Frames}), 23, FramesSize, 0, FramesSize + 11, {}},
        {"PaddingIgnoredInVersion22", Tag22, 22, (uint32_t)Title22.size(), 6, 12, Title22},
        {"RegionEndsAtBytesRead", Cat({Id3v2Header(3, 0, FramesSize + 50), Frames, Text("TPE1")}), 23,
         FramesSize + 50, 0, 0, Frames},
        {"Version24NotWalked", Cat({Id3v2Header(4, 0, FramesSize), Frames}), 24, FramesSize, 0, 0, {}},
        {"OtherVersionNotWalked", Cat({Id3v2Header(5, 0, FramesSize), Frames}), 20, FramesSize, 0, 0, {}},
    };
    for (const RegionCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        TagImage T;
        SetUpImage(&T, Case.File, Case.Version, Case.TagSize, Case.ExtendedHeaderSize, Case.PaddingSize, 0);
        FilterFrames(&T.Image);
        RebuildTag(&T.Image);
        EXPECT_EQ(RebuiltBytes(T), FreshTag(Case.File[3], Case.Kept));
    }
}

TEST(FilterFramesTest, UnsynchronisedTagKeepsResynchronisedFrames)
{
    // The frame as resynchronised, and the tag as stored: an FF 00 pair in
    // its body, the 00 of which ReadId3v2Header drops, leaving the last
    // stored byte behind the new end of the body.
    Bytes Resynchronised = Frame("TIT2", {0, 'A', 0xFF, 0xE0, 'B'});
    Bytes Stored = Frame("TIT2", {0, 'A', 0xFF, 0x00, 0xE0, 'B'});
    Bytes File = Cat({Id3v2Header(3, 0x80, (uint32_t)Stored.size()), Resynchronised, {Stored.back()}, Audio(40)});
    TagImage T;
    SetUpImage(&T, File, 23, (uint32_t)Resynchronised.size());
    FilterFrames(&T.Image);
    RebuildTag(&T.Image);
    EXPECT_EQ(RebuiltBytes(T), FreshTag(3, Resynchronised));
    EXPECT_EQ(T.Rebuilt[5], 0x00);  // flags: no unsynchronisation
}

TEST(RebuildTagTest, WritesSynchsafeSizeAndClearsRevisionAndFlags)
{
    Bytes Kept = Frame("TIT2", Cat({{0}, Repeat('a', 289)}));  // L = 300
    Bytes Header = Id3v2Header(3, 0x20, (uint32_t)Kept.size());  // experimental flag
    Header[4] = 0x01;                                            // revision
    TagImage T;
    SetUpImage(&T, Cat({Header, Kept}), 23, (uint32_t)Kept.size());
    FilterFrames(&T.Image);
    RebuildTag(&T.Image);
    ASSERT_EQ(T.Image.RebuiltTagLength, 310u);
    EXPECT_EQ(Bytes(T.Rebuilt.begin(), T.Rebuilt.begin() + 10),
              Bytes({'I', 'D', '3', 3, 0, 0, 0x00, 0x00, 0x02, 0x2C}));
}

TEST(RebuildTagTest, TagOfKeptFramesComesOutWhole)
{
    const FieldsCase Cases[] = {{"Version23", 3, Ids23}, {"Version22", 2, Ids22}};
    for (const FieldsCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        Bytes Body = ElevenFrames(Case.Ids, 0);
        Bytes Tag = Cat({Id3v2Header(Case.Major, 0, (uint32_t)Body.size()), Body});
        TagImage T;
        SlimTag(&T, Case.Major, Body);
        EXPECT_EQ(RebuiltBytes(T), Tag);
    }
}

TEST(RebuildTagTest, Utf16FrameCopiedAsStored)
{
    Bytes Title16 = Frame("TIT2", {1, 0xFE, 0xFF, 0, 'S', 0, 'o', 0x30, 0xA2, 0, 0});
    TagImage T;
    SlimTag(&T, 3, Cat({Title16, Album}));
    EXPECT_EQ(RebuiltBytes(T), FreshTag(3, Cat({Title16, Album})));
    EXPECT_STREQ((const char*)T.Image.Id3v1.Title, "So\x83\x41");  // ア in CP932
}

TEST(RebuildTagTest, SlotOutsideStagedFramesLeftOut)
{
    TagImage T;
    SetUpImage(&T, Cat({Id3v2Header(3, 0, 20), Title, Repeat(0, 20 - Title.size())}), 23, 20);
    std::copy(Title.begin(), Title.end(), T.Staged.begin());
    T.Image.KeptFrames[0] = {1, 0, (uint32_t)Title.size()};
    T.Image.KeptFrames[1] = {1, 25, 10};  // runs past the 30 bytes of StagedFrames
    RebuildTag(&T.Image);
    EXPECT_EQ(RebuiltBytes(T), FreshTag(3, Title));
}

TEST(FilterFramesTest, EveryPrefixStaysInsideTheBytes)
{
    for (uint8_t Major : {(uint8_t)2, (uint8_t)3})
    {
        SCOPED_TRACE(Major);
        const char* const* Ids = Major == 2 ? Ids22 : Ids23;
        Bytes Body = ElevenFrames(Ids, 0);
        Bytes Tag = Cat({Id3v2Header(Major, 0, (uint32_t)Body.size()), Body});
        // Where each frame ends, from the start of the tag.
        std::vector<size_t> FrameEnds;
        for (size_t At = 10; At < Tag.size();)
        {
            size_t Size = Major == 2 ? ((size_t)Tag[At + 3] << 16 | (size_t)Tag[At + 4] << 8 | Tag[At + 5])
                                     : ((size_t)Tag[At + 6] << 8 | Tag[At + 7]);
            At += (Major == 2 ? 6 : 10) + Size;
            FrameEnds.push_back(At);
        }
        for (size_t Length = 0; Length <= Tag.size(); Length++)
        {
            SCOPED_TRACE(Length);
            size_t KeptEnd = 10;
            for (size_t End : FrameEnds)
                if (End <= Length) KeptEnd = End;
            Bytes Expected = FreshTag(Major, Bytes(Tag.begin() + 10, Tag.begin() + (long)KeptEnd));

            // The bytes read end inside the tag.
            TagImage Cut;
            SetUpImage(&Cut, Bytes(Tag.begin(), Tag.begin() + (long)Length), Major == 2 ? 22 : 23,
                       (uint32_t)Body.size(), 0, 0, 0);
            FilterFrames(&Cut.Image);
            RebuildTag(&Cut.Image);
            if (Length >= 10) EXPECT_EQ(RebuiltBytes(Cut), Expected);
            else EXPECT_EQ(Cut.Image.RebuiltTagLength, 10u);

            // The tag size ends inside the frames.
            if (Length < 10) continue;
            TagImage Short;
            SetUpImage(&Short, Tag, Major == 2 ? 22 : 23, (uint32_t)(Length - 10), 0, 0, 0);
            FilterFrames(&Short.Image);
            RebuildTag(&Short.Image);
            EXPECT_EQ(RebuiltBytes(Short), Expected);
        }
    }
}

TEST(SkipStackedTagsTest, StepsOverTagsThatFollow)
{
    Bytes First = Cat({Id3v2Header(3, 0, (uint32_t)Title.size()), Title});
    Bytes Second = Cat({Id3v2Header(4, 0x10, 5), Repeat('x', 5), Text("3DI"), {4, 0, 0x10, 0, 0, 0, 5}});
    Bytes Third = Cat({Id3v2Header(2, 0, 3), Text("abc")});
    Bytes Music = Audio(200);

    TagImage T;
    SetUpImage(&T, Cat({First, Second, Third, Music}), 23, (uint32_t)Title.size());
    EXPECT_EQ(SkipStackedTags(&T.Image), 1);
    EXPECT_EQ(T.Image.AudioStart, First.size() + Second.size() + Third.size());
    EXPECT_EQ(T.Image.TagSize, Title.size());  // the first tag's, by which the tag buffers were sized

    TagImage Alone;
    SetUpImage(&Alone, Cat({First, Music}), 23, (uint32_t)Title.size());
    EXPECT_EQ(SkipStackedTags(&Alone.Image), 1);
    EXPECT_EQ(Alone.Image.AudioStart, First.size());
}

TEST(SkipStackedTagsTest, StopsBehindUnsynchronisedTag)
{
    // Three 00 bytes were dropped from the first tag: AudioStart stands three
    // bytes before its stored end, and the tag behind it is not seen.
    Bytes Resynchronised = Frame("TIT2", {0, 0xFF, 0xE0, 0xFF, 0xE0, 0xFF, 0xE0});
    Bytes Leftover = {0xFF, 0xE0, 'Z'};
    uint32_t StoredSize = (uint32_t)Resynchronised.size() + 3;
    Bytes Second = Cat({Id3v2Header(3, 0, 4), Text("abcd")});
    TagImage T;
    SetUpImage(&T, Cat({Id3v2Header(3, 0x80, StoredSize), Resynchronised, Leftover, Second, Audio(100)}), 23,
               (uint32_t)Resynchronised.size());
    uint32_t Before = T.Image.AudioStart;
    EXPECT_EQ(SkipStackedTags(&T.Image), 1);
    EXPECT_EQ(T.Image.AudioStart, Before);
    EXPECT_EQ(Before, 10 + StoredSize - 3);
}

TEST(SkipStackedTagsTest, TagPastTheBytesAnswersZero)
{
    Bytes First = Cat({Id3v2Header(3, 0, (uint32_t)Title.size()), Title});
    TagImage T;
    SetUpImage(&T, Cat({First, Id3v2Header(3, 0, 1000), Repeat('x', 20)}), 23, (uint32_t)Title.size());
    EXPECT_EQ(SkipStackedTags(&T.Image), 0);
}
