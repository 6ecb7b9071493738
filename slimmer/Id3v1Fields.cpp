// The ID3v1 values taken from ID3v2 text and comment frame bodies: fixed-width
// ANSI text for title, artist, album, year and comment, and the genre and
// track numbers. The functions only read the body, and never at or beyond its
// size.
#include "slimmer/Id3v1Fields.h"

#include <cstring>

#include "platform/Platform.h"
#include "slimmer/ByteReader.h"

// The widest text field: title, artist and album hold 30 bytes, and never
// more than 30 UTF-16 units are taken for them.
static const int MaxTextWidth = 30;
// The ANSI form of MaxTextWidth units in a double-byte code page: 30
// characters of two bytes and the terminator.
static const int AnsiBufferSize = 62;
// The comment field, 28 bytes and its terminator.
static const int CommentWidth = 28;

// Copies Text[0, TextLength) into Dest, at most Width bytes, without
// splitting a double-byte character: a lead byte goes with the byte after it,
// and a lead byte that would be the field's last byte is left out together
// with everything after it. A lead byte that is the last byte of the text is
// copied as it stands. Dest (Width + 1 bytes) is zero behind the copy.
static void CopyWithoutSplit(const uint8_t* Text, int TextLength, uint8_t* Dest, int Width)
{
    std::memset(Dest, 0, (size_t)Width + 1);
    int At = 0;
    while (At < TextLength && At < Width)
    {
        if (!IsAnsiLeadByte(Text[At]))
        {
            Dest[At] = Text[At];
            At++;
            continue;
        }
        if (At == Width - 1) break;  // its second byte would fall outside the field
        Dest[At] = Text[At];
        if (At + 1 < TextLength) Dest[At + 1] = Text[At + 1];
        At += 2;
    }
}

// Answers the bytes of Text before its first zero byte, at most Limit.
static int SingleByteTextLength(const uint8_t* Text, int Limit)
{
    int Length = 0;
    while (Length < Limit && Text[Length] != 0) Length++;
    return Length;
}

// Reads the UTF-16 unit at At in the given byte order. Answers 0 when its two
// bytes do not both lie inside Range.
static int ReadUnit(ByteRange Range, uint32_t At, int BigEndian, uint16_t* Unit)
{
    return BigEndian ? ReadBigEndian16(Range, At, Unit) : ReadLittleEndian16(Range, At, Unit);
}

// Takes a byte-order mark at *At: FF FE (little-endian) or FE FF
// (big-endian) moves *At past it and sets *BigEndian. A string without one is
// little-endian from its first byte.
static void ReadByteOrderMark(ByteRange Range, uint32_t* At, int* BigEndian)
{
    *BigEndian = 0;
    uint16_t Mark = 0;
    if (!ReadBigEndian16(Range, *At, &Mark)) return;
    if (Mark != 0xFFFE && Mark != 0xFEFF) return;
    *BigEndian = Mark == 0xFEFF;
    *At += 2;
}

// Copies up to MaxUnits UTF-16 units from At into Units (MaxUnits + 1),
// stopping before the first zero unit and before a unit that does not lie
// wholly inside Range, and terminates them. Answers the units taken.
static int TakeUnits(ByteRange Range, uint32_t At, int BigEndian, int MaxUnits, char16_t* Units)
{
    int Count = 0;
    uint16_t Unit = 0;
    while (Count < MaxUnits && ReadUnit(Range, At + 2 * (uint32_t)Count, BigEndian, &Unit) && Unit != 0)
        Units[Count++] = (char16_t)Unit;
    Units[Count] = 0;
    return Count;
}

// Converts the Count units of Text to the ANSI code page and copies the result
// into Dest (Width + 1 bytes) without splitting a double-byte character.
static void ConvertIntoField(char16_t* Text, int Count, uint8_t* Dest, int Width)
{
    uint8_t Ansi[AnsiBufferSize];
    int AnsiLength = ConvertToAnsi(Text, Ansi, AnsiBufferSize);  // terminator included
    // In a code page with characters of more than two bytes the ANSI form
    // can overflow the buffer: units are then given up from the end until it
    // fits.
    while (AnsiLength == 0 && Count > 0)
    {
        Text[--Count] = 0;
        AnsiLength = ConvertToAnsi(Text, Ansi, AnsiBufferSize);
    }
    CopyWithoutSplit(Ansi, AnsiLength > 0 ? AnsiLength - 1 : 0, Dest, Width);
}

void ExtractTextField(const uint8_t* Body, uint8_t* Dest, int Width, int32_t Size)
{
    if (Width < 0) return;
    if (Width > MaxTextWidth) Width = MaxTextWidth;  // the working storage holds no more
    std::memset(Dest, 0, (size_t)Width + 1);
    if (Size <= 0) return;
    if (Body[0] == 0)  // encoding: single bytes, taken as ANSI text as they stand
    {
        int Limit = Width < Size - 1 ? Width : Size - 1;
        CopyWithoutSplit(Body + 1, SingleByteTextLength(Body + 1, Limit), Dest, Width);
        return;
    }
    // Any other encoding: UTF-16, a byte-order mark at offsets 1 and 2, the
    // text from offset 3.
    int UnitLimit = (Size - 3) / 2;  // an odd last byte not counted
    if (UnitLimit > Width) UnitLimit = Width;
    if (UnitLimit <= 0) return;
    int BigEndian = Body[1] == 0xFE;  // byte 2 is not examined
    ByteRange Range = {Body, (uint32_t)Size};
    char16_t Text[MaxTextWidth + 1];
    int Count = TakeUnits(Range, 3, BigEndian, UnitLimit, Text);
    ConvertIntoField(Text, Count, Dest, Width);
}

// Answers 1 when the UTF-16 string at At begins with the units "iTun".
static int BeginsWithITun(ByteRange Range, uint32_t At, int BigEndian)
{
    static const char Expected[4] = {'i', 'T', 'u', 'n'};
    for (uint32_t Index = 0; Index < 4; Index++)
    {
        uint16_t Unit = 0;
        if (!ReadUnit(Range, At + 2 * Index, BigEndian, &Unit) || Unit != (uint16_t)Expected[Index]) return 0;
    }
    return 1;
}

// The comment body: encoding byte, three bytes of language, from offset 4 a
// description ending with a terminator, then the text. The description is
// stepped over to reach the text; a description beginning "iTun" marks a
// player's private data, which the ID3v1 block must not carry.
int ExtractComment(const uint8_t* Body, uint8_t* Dest, int32_t Size)
{
    const uint32_t DescriptionStart = 4;
    if (Size <= 0)
    {
        std::memset(Dest, 0, CommentWidth + 1);
        return 1;
    }
    ByteRange Range = {Body, (uint32_t)Size};
    if (Body[0] == 0)  // encoding: single bytes
    {
        if (BytesEqual(Range, DescriptionStart, "iTun", 4)) return 0;
        std::memset(Dest, 0, CommentWidth + 1);
        uint32_t At = DescriptionStart;
        while (At < Range.Size && Body[At] != 0) At++;
        if (At >= Range.Size) return 1;  // the description fills the body: no text
        uint32_t TextStart = At + 1;
        uint32_t Limit = Range.Size - TextStart;
        if (Limit > CommentWidth) Limit = CommentWidth;
        CopyWithoutSplit(Body + TextStart, SingleByteTextLength(Body + TextStart, (int)Limit), Dest, CommentWidth);
        return 1;
    }
    // Any other encoding: the description and the text are UTF-16 strings,
    // each with or without a byte-order mark.
    uint32_t At = DescriptionStart;
    int BigEndian = 0;
    ReadByteOrderMark(Range, &At, &BigEndian);
    if (BeginsWithITun(Range, At, BigEndian)) return 0;
    std::memset(Dest, 0, CommentWidth + 1);
    int Terminated = 0;
    uint16_t Unit = 0;
    while (!Terminated && ReadUnit(Range, At, BigEndian, &Unit))
    {
        Terminated = Unit == 0;
        At += 2;
    }
    if (!Terminated) return 1;  // the description fills the body: no text
    ReadByteOrderMark(Range, &At, &BigEndian);
    char16_t Text[CommentWidth + 1];
    int Count = TakeUnits(Range, At, BigEndian, CommentWidth, Text);
    ConvertIntoField(Text, Count, Dest, CommentWidth);
    return 1;
}

int32_t ParseLeadingNumber(const uint8_t* Text)
{
    int32_t Value = 0;
    for (; *Text >= '0' && *Text <= '9'; Text++)
    {
        int32_t Digit = *Text - '0';
        if (Value > (INT32_MAX - Digit) / 10) return INT32_MAX;  // too large for 32 bits
        Value = Value * 10 + Digit;
    }
    return Value;
}

// The genre text "(n)": the number behind the opening parenthesis. No closing
// parenthesis is looked for, and a number not behind "(" is no genre.
int32_t ParseGenre(const uint8_t* Body, int32_t Size)
{
    uint8_t Scratch[6];
    ExtractTextField(Body, Scratch, 5, Size);
    if (Scratch[0] != '(') return 255;
    return ParseLeadingNumber(Scratch + 1);
}

// The track text "n" or "n/total": its first nine bytes, read as a number.
int32_t ParseTrackNumber(const uint8_t* Body, int32_t Size)
{
    uint8_t Scratch[10];
    ExtractTextField(Body, Scratch, 9, Size);
    return ParseLeadingNumber(Scratch);
}
