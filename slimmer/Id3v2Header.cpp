#include "slimmer/Id3v2Header.h"

#include "slimmer/FileImage.h"

// The write position never passes the read position, and the byte after the
// one just read has not been written yet, so in place the test sees the body
// as stored, exactly as a test against a separate copy would.
uint32_t RemoveUnsynchronisation(const uint8_t* Stored, uint32_t Size, uint8_t* Out)
{
    uint32_t Written = 0;
    for (uint32_t Read = 0; Read < Size; Read++)
    {
        uint8_t Byte = Stored[Read];
        Out[Written++] = Byte;
        if (Byte == 0xFF && Read + 1 < Size && Stored[Read + 1] == 0x00) Read++;
    }
    return Written;
}

int ReadId3v2Header(uint8_t* Bytes, uint32_t BytesRead, uint32_t* Cursor, int* TagVersion, uint32_t* TagSize,
                    uint32_t* ExtendedHeaderSize, uint32_t* PaddingSize, int KeepId3v24Frames)
{
    ByteRange Range = {Bytes, BytesRead};
    uint32_t Start = *Cursor;
    *TagVersion = TagVersionNone;
    if (!BytesEqual(Range, Start, "ID3", 3)) return Id3v2NoHeader;

    int Version = TagVersionOther;
    uint8_t Major = RangeHolds(Range, Start + 3, 1) ? Bytes[Start + 3] : 0;
    if (Major == 2) Version = TagVersion22;
    if (Major == 3) Version = TagVersion23;
    if (Major == 4) Version = TagVersion24;
    *TagVersion = Version;

    uint32_t StoredSize = 0;
    if (!RangeHolds(Range, Start, 10) || !ReadSynchsafe32(Range, Start + 6, &StoredSize)) return Id3v2PastData;
    uint8_t Flags = Bytes[Start + 5];
    uint32_t FooterLength = (Version == TagVersion24 && (Flags & 0x10)) ? 10 : 0;  // footer, ID3v2.4 only
    // A tag that claims more bytes than the file holds is not stepped over:
    // its body would be taken from outside the data.
    uint64_t StoredEnd = (uint64_t)Start + 10 + StoredSize + FooterLength;
    if (StoredEnd > BytesRead) return Id3v2PastData;

    *ExtendedHeaderSize = 0;
    *PaddingSize = 0;
    if (Version == TagVersion24 && KeepId3v24Frames)
    {
        *TagSize = StoredSize;
        if (Flags & 0x40)  // extended header, in its ID3v2.4 layout
        {
            // Its synchsafe size counts the whole extended header, its own
            // four bytes included, so at least 6 with the flag bytes. A size
            // that cannot be leaves no frame start known and is taken as the
            // whole body: no frame is walked.
            uint32_t Extended = StoredSize;
            ByteRange Body = {Bytes + Start + 10, StoredSize};
            if (ReadSynchsafe32(Body, 0, &Extended) && Extended < 6) Extended = StoredSize;
            *ExtendedHeaderSize = Extended;
        }
        *Cursor = Start + 10 + StoredSize + FooterLength;
        return Id3v2Found;
    }

    uint32_t Size = StoredSize;
    if (Flags & 0x80)  // unsynchronisation, honoured for every version
        Size = RemoveUnsynchronisation(Bytes + Start + 10, StoredSize, Bytes + Start + 10);
    *TagSize = Size;

    if (Version == TagVersion23 && (Flags & 0x40))  // extended header, ID3v2.3 only
    {
        // Read from the resynchronised body; bytes behind its new end are
        // leftovers of the stored body and still inside the data.
        *ExtendedHeaderSize = RangeHolds(Range, Start + 13, 1) ? Bytes[Start + 13] : 0;
        uint32_t Padding = 0;
        if (*ExtendedHeaderSize == 10 && ReadBigEndian32(Range, Start + 16, &Padding)) *PaddingSize = Padding;
    }

    *Cursor = Start + 10 + Size + FooterLength;
    return Id3v2Found;
}
