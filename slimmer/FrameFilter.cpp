// The frame filter and the tag rebuild: the first ID3v2.2, ID3v2.3 or (when
// the image accepts it) ID3v2.4 tag of a file keeps the first frame of each of
// eleven kinds, in a fixed order, under a fresh header; the tags stacked
// behind it are stepped over.
#include "slimmer/FrameFilter.h"

#include <cstring>
#include <string>

#include "slimmer/ByteReader.h"
#include "slimmer/ImageBytes.h"
#include "slimmer/Id3v1Fields.h"
#include "slimmer/Id3v2Header.h"

// The kept frames. The slot fixes where the frame stands in the rebuilt tag;
// each slot takes one identifier of each version. ID3v2.4 has no year frame:
// its recording time, whose first four characters are the year, takes the
// year's slot.
struct KeptFrameKind
{
    int Slot;
    const char* Id23;
    const char* Id22;
    const char* Id24;
};
static const KeptFrameKind KeptFrameKinds[KeptFrameSlotCount] = {
    {0, "TIT2", "TT2", "TIT2"},   // title
    {1, "TALB", "TAL", "TALB"},   // album
    {2, "TPE1", "TP1", "TPE1"},   // lead artist
    {3, "TYER", "TYE", "TDRC"},   // year; recording time in ID3v2.4
    {4, "TCON", "TCO", "TCON"},   // content type (genre)
    {5, "TRCK", "TRK", "TRCK"},   // track number
    {6, "TPOS", "TPA", "TPOS"},   // part of a set
    {7, "TPE2", "TP2", "TPE2"},   // band / accompaniment
    {8, "TCOM", "TCM", "TCOM"},   // composer
    {9, "APIC", "PIC", "APIC"},   // attached picture
    {10, "COMM", "COM", "COMM"},  // comment
};

enum KeptFrameSlotIndex
{
    SlotTitle = 0,
    SlotAlbum = 1,
    SlotArtist = 2,
    SlotYear = 3,
    SlotGenre = 4,
    SlotTrack = 5,
    SlotComment = 10
};

// The frame header of one version: identifier, body size (after the
// identifier, 3 or 4 bytes, big-endian; synchsafe in ID3v2.4) and, from
// ID3v2.3 on, two bytes of flags.
struct FrameLayout
{
    uint32_t IdLength;
    uint32_t HeaderLength;
    uint32_t MinCommentBody;  // a shorter comment body is not kept
    int Encodings;            // the text encodings of the version (Id3v1Fields.h)
};
static const FrameLayout Layout22 = {3, 6, 6, TextEncodings23};
static const FrameLayout Layout23 = {4, 10, 7, TextEncodings23};
static const FrameLayout Layout24 = {4, 10, 7, TextEncodings24};

// The ID3v2.4 frame format flags (the second flag byte, offset 9 of the frame).
// Grouping, encryption and the data length indicator each put bytes between
// the header and the frame's data, in this order: a group byte, an
// encryption method byte, four synchsafe bytes of length.
constexpr uint8_t FrameGrouping24 = 0x40;
constexpr uint8_t FrameCompressed24 = 0x08;
constexpr uint8_t FrameEncrypted24 = 0x04;
constexpr uint8_t FrameUnsynchronised24 = 0x02;
constexpr uint8_t FrameDataLength24 = 0x01;

// Answers the slot of the frame whose header starts at Frame, or -1 for a
// frame that is dropped. Only the identifier is compared, case-sensitively.
static int FindSlot(const uint8_t* Frame, const FrameLayout* Layout)
{
    for (const KeptFrameKind& Kind : KeptFrameKinds)
    {
        const char* Id = Layout == &Layout22 ? Kind.Id22 : Layout == &Layout24 ? Kind.Id24 : Kind.Id23;
        if (Frame[0] == (uint8_t)Id[0] && Frame[1] == (uint8_t)Id[1] && Frame[2] == (uint8_t)Id[2] &&
            (Layout->IdLength == 3 || Frame[3] == (uint8_t)Id[3]))
            return Kind.Slot;
    }
    return -1;
}

// Fills the Id3v1 value that the frame of Slot feeds from its body. Answers 1
// when the frame is to be kept, 0 for a comment frame that is not.
static int ExtractForSlot(int Slot, const uint8_t* Body, uint32_t BodySize, const FrameLayout* Layout,
                          Id3v1Fields* Fields)
{
    // The region lies inside a tag of at most 28 bits, so the size fits.
    int32_t Size = BodySize > INT32_MAX ? INT32_MAX : (int32_t)BodySize;
    int Encodings = Layout->Encodings;
    switch (Slot)
    {
    case SlotTitle: ExtractTextField(Body, Fields->Title, (int)sizeof Fields->Title - 1, Size, Encodings); return 1;
    case SlotAlbum: ExtractTextField(Body, Fields->Album, (int)sizeof Fields->Album - 1, Size, Encodings); return 1;
    case SlotArtist:
        ExtractTextField(Body, Fields->Artist, (int)sizeof Fields->Artist - 1, Size, Encodings);
        return 1;
    case SlotYear: ExtractTextField(Body, Fields->Year, (int)sizeof Fields->Year - 1, Size, Encodings); return 1;
    case SlotGenre: Fields->Genre = (uint8_t)(ParseGenre(Body, Size, Encodings) & 0xFF); return 1;
    case SlotTrack: Fields->Track = (uint8_t)(ParseTrackNumber(Body, Size, Encodings) & 0xFF); return 1;
    case SlotComment:
        return BodySize >= Layout->MinCommentBody && ExtractComment(Body, Fields->Comment, Size, Encodings);
    default: return 1;
    }
}

// The data of an ID3v2.4 frame as the ID3v1 values read it: unsynchronisation
// removed (where the frame's flag or the tag header's says so) into Scratch,
// which holds at least BodySize bytes, and the bytes of grouping and data
// length stepped over. Answers 0 for a compressed or encrypted frame, whose
// data cannot be read as text; else 1 with *Data and *DataSize set.
static int ReadableData24(const uint8_t* Frame, uint32_t BodySize, uint8_t TagFlags, uint8_t* Scratch,
                          const uint8_t** Data, uint32_t* DataSize)
{
    uint8_t Format = Frame[9];
    if (Format & (FrameCompressed24 | FrameEncrypted24)) return 0;
    const uint8_t* Body = Frame + 10;
    uint32_t Size = BodySize;
    // Everything behind the frame header is unsynchronised, the bytes of
    // grouping and data length too; being synchsafe, the length holds no FF.
    if ((Format & FrameUnsynchronised24) || (TagFlags & 0x80))
    {
        Size = RemoveUnsynchronisation(Body, BodySize, Scratch);
        Body = Scratch;
    }
    uint32_t Skipped = ((Format & FrameGrouping24) ? 1 : 0) + ((Format & FrameDataLength24) ? 4 : 0);
    if (Skipped > Size) Skipped = Size;
    *Data = Body + Skipped;
    *DataSize = Size - Skipped;
    return 1;
}

// Adds the identifier of a dropped frame to the kinds dropped, once; a byte
// that no identifier holds is written as '?'.
static void NoteDroppedFrame(FileImage* Image, const uint8_t* Frame, uint32_t IdLength)
{
    char Id[5] = {0, 0, 0, 0, 0};
    for (uint32_t I = 0; I < IdLength; I++)
    {
        uint8_t C = Frame[I];
        Id[I] = (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') ? (char)C : '?';
    }
    std::string& Dropped = Image->DroppedFrames;
    for (size_t At = 0; At + IdLength <= Dropped.size(); At += IdLength + 1)
        if (Dropped.compare(At, IdLength, Id) == 0 && (At + IdLength == Dropped.size() || Dropped[At + IdLength] == ' '))
            return;
    if (!Dropped.empty()) Dropped += ' ';
    Dropped += Id;
}

void FilterFrames(FileImage* Image)
{
    Image->DroppedFrames.clear();
    std::memset(Image->KeptFrames, 0, sizeof Image->KeptFrames);
    std::memset(&Image->Id3v1, 0, sizeof Image->Id3v1);
    Image->Id3v1.Genre = 255;

    const FrameLayout* Layout = nullptr;
    if (Image->TagVersion == TagVersion22) Layout = &Layout22;
    if (Image->TagVersion == TagVersion23) Layout = &Layout23;
    if (Image->TagVersion == TagVersion24 && Image->AcceptId3v24) Layout = &Layout24;
    if (Layout == nullptr) return;

    // The walked region, from the first byte of the tag header.
    uint64_t RegionStart = 10;
    uint64_t RegionEnd = 10 + (uint64_t)Image->TagSize;
    if (Layout == &Layout23)
    {
        // The extended header: its 4-byte size field and the bytes it counts.
        if (Image->ExtendedHeaderSize != 0) RegionStart = 14 + (uint64_t)Image->ExtendedHeaderSize;
        RegionEnd = Image->PaddingSize > RegionEnd ? 0 : RegionEnd - Image->PaddingSize;  // the padding begins there
    }
    // The ID3v2.4 extended header counts its own size field; padding is
    // zero bytes behind the frames, where the walk ends.
    if (Layout == &Layout24) RegionStart = 10 + (uint64_t)Image->ExtendedHeaderSize;
    if (RegionEnd > HeadBytes(Image)) RegionEnd = HeadBytes(Image);
    if (RegionStart >= RegionEnd) return;

    // In ID3v2.4 the tag header's unsynchronisation flag says that every frame
    // is unsynchronised. The kept frames are copied as stored, still
    // unsynchronised, under a header without flags, so each copy says so in
    // its own format flags, which every ID3v2.4 reader honours frame by frame;
    // their data and sizes stay exactly as stored.
    uint8_t TagFlags = HeadBytes(Image) >= 10 ? Image->Data[5] : 0;
    uint8_t StagedFormatFlags = (Layout == &Layout24 && (TagFlags & 0x80)) ? FrameUnsynchronised24 : 0;

    // The kept frames are disjoint pieces of the region, which lies inside
    // the tag body, so they fit in the TagSize + 10 bytes of StagedFrames,
    // and behind them there is room for the frame at hand too.
    const uint32_t End = (uint32_t)RegionEnd;
    const uint32_t HeaderLength = Layout->HeaderLength;
    ByteRange Region = {Image->Data, End};
    uint32_t StagedLength = 0;
    uint32_t Pos = (uint32_t)RegionStart;
    while (Pos < End)
    {
        const uint8_t* Frame = Image->Data + Pos;
        if (Frame[0] == 0) break;  // padding, or the end of the frames
        // A frame that runs past the region ends the walk: copying it would
        // take bytes from outside the tag, and no later frame start is known.
        if (End - Pos < HeaderLength) break;
        uint32_t BodySize = 0;
        if (Layout == &Layout22) ReadBigEndian24(Region, Pos + 3, &BodySize);
        else if (Layout == &Layout23) ReadBigEndian32(Region, Pos + 4, &BodySize);  // not synchsafe in ID3v2.3
        else ReadSynchsafe32(Region, Pos + 4, &BodySize);
        if (End - Pos - HeaderLength < BodySize) break;

        uint32_t FrameLength = HeaderLength + BodySize;
        int Slot = FindSlot(Frame, Layout);
        int Kept = 0;
        if (Slot >= 0 && !Image->KeptFrames[Slot].Present)
        {
            uint8_t* Staged = Image->StagedFrames + StagedLength;
            const uint8_t* Body = Frame + HeaderLength;
            uint32_t Size = BodySize;
            // An ID3v2.4 frame that cannot be read as text is kept and gives
            // no ID3v1 value, a comment frame included: its description
            // cannot be read to tell it from a player's private data.
            // Its readable form is made where its copy will stand.
            Kept = Layout == &Layout24 && !ReadableData24(Frame, BodySize, TagFlags, Staged, &Body, &Size);
            if (!Kept) Kept = ExtractForSlot(Slot, Body, Size, Layout, &Image->Id3v1);
            if (Kept)
            {
                std::memcpy(Staged, Frame, FrameLength);
                if (Layout == &Layout24) Staged[9] |= StagedFormatFlags;
                KeptFrameSlot* Slotted = &Image->KeptFrames[Slot];
                Slotted->Present = 1;
                Slotted->Start = StagedLength;
                Slotted->Length = FrameLength;
                StagedLength += FrameLength;
            }
        }
        if (!Kept) NoteDroppedFrame(Image, Frame, HeaderLength == 6 ? 3 : 4);
        Pos += FrameLength;
    }
}

void RebuildTag(FileImage* Image)
{
    const uint64_t Capacity = (uint64_t)Image->TagSize + 10;  // of StagedFrames and of RebuiltTag alike
    uint8_t* Out = Image->RebuiltTag;

    // "ID3" and the major version come from the old header.
    std::memset(Out, 0, 10);
    uint32_t HeaderBytes = HeadBytes(Image) < 10 ? HeadBytes(Image) : 10;
    if (HeaderBytes > 0) std::memcpy(Out, Image->Data, HeaderBytes);

    uint32_t FramesLength = 0;
    for (const KeptFrameSlot& Kept : Image->KeptFrames)
    {
        if (!Kept.Present || Kept.Length == 0) continue;
        // A slot outside StagedFrames, or one that would overflow RebuiltTag,
        // is left out; FilterFrames fills none such.
        if ((uint64_t)Kept.Start + Kept.Length > Capacity || 10 + (uint64_t)FramesLength + Kept.Length > Capacity)
            continue;
        std::memcpy(Out + 10 + FramesLength, Image->StagedFrames + Kept.Start, Kept.Length);
        FramesLength += Kept.Length;
    }

    Out[4] = 0;  // revision
    Out[5] = 0;  // flags: no unsynchronisation, no extended header
    WriteSynchsafe32(Out + 6, FramesLength);  // bits above the 28th dropped; the tag size never has them
    Image->RebuiltTagLength = 10 + FramesLength;
}

int SkipStackedTags(FileImage* Image)
{
    // The stacked tags' version and sizes are not wanted. They go to locals so
    // that the image keeps the first tag's values, by which its two tag
    // buffers were sized.
    int TagVersion = 0;
    uint32_t TagSize = 0;
    uint32_t ExtendedHeaderSize = 0;
    uint32_t PaddingSize = 0;
    int Result = Id3v2NoHeader;
    do
    {
        if (!ReachTagAt(Image, Image->AudioStart)) return -1;
        uint32_t Cursor = (uint32_t)Image->AudioStart;  // inside the head, which is less than 4 GiB
        Result = ReadId3v2Header(Image->Data, HeadBytes(Image), &Cursor, &TagVersion, &TagSize, &ExtendedHeaderSize,
                                 &PaddingSize);
        Image->AudioStart = Cursor;
    } while (Result == Id3v2Found);
    return Result == Id3v2PastData ? 0 : 1;
}
