// The frame filter, the tag rebuild and the step over stacked tags.
#include "slimmer/FrameFilter.h"

#include <gtest/gtest.h>

#include <cstring>

#include "TestSupport.h"
#include "slimmer/Id3v2Header.h"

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

// The kinds of frames the filter drops, each named once in the order met:
// frames of no kept kind, later frames of a kept kind, rejected comments.
TEST(FilterFramesTest, NamesTheKindsItDrops)
{
    const struct
    {
        const char* Name;
        uint8_t Major;
        Bytes Body;
        const char* Dropped;
    } Cases[] = {
        {"NothingDropped", 3, Cat({Title, Artist}), ""},
        {"EachKindOnce", 3,
         Cat({Frame("TXXX", TextBody("a")), Title, Frame("TXXX", TextBody("b")), Frame("USLT", CommentBody("", "la")),
              Frame("TIT2", TextBody("again")), Frame("TSOP", TextBody("sort"))}),
         "TXXX USLT TIT2 TSOP"},
        {"RejectedComment", 3, Cat({ITunesComment, Comment}), "COMM"},
        {"Version22", 2, Cat({Frame("TT2", TextBody("Song")), Frame("TXX", TextBody("x"))}), "TXX"},
        {"StrangeBytesShownAsQuestionMarks", 3, Frame("t\x01T2", TextBody("x")), "??T2"},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        TagImage T;
        SlimTag(&T, Case.Major, Case.Body);
        EXPECT_EQ(std::string(Case.Dropped), T.Image.DroppedFrames);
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
                          Frame(Id[4], TextBody("Jazz")), Frame(Id[5], TextBody("300/301")),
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
        EXPECT_EQ(Fields.Genre, 8);    // Jazz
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
    uint32_t Before = (uint32_t)T.Image.AudioStart;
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

// --- ID3v2.4 -------------------------------------------------------------------

namespace {

Bytes Synchsafe(uint32_t Value)
{
    return {(uint8_t)((Value >> 21) & 0x7F), (uint8_t)((Value >> 14) & 0x7F), (uint8_t)((Value >> 7) & 0x7F),
            (uint8_t)(Value & 0x7F)};
}

// An ID3v2.4 frame: synchsafe body size, the status and format flag bytes.
Bytes Frame24(const char* Id, const Bytes& Body, uint8_t Format = 0, uint8_t Status = 0)
{
    return Cat({Text(Id), Synchsafe((uint32_t)Body.size()), {Status, Format}, Body});
}

// Body with unsynchronisation applied: a 00 behind every FF that is followed
// by E0h or more, by 00 or by nothing.
Bytes Unsynchronise(const Bytes& Body)
{
    Bytes Result;
    for (size_t At = 0; At < Body.size(); At++)
    {
        Result.push_back(Body[At]);
        if (Body[At] == 0xFF && (At + 1 == Body.size() || Body[At + 1] == 0 || Body[At + 1] >= 0xE0))
            Result.push_back(0);
    }
    return Result;
}

const char* const Ids24[] = {"TIT2", "TALB", "TPE1", "TDRC", "TCON", "TRCK", "TPOS", "TPE2", "TCOM", "APIC", "COMM"};

Bytes ElevenFrames24(int Reversed)
{
    Bytes Result;
    for (int Index = 0; Index < 11; Index++)
    {
        int Slot = Reversed ? 10 - Index : Index;
        Result = Cat({Result, Frame24(Ids24[Slot], Slot == 10 ? CommentBody("", "Nice") : TextBody(Ids24[Slot]))});
    }
    return Result;
}

// Reads the first tag of File as the pipeline does for an image that accepts
// ID3v2.4, then filters and rebuilds it.
void SlimTag24(TagImage* T, const Bytes& File)
{
    Bytes Copy = File;
    uint32_t Cursor = 0, TagSize = 0, ExtendedHeaderSize = 0, PaddingSize = 0;
    int TagVersion = 0;
    ASSERT_EQ(ReadId3v2Header(Copy.data(), (uint32_t)Copy.size(), &Cursor, &TagVersion, &TagSize,
                              &ExtendedHeaderSize, &PaddingSize, 1), 1);
    ASSERT_EQ(TagVersion, 24);
    SetUpImage(T, Copy, TagVersion, TagSize, ExtendedHeaderSize, PaddingSize);
    T->Image.AudioStart = Cursor;
    T->Image.AcceptId3v24 = 1;
    FilterFrames(&T->Image);
    RebuildTag(&T->Image);
}

Bytes Tag24(uint8_t Flags, const Bytes& Body) { return Cat({Id3v2Header(4, Flags, (uint32_t)Body.size()), Body}); }

const Bytes Title24 = Frame24("TIT2", TextBody("Song"));
const Bytes Album24 = Frame24("TALB", TextBody("Album"));
const Bytes Artist24 = Frame24("TPE1", TextBody("Artist"));
const Bytes Picture24 = Frame24("APIC", Cat({{0}, Text("image/png"), {0, 3, 0}, Repeat(0x89, 300)}));

}  // namespace

struct Filter24Case
{
    const char* Name;
    uint8_t TagFlags;
    Bytes Body;  // the tag body as stored
    Bytes Kept;  // the frames of the rebuilt tag
};

TEST(FilterFramesTest, Version24KeepsFirstOfEachKindInSlotOrder)
{
    const Bytes Extended6 = {0, 0, 0, 6, 1, 0};
    const Filter24Case Cases[] = {
        {"ElevenKinds", 0, ElevenFrames24(1), ElevenFrames24(0)},
        {"YearOfVersion23Dropped", 0, Cat({Frame24("TYER", TextBody("1999")), Title24}), Title24},
        {"OtherFramesDropped", 0, Cat({Frame24("TXXX", TextBody("x")), Frame24("TDRL", TextBody("2001")), Title24}),
         Title24},
        {"FirstOfEachKind", 0, Cat({Title24, Frame24("TIT2", TextBody("Other"))}), Title24},
        // 300 and more bytes: a size read as plain big-endian would run past the tag.
        {"SynchsafeFrameSize", 0, Cat({Picture24, Title24}), Cat({Title24, Picture24})},
        {"FlagsCopiedAsStored", 0, Cat({Frame24("TALB", Cat({{0, 0, 0, 6}, TextBody("Album")}), 0x01, 0x40)}),
         Frame24("TALB", Cat({{0, 0, 0, 6}, TextBody("Album")}), 0x01, 0x40)},
        {"ExtendedHeaderSteppedOver", 0x40, Cat({Extended6, Album24, Title24}), Cat({Title24, Album24})},
        // An extended header longer than six bytes that holds what looks like a frame.
        {"LongExtendedHeaderSteppedOver", 0x40,
         Cat({{0, 0, 0, (uint8_t)(6 + Artist24.size()), 1, 0}, Artist24, Title24}), Title24},
        {"ExtendedHeaderBelowSixWalksNothing", 0x40, Cat({{0, 0, 0, 4}, Title24}), {}},
        {"PaddingEndsWalk", 0, Cat({Title24, Repeat(0, 20)}), Title24},
        {"FramePastTagEndsWalk", 0, Cat({Title24, Text("TALB"), Synchsafe(7), {0, 0}, TextBody("Album")}), Title24},
        {"ITunesCommentDropped", 0,
         Cat({Frame24("COMM", CommentBody("iTunNORM", " 0000021A")), Frame24("COMM", CommentBody("", "Nice"))}),
         Frame24("COMM", CommentBody("", "Nice"))},
        {"CompressedCommentKept", 0, Frame24("COMM", Cat({{0, 0, 0, 20}, Repeat(0x78, 12)}), 0x09),
         Frame24("COMM", Cat({{0, 0, 0, 20}, Repeat(0x78, 12)}), 0x09)},
    };
    for (const Filter24Case& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        TagImage T;
        SlimTag24(&T, Cat({Tag24(Case.TagFlags, Case.Body), Audio(40)}));
        EXPECT_EQ(RebuiltBytes(T), FreshTag(4, Case.Kept));
    }
}

TEST(FilterFramesTest, Version24NotWalkedUnlessAccepted)
{
    Bytes File = Tag24(0, Cat({Title24, Album24}));
    TagImage T;
    SetUpImage(&T, File, 24, (uint32_t)File.size() - 10);
    FilterFrames(&T.Image);
    RebuildTag(&T.Image);
    EXPECT_EQ(RebuiltBytes(T), FreshTag(4, {}));
    T.Image.AcceptId3v24 = 1;
    FilterFrames(&T.Image);
    RebuildTag(&T.Image);
    EXPECT_EQ(RebuiltBytes(T), FreshTag(4, Cat({Title24, Album24})));
}

struct FrameData24Case
{
    const char* Name;
    uint8_t TagFlags;
    uint8_t Format;  // the frame's format flags
    Bytes Body;      // as stored
    const char* Title;
};

// How the data of an ID3v2.4 frame is read for the ID3v1 title; the frame
// itself is kept as stored.
TEST(FilterFramesTest, Version24FrameDataAsReadForId3v1)
{
    const Bytes Song = TextBody("Song");
    // Unsynchronisation puts a 00 into the byte-order mark FF FE.
    const Bytes Marked = {1, 0xFF, 0xFE, 'S', 0, 'o', 0};
    const Bytes Stored = Unsynchronise(Marked);
    const FrameData24Case Cases[] = {
        {"Plain", 0, 0, Song, "Song"},
        {"DataLength", 0, 0x01, Cat({{0, 0, 0, 5}, Song}), "Song"},
        {"Grouping", 0, 0x40, Cat({{0x81}, Song}), "Song"},
        {"GroupingAndDataLength", 0, 0x41, Cat({{0x81, 0, 0, 0, 5}, Song}), "Song"},
        {"FrameUnsynchronised", 0, 0x02, Stored, "So"},
        {"TagUnsynchronised", 0x80, 0, Stored, "So"},
        {"UnsynchronisedWithDataLength", 0, 0x03, Cat({Synchsafe((uint32_t)Marked.size()), Stored}), "So"},
        {"Compressed", 0, 0x09, Cat({{0, 0, 0, 5}, {0x78, 0x9C, 0x63, 0x00, 0x00}}), ""},
        {"Encrypted", 0, 0x04, Cat({{0x80}, Song}), ""},
        {"DataLengthLongerThanBody", 0, 0x01, {0, 0}, ""},
        {"Utf8", 0, 0, Cat({{3}, Text("Song")}), "Song"},
        {"Utf16BigEndian", 0, 0, {2, 0, 'S', 0, 'o', 0, 'n', 0, 'g'}, "Song"},
    };
    for (const FrameData24Case& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        Bytes Frame = Frame24("TIT2", Case.Body, Case.Format);
        TagImage T;
        SlimTag24(&T, Cat({Tag24(Case.TagFlags, Frame), Audio(40)}));
        EXPECT_STREQ((const char*)T.Image.Id3v1.Title, Case.Title);
        // Kept as stored; behind a header that said every frame is
        // unsynchronised, the frame now says so itself.
        if (Case.TagFlags & 0x80) Frame[9] |= 0x02;
        EXPECT_EQ(RebuiltBytes(T), FreshTag(4, Frame));
    }
}

TEST(FilterFramesTest, Version24FillsId3v1FromFirstFrames)
{
    Bytes Body = Cat({Frame24("TIT2", Cat({{3}, Text("\xE6\x9B\xB2 Song")})),                    // UTF-8 曲
                      Frame24("TPE1", {2, 0, 'A', 0, 'r', 0, 't', 0, 0}),                         // UTF-16 big-endian
                      Frame24("TALB", Cat({{0, 0, 0, 6}, TextBody("Album")}), 0x01),              // data length
                      Frame24("TDRC", TextBody("2004-05-17T10:00")), Frame24("TYER", TextBody("1999")),
                      Frame24("TCON", Cat({TextBody("21"), {0}, Text("Eurodisco")})),            // two values
                      Frame24("TRCK", TextBody("300/301")),
                      Frame24("COMM", CommentBody("iTunNORM", " 0000021A")),
                      Frame24("COMM", Cat({{3}, Text("eng"), {0}, Text("Nice \xE2\x98\x85")})),  // UTF-8 ★
                      Frame24("TIT2", TextBody("Other"))});
    TagImage T;
    SlimTag24(&T, Cat({Tag24(0, Body), Audio(40)}));
    const Id3v1Fields& Fields = T.Image.Id3v1;
    EXPECT_STREQ((const char*)Fields.Title, "\x8B\xC8 Song");
    EXPECT_STREQ((const char*)Fields.Artist, "Art");
    EXPECT_STREQ((const char*)Fields.Album, "Album");
    EXPECT_STREQ((const char*)Fields.Year, "2004");
    EXPECT_STREQ((const char*)Fields.Comment, "Nice \x81\x9A");
    EXPECT_EQ(Fields.Genre, 21);
    EXPECT_EQ(Fields.Track, 44);  // the low 8 bits of 300
}

TEST(FilterFramesTest, Version24EveryPrefixStaysInsideTheBytes)
{
    const Bytes Extended = {0, 0, 0, 6, 1, 0};
    Bytes Frames = Cat({Frame24("TIT2", Cat({{0, 0, 0, 5}, TextBody("Song")}), 0x01),
                        Frame24("TALB", Unsynchronise({1, 0xFF, 0xFE, 'A', 0}), 0x02),
                        Frame24("TPE1", Cat({{0x81}, TextBody("Artist")}), 0x40), Picture24,
                        Frame24("COMM", CommentBody("", "Nice"))});
    Bytes Tag = Tag24(0x40, Cat({Extended, Frames}));
    const uint32_t BodySize = (uint32_t)(Tag.size() - 10);
    const size_t FramesStart = 10 + Extended.size();
    std::vector<size_t> FrameEnds;
    for (size_t At = FramesStart; At < Tag.size();)
    {
        At += 10 + ((size_t)Tag[At + 4] << 21 | (size_t)Tag[At + 5] << 14 | (size_t)Tag[At + 6] << 7 | Tag[At + 7]);
        FrameEnds.push_back(At);
    }
    ASSERT_EQ(FrameEnds.back(), Tag.size());
    // Kept in slot order: title, album, artist, picture, comment are slots 0, 1, 2, 9, 10,
    // which is their order in the tag.
    for (size_t Length = 0; Length <= Tag.size(); Length++)
    {
        SCOPED_TRACE(Length);
        size_t KeptEnd = FramesStart;
        for (size_t End : FrameEnds)
            if (End <= Length) KeptEnd = End;
        Bytes Expected = FreshTag(4, Bytes(Tag.begin() + (long)FramesStart, Tag.begin() + (long)KeptEnd));

        // The bytes read end inside the tag.
        TagImage Cut;
        SetUpImage(&Cut, Bytes(Tag.begin(), Tag.begin() + (long)Length), 24, BodySize, 6, 0, 0);
        Cut.Image.AcceptId3v24 = 1;
        FilterFrames(&Cut.Image);
        RebuildTag(&Cut.Image);
        if (Length >= 10) EXPECT_EQ(RebuiltBytes(Cut), Expected);
        else EXPECT_EQ(Cut.Image.RebuiltTagLength, 10u);

        // The tag size ends inside the frames.
        if (Length < FramesStart) continue;
        TagImage Short;
        SetUpImage(&Short, Tag, 24, (uint32_t)(Length - 10), 6, 0, 0);
        Short.Image.AcceptId3v24 = 1;
        FilterFrames(&Short.Image);
        RebuildTag(&Short.Image);
        EXPECT_EQ(RebuiltBytes(Short), Expected);
    }
}

TEST(RebuildTagTest, Version24StaysVersion24WithoutExtrasAndComesOutWhole)
{
    Bytes Body = ElevenFrames24(0);
    // Revision, unsynchronisation, extended header, experimental and footer
    // flags in the old header; none of them in the new one.
    Bytes File = Cat({Id3v2Header(4, 0xF0, (uint32_t)Body.size() + 6 + 50), {0, 0, 0, 6, 1, 0}, Body, Repeat(0, 50),
                      Text("3DI"), {4, 0, 0xF0}, Synchsafe((uint32_t)Body.size() + 6 + 50), Audio(40)});
    File[4] = 1;
    TagImage T;
    SlimTag24(&T, File);
    Bytes Expected = Body;  // each frame now unsynchronised by its own flag
    for (size_t At = 0; At < Expected.size(); At += 10 + Expected[At + 7]) Expected[At + 9] |= 0x02;
    EXPECT_EQ(RebuiltBytes(T), FreshTag(4, Expected));
    EXPECT_EQ(Bytes(T.Rebuilt.begin(), T.Rebuilt.begin() + 6), Bytes({'I', 'D', '3', 4, 0, 0}));

    // A tag of kept frames alone, without flags, is its own result.
    Bytes Plain = Tag24(0, Body);
    TagImage Again;
    SlimTag24(&Again, Cat({Plain, Audio(40)}));
    EXPECT_EQ(RebuiltBytes(Again), Plain);
}

// The stages in the order of the pipeline, on a file whose ID3v2.4 tag has an
// extended header, padding and a footer, with a tag stacked behind it.
TEST(SkipStackedTagsTest, Version24FooterBelongsToTheTag)
{
    Bytes Body = Cat({{0, 0, 0, 6, 1, 0}, Album24, Title24, Repeat(0, 30)});
    Bytes First = Cat({Id3v2Header(4, 0x50, (uint32_t)Body.size()), Body, Text("3DI"), {4, 0, 0x50},
                       Synchsafe((uint32_t)Body.size())});
    Bytes Stacked = Cat({Id3v2Header(3, 0, (uint32_t)Title.size()), Title});
    TagImage T;
    SlimTag24(&T, Cat({First, Stacked, Audio(100)}));
    EXPECT_EQ(T.Image.AudioStart, First.size());
    EXPECT_EQ(RebuiltBytes(T), FreshTag(4, Cat({Title24, Album24})));
    EXPECT_EQ(SkipStackedTags(&T.Image), 1);
    EXPECT_EQ(T.Image.AudioStart, First.size() + Stacked.size());
    EXPECT_EQ(T.Image.TagSize, Body.size());
}
