// The frame filter and the tag rebuild: the first ID3v2.2 or ID3v2.3 tag of a
// file keeps the first frame of each of eleven kinds, in a fixed order, under
// a fresh header; the tags stacked behind it are stepped over.
#include "slimmer/FrameFilter.h"

#include <cstring>

#include "slimmer/ByteReader.h"
#include "slimmer/Id3v1Fields.h"
#include "slimmer/Id3v2Header.h"

// The kept frames. The slot fixes where the frame stands in the rebuilt tag;
// each slot takes one ID3v2.3 and one ID3v2.2 identifier.
struct KeptFrameKind
{
    int Slot;
    const char* Id23;
    const char* Id22;
};
static const KeptFrameKind KeptFrameKinds[KeptFrameSlotCount] = {
    {0, "TIT2", "TT2"},   // title
    {1, "TALB", "TAL"},   // album
    {2, "TPE1", "TP1"},   // lead artist
    {3, "TYER", "TYE"},   // year
    {4, "TCON", "TCO"},   // content type (genre)
    {5, "TRCK", "TRK"},   // track number
    {6, "TPOS", "TPA"},   // part of a set
    {7, "TPE2", "TP2"},   // band / accompaniment
    {8, "TCOM", "TCM"},   // composer
    {9, "APIC", "PIC"},   // attached picture
    {10, "COMM", "COM"},  // comment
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

// The frame header of one version: identifier, body size (big-endian, 3 or 4
// bytes, after the identifier) and, in ID3v2.3, two bytes of flags that play
// no part.
struct FrameLayout
{
    uint32_t IdLength;
    uint32_t HeaderLength;
    uint32_t MinCommentBody;  // a shorter comment body is not kept
};
static const FrameLayout Layout22 = {3, 6, 6};
static const FrameLayout Layout23 = {4, 10, 7};

// Answers the slot of the frame whose header starts at Frame, or -1 for a
// frame that is dropped. Only the identifier is compared, case-sensitively.
static int FindSlot(const uint8_t* Frame, const FrameLayout* Layout)
{
    for (const KeptFrameKind& Kind : KeptFrameKinds)
    {
        const char* Id = Layout->IdLength == 3 ? Kind.Id22 : Kind.Id23;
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
    // The region lies inside a tag of at most 28 bits, so the size fits; the
    // functions read no more than 66 bytes of a body in any case.
    int32_t Size = BodySize > INT32_MAX ? INT32_MAX : (int32_t)BodySize;
    switch (Slot)
    {
    case SlotTitle: ExtractTextField(Body, Fields->Title, (int)sizeof Fields->Title - 1, Size); return 1;
    case SlotAlbum: ExtractTextField(Body, Fields->Album, (int)sizeof Fields->Album - 1, Size); return 1;
    case SlotArtist: ExtractTextField(Body, Fields->Artist, (int)sizeof Fields->Artist - 1, Size); return 1;
    case SlotYear: ExtractTextField(Body, Fields->Year, (int)sizeof Fields->Year - 1, Size); return 1;
    case SlotGenre: Fields->Genre = (uint8_t)(ParseGenre(Body, Size) & 0xFF); return 1;
    case SlotTrack: Fields->Track = (uint8_t)(ParseTrackNumber(Body, Size) & 0xFF); return 1;
    case SlotComment: return BodySize >= Layout->MinCommentBody && ExtractComment(Body, Fields->Comment, Size);
    default: return 1;
    }
}

void FilterFrames(FileImage* Image)
{
    std::memset(Image->KeptFrames, 0, sizeof Image->KeptFrames);
    std::memset(&Image->Id3v1, 0, sizeof Image->Id3v1);
    Image->Id3v1.Genre = 255;

    const FrameLayout* Layout = nullptr;
    if (Image->TagVersion == TagVersion22) Layout = &Layout22;
    if (Image->TagVersion == TagVersion23) Layout = &Layout23;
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
    if (RegionEnd > Image->BytesRead) RegionEnd = Image->BytesRead;
    if (RegionStart >= RegionEnd) return;

    // The kept frames are disjoint pieces of the region, which lies inside
    // the tag body, so they fit in the TagSize + 10 bytes of StagedFrames.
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
        else ReadBigEndian32(Region, Pos + 4, &BodySize);  // not synchsafe in ID3v2.3
        if (End - Pos - HeaderLength < BodySize) break;

        uint32_t FrameLength = HeaderLength + BodySize;
        int Slot = FindSlot(Frame, Layout);
        if (Slot >= 0 && !Image->KeptFrames[Slot].Present &&
            ExtractForSlot(Slot, Frame + HeaderLength, BodySize, Layout, &Image->Id3v1))
        {
            std::memcpy(Image->StagedFrames + StagedLength, Frame, FrameLength);
            KeptFrameSlot* Kept = &Image->KeptFrames[Slot];
            Kept->Present = 1;
            Kept->Start = StagedLength;
            Kept->Length = FrameLength;
            StagedLength += FrameLength;
        }
        Pos += FrameLength;
    }
}

void RebuildTag(FileImage* Image)
{
    const uint64_t Capacity = (uint64_t)Image->TagSize + 10;  // of StagedFrames and of RebuiltTag alike
    uint8_t* Out = Image->RebuiltTag;

    // "ID3" and the major version come from the old header.
    std::memset(Out, 0, 10);
    uint32_t HeaderBytes = Image->BytesRead < 10 ? Image->BytesRead : 10;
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
        Result = ReadId3v2Header(Image->Data, Image->BytesRead, &Image->AudioStart, &TagVersion, &TagSize,
                                 &ExtendedHeaderSize, &PaddingSize);
    } while (Result == Id3v2Found);
    return Result == Id3v2PastData ? 0 : 1;
}
