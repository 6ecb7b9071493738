#include "slimmer/Trailer.h"

#include <cstring>

#include "slimmer/ByteReader.h"
#include "slimmer/ImageBytes.h"

// The Length bytes before End, read backward; null when a read failed.
static const uint8_t* BytesBefore(FileImage* Image, uint64_t End, uint32_t Length)
{
    return BytesAt(Image, End - Length, Length, 1);
}

static int ApePreambleEndsAt(FileImage* Image, uint64_t End)
{
    const uint8_t* Bytes = End >= 32 ? BytesBefore(Image, End, 32) : nullptr;
    return Bytes && std::memcmp(Bytes, "APETAGEX", 8) == 0;
}

// Answers 1 when the 128 bytes before End begin with "TAG" and are not the end
// of an APE tag: an APE tag of 131 bytes has the "TAG" of its header's
// "APETAGEX" 128 bytes before its end, where its footer stands 32 before. A
// block that would start before the data does not match.
static int Id3v1BlockEndsAt(FileImage* Image, uint64_t End)
{
    const uint8_t* Bytes = End >= Id3v1BlockLength ? BytesBefore(Image, End, Id3v1BlockLength) : nullptr;
    return Bytes && std::memcmp(Bytes, "TAG", 3) == 0 && !ApePreambleEndsAt(Image, End);
}

// Moves DataEnd back over every ID3v1 block that ends there.
static void StripId3v1Blocks(FileImage* Image)
{
    while (Id3v1BlockEndsAt(Image, Image->DataEnd)) Image->DataEnd -= Id3v1BlockLength;
}

int HasId3v1Tag(FileImage* Image)
{
    if (!Id3v1BlockEndsAt(Image, Image->DataEnd)) return 0;
    Image->DataEnd -= Id3v1BlockLength;
    return 1;
}

// Layer III bit rates in kbit/s by bitrate index (0 free format, 15 invalid),
// for MPEG-1 and for MPEG-2 and MPEG-2.5, and sample rates by sample-rate
// index (3 reserved) for MPEG-1, MPEG-2 and MPEG-2.5.
static const uint16_t Layer3Kbits[2][15] = {
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};
static const uint32_t SampleRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

// The MPEG version of a frame header's second byte as an index of
// SampleRates: 0 MPEG-1 (FB, FA), 1 MPEG-2 (F3, F2), 2 MPEG-2.5 (E3, E2), each
// without and with CRC protection; -1 for any other byte, Layer III or not.
static int Layer3Version(uint8_t Second)
{
    switch (Second)
    {
    case 0xFB: case 0xFA: return 0;
    case 0xF3: case 0xF2: return 1;
    case 0xE3: case 0xE2: return 2;
    default: return -1;
    }
}

// The length in bytes of the Layer III frame whose 4-byte header is at Header,
// with its version in *Version and its sample-rate index in *RateIndex; 0 when
// the bytes are no valid header (no sync, another layer, a free-format or
// invalid bit rate, the reserved sample rate).
static uint32_t Layer3FrameLength(const uint8_t* Header, int* Version, int* RateIndex)
{
    if (Header[0] != 0xFF) return 0;
    int V = Layer3Version(Header[1]);
    uint32_t BitrateIndex = Header[2] >> 4;
    uint32_t Rate = (Header[2] >> 2) & 3;
    if (V < 0 || BitrateIndex == 0 || BitrateIndex == 15 || Rate == 3) return 0;
    *Version = V;
    *RateIndex = (int)Rate;
    uint32_t Kbits = Layer3Kbits[V == 0 ? 0 : 1][BitrateIndex];
    uint32_t SamplesBy8 = V == 0 ? 144000 : 72000;  // 1152 or 576 samples a frame, over 8 bits, in kbit/s
    return SamplesBy8 * Kbits / SampleRates[V][Rate] + ((Header[2] >> 1) & 1);  // padding bit
}

// Answers 1 when a valid Layer III frame header stands at At and a second one
// of the same version and sample rate exactly one frame length later, all of
// its four bytes before End. A lone header, or a chance FF pair inside other
// audio (AAC, Layer II) or inside junk, is not confirmed.
static int IsConfirmedFrameAt(const uint8_t* Data, uint64_t At, uint64_t End)
{
    if (End - At < 4) return 0;
    int Version = 0, RateIndex = 0, NextVersion = 0, NextRateIndex = 0;
    uint32_t Length = Layer3FrameLength(Data + At, &Version, &RateIndex);
    if (Length == 0 || End - At - 4 < Length) return 0;
    return Layer3FrameLength(Data + At + Length, &NextVersion, &NextRateIndex) != 0 && NextVersion == Version &&
           NextRateIndex == RateIndex;
}

// The most bytes a frame's check reads from the frame's first byte on: the
// longest Layer III frame (1441 bytes) and the next header.
static const uint32_t FrameCheckReach = 1441 + 4;

void FindAudioStart(FileImage* Image)
{
    Image->AudioFrameFound = 0;
    const uint32_t ScanLength = ScanLengthOf(Image);
    for (uint64_t From = Image->AudioStart; From < Image->DataEnd;)
    {
        // The bytes searched from From, and behind them those their checks read.
        uint64_t Left = Image->DataEnd - From;
        uint32_t Span = Left < ScanLength ? (uint32_t)Left : ScanLength;
        uint32_t Reach = Left - Span < FrameCheckReach ? (uint32_t)(Left - Span) : FrameCheckReach;
        const uint8_t* Data = BytesAt(Image, From, Span + Reach, 0);
        if (!Data) return;
        uint64_t End = (uint64_t)Span + Reach;  // DataEnd, or further than any check of these bytes reads
        for (uint32_t At = 0; At < Span; At++)
        {
            const void* Found = std::memchr(Data + At, 0xFF, Span - At);
            if (!Found) break;
            At = (uint32_t)((const uint8_t*)Found - Data);
            if (IsConfirmedFrameAt(Data, At, End))
            {
                Image->AudioStart = From + At;
                Image->AudioFrameFound = 1;
                return;
            }
        }
        From += Span;
    }
}

int StripTrailingTags(FileImage* Image)
{
    if (Image->HasId3v1) StripId3v1Blocks(Image);
    if (ApePreambleEndsAt(Image, Image->DataEnd))
    {
        uint32_t ApeSize = 0;
        const uint8_t* Footer = BytesBefore(Image, Image->DataEnd, 32);
        if (!Footer) return 1;  // the read failed: the image says so
        ByteRange Range = {Footer, 32};
        ReadLittleEndian32(Range, 12, &ApeSize);  // tag size: items and footer
        // A size that reaches before the data belongs to no tag this file holds.
        if (ApeSize > Image->DataEnd) return 0;
        Image->DataEnd -= ApeSize;
        if (ApePreambleEndsAt(Image, Image->DataEnd)) Image->DataEnd -= 32;  // the header before the items
    }
    StripId3v1Blocks(Image);
    return 1;
}

void PlaceId3v1Block(FileImage* Image)
{
    uint8_t* Block = Image->Source ? Image->Block : Image->Data + Image->DataEnd;
    if (!Image->HasId3v2)
    {
        // The file's own last block; the destination starts at or before the
        // source, so a forward copy is right also when they overlap.
        const uint8_t* Last = BytesBefore(Image, Image->BytesRead, Id3v1BlockLength);
        if (Last) std::memmove(Block, Last, Id3v1BlockLength);
        return;
    }
    // ID3v1.1 layout: title 3, artist 33, album 63, year 93, comment 97 (28
    // bytes), a zero at 125, track at 126, genre at 127. Each field of
    // Id3v1Fields ends in a zero within its width + 1, and a text that fills its
    // field has no zero in the block.
    const Id3v1Fields& F = Image->Id3v1;
    const struct { uint32_t At; uint32_t Width; const uint8_t* Text; } Fields[] = {
        {3, 30, F.Title}, {33, 30, F.Artist}, {63, 30, F.Album}, {93, 4, F.Year}, {97, 28, F.Comment},
    };
    std::memset(Block, 0, Id3v1BlockLength);
    std::memcpy(Block, "TAG", 3);
    for (const auto& Field : Fields)
    {
        uint32_t Length = 0;
        while (Length < Field.Width && Field.Text[Length] != 0) Length++;
        std::memcpy(Block + Field.At, Field.Text, Length);
    }
    Block[125] = 0;
    Block[126] = Image->Id3v1.Track;
    Block[127] = Image->Id3v1.Genre;
}
