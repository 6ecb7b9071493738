#include "slimmer/Trailer.h"

#include <cstring>

#include "slimmer/ByteReader.h"

// Answers 1 when the 128 bytes before End begin with "TAG"; a block that would
// start before the data does not match.
static int Id3v1BlockEndsAt(const FileImage* Image, uint32_t End)
{
    return End >= Id3v1BlockLength && std::memcmp(Image->Data + End - Id3v1BlockLength, "TAG", 3) == 0;
}

// Moves DataEnd back over every ID3v1 block that ends there.
static void StripId3v1Blocks(FileImage* Image)
{
    while (Id3v1BlockEndsAt(Image, Image->DataEnd)) Image->DataEnd -= Id3v1BlockLength;
}

static int ApePreambleEndsAt(const FileImage* Image, uint32_t End)
{
    return End >= 32 && std::memcmp(Image->Data + End - 32, "APETAGEX", 8) == 0;
}

int HasId3v1Tag(FileImage* Image)
{
    if (!Id3v1BlockEndsAt(Image, Image->DataEnd)) return 0;
    Image->DataEnd -= Id3v1BlockLength;
    return 1;
}

// Second bytes of the frame sync pairs of MPEG-1, MPEG-2 and MPEG-2.5 Layer III,
// without (odd) and with (even) CRC protection.
static int IsLayer3SyncSecond(uint8_t Byte)
{
    return Byte == 0xFB || Byte == 0xFA || Byte == 0xF3 || Byte == 0xF2 || Byte == 0xE3 || Byte == 0xE2;
}

void FindAudioStart(FileImage* Image)
{
    // The second byte of a pair at DataEnd - 1 is Data[DataEnd], a byte read
    // or a zero spare byte: DataEnd is at most BytesRead < DataCapacity.
    const uint8_t* Data = Image->Data;
    for (uint32_t At = Image->AudioStart; At < Image->DataEnd; At++)
    {
        const void* Found = std::memchr(Data + At, 0xFF, Image->DataEnd - At);
        if (!Found) return;
        At = (uint32_t)((const uint8_t*)Found - Data);
        if (IsLayer3SyncSecond(Data[At + 1]))
        {
            Image->AudioStart = At;
            return;
        }
    }
}

int StripTrailingTags(FileImage* Image)
{
    if (Image->HasId3v1) StripId3v1Blocks(Image);
    if (ApePreambleEndsAt(Image, Image->DataEnd))
    {
        uint32_t ApeSize = 0;
        ByteRange Range = {Image->Data, Image->BytesRead};
        ReadLittleEndian32(Range, Image->DataEnd - 20, &ApeSize);  // tag size: items and footer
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
    uint8_t* Block = Image->Data + Image->DataEnd;
    if (!Image->HasId3v2)
    {
        // The file's own last block; the destination starts at or before the
        // source, so a forward copy is right also when they overlap.
        std::memmove(Block, Image->Data + Image->BytesRead - Id3v1BlockLength, Id3v1BlockLength);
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
