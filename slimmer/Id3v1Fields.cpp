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
// The comment field, 28 bytes and its terminator.
static const int CommentWidth = 28;

// How the text of a body is stored, by its encoding byte.
enum TextForm
{
    TextSingleBytes,      // 0: ANSI bytes as they stand
    TextUtf16Marked,      // UTF-16 behind a byte-order mark; little-endian without one
    TextUtf16BigEndian,   // ID3v2.4 encoding 2: UTF-16, big-endian without a mark
    TextUtf8              // ID3v2.4 encoding 3
};

static TextForm TextFormOf(uint8_t Encoding, int Encodings)
{
    if (Encoding == 0) return TextSingleBytes;
    if (Encodings == TextEncodings24 && Encoding == 2) return TextUtf16BigEndian;
    if (Encodings == TextEncodings24 && Encoding == 3) return TextUtf8;
    return TextUtf16Marked;
}

// Copies Text[0, TextLength) into Dest, at most Width bytes, without
// splitting a character of the ANSI code page: a character that would end
// beyond the field is left out together with everything after it. A
// character whose last bytes are missing at the end of the text is copied as
// far as it goes. Dest (Width + 1 bytes) is zero behind the copy.
static void CopyWithoutSplit(const uint8_t* Text, int TextLength, uint8_t* Dest, int Width)
{
    std::memset(Dest, 0, (size_t)Width + 1);
    int At = 0;
    while (At < TextLength && At < Width)
    {
        int Length = AnsiCharacterLength(Text + At, TextLength - At);
        if (Length < 1) Length = 1;
        if (Length > Width - At) break;  // its last bytes would fall outside the field
        int Present = Length < TextLength - At ? Length : TextLength - At;
        std::memcpy(Dest + At, Text + At, (size_t)Present);
        At += Present;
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
// (big-endian) moves *At past it and sets *BigEndian. A string without one
// is in the order DefaultBigEndian says from its first byte.
static void ReadByteOrderMark(ByteRange Range, uint32_t* At, int* BigEndian, int DefaultBigEndian)
{
    *BigEndian = DefaultBigEndian;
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

// Answers 1 when the byte at At lies inside Range and is a UTF-8
// continuation byte between Low and High.
static int IsContinuation(ByteRange Range, uint32_t At, uint8_t Low, uint8_t High)
{
    return RangeHolds(Range, At, 1) && Range.Data[At] >= Low && Range.Data[At] <= High;
}

// Decodes the UTF-8 character at At (inside Range): sets *CodePoint and
// answers its bytes. A byte that begins no well-formed character is U+FFFD
// on its own.
static uint32_t DecodeUtf8(ByteRange Range, uint32_t At, uint32_t* CodePoint)
{
    uint8_t Lead = Range.Data[At];
    *CodePoint = 0xFFFD;
    if (Lead < 0x80)
    {
        *CodePoint = Lead;
        return 1;
    }
    // The continuation bytes that may follow each lead, the second one
    // narrowed where the lead alone would allow overlong forms, surrogates or
    // values past U+10FFFF.
    uint32_t Length = 0;
    uint8_t Low = 0x80, High = 0xBF;
    if (Lead >= 0xC2 && Lead <= 0xDF) Length = 2;
    else if (Lead >= 0xE0 && Lead <= 0xEF) Length = 3;
    else if (Lead >= 0xF0 && Lead <= 0xF4) Length = 4;
    else return 1;
    if (Lead == 0xE0) Low = 0xA0;
    if (Lead == 0xED) High = 0x9F;
    if (Lead == 0xF0) Low = 0x90;
    if (Lead == 0xF4) High = 0x8F;
    if (!IsContinuation(Range, At + 1, Low, High)) return 1;
    for (uint32_t Index = 2; Index < Length; Index++)
        if (!IsContinuation(Range, At + Index, 0x80, 0xBF)) return 1;
    uint32_t Value = Lead & (0x7F >> Length);
    for (uint32_t Index = 1; Index < Length; Index++) Value = Value << 6 | (Range.Data[At + Index] & 0x3F);
    *CodePoint = Value;
    return Length;
}

// Decodes UTF-8 from At into up to MaxUnits UTF-16 units of Units (MaxUnits
// + 1), stopping before the first zero byte, at the end of Range and before a
// character whose two units would not both fit, and terminates them. A
// byte-order mark at At is no text. Answers the units taken.
static int TakeUtf8Units(ByteRange Range, uint32_t At, int MaxUnits, char16_t* Units)
{
    if (BytesEqual(Range, At, "\xEF\xBB\xBF", 3)) At += 3;
    int Count = 0;
    while (Count < MaxUnits && RangeHolds(Range, At, 1) && Range.Data[At] != 0)
    {
        uint32_t CodePoint = 0;
        uint32_t Length = DecodeUtf8(Range, At, &CodePoint);
        if (CodePoint >= 0x10000)
        {
            if (Count + 2 > MaxUnits) break;
            Units[Count++] = (char16_t)(0xD800 + ((CodePoint - 0x10000) >> 10));
            Units[Count++] = (char16_t)(0xDC00 + ((CodePoint - 0x10000) & 0x3FF));
        }
        else
        {
            Units[Count++] = (char16_t)CodePoint;
        }
        At += Length;
    }
    Units[Count] = 0;
    return Count;
}

static int IsHighSurrogate(char16_t Unit) { return Unit >= 0xD800 && Unit <= 0xDBFF; }
static int IsLowSurrogate(char16_t Unit) { return Unit >= 0xDC00 && Unit <= 0xDFFF; }

// Room for the ANSI form of MaxTextWidth units in any code page: up to four
// bytes a unit, and shift sequences.
static const int AnsiBufferSize = 256;

// Converts the first Count units of Text to the ANSI code page into Out
// (AnsiBufferSize bytes). Answers the ANSI bytes without the terminator, or
// -1 when they do not fit.
static int ConvertPrefix(char16_t* Text, int Count, uint8_t* Out)
{
    char16_t After = Text[Count];
    Text[Count] = 0;
    int Length = ConvertToAnsi(Text, Out, AnsiBufferSize);  // terminator included
    Text[Count] = After;
    return Length > 0 ? Length - 1 : -1;
}

// Fills Dest (Width + 1 bytes) with the ANSI form of the longest run of
// whole characters from the start of Text (Count units) that fits in Width
// bytes, and zero bytes behind it. Each run is converted as a whole, so the
// cut falls between characters in every code page, those with characters of
// three or four bytes and those with shift sequences included. The ANSI form
// grows with the run, so a search over the character ends finds it; it looks
// first where the whole text's bytes per unit put the cut, which for text of
// one kind of character is the cut itself.
static void ConvertIntoField(char16_t* Text, int Count, uint8_t* Dest, int Width)
{
    std::memset(Dest, 0, (size_t)Width + 1);
    uint8_t Ansi[AnsiBufferSize];
    int Length = ConvertPrefix(Text, Count, Ansi);
    if (Length >= 0 && Length <= Width)
    {
        std::memcpy(Dest, Ansi, (size_t)Length);
        return;
    }
    // Where whole characters end: behind every unit but the first of a
    // surrogate pair. The whole text (the last end) does not fit.
    int Ends[MaxTextWidth];
    int EndCount = 0;
    for (int At = 1; At < Count; At++)
        if (!(IsHighSurrogate(Text[At - 1]) && IsLowSurrogate(Text[At]))) Ends[EndCount++] = At;
    int Guess = -1;  // the index of the last end at or below the units the width takes at that rate
    int GuessUnits = Length > 0 ? Count * Width / Length : 0;
    while (Guess + 1 < EndCount && Ends[Guess + 1] <= GuessUnits) Guess++;
    int Fits = -1;         // index into Ends of the longest run known to fit; -1: the empty run
    int Fails = EndCount;  // index of the shortest run known not to fit; EndCount: the whole text
    uint8_t Best[MaxTextWidth + 1];
    int BestLength = 0;
    while (Fails - Fits > 1)
    {
        int Probe = Guess > Fits && Guess < Fails ? Guess : Fits + (Fails - Fits) / 2;
        Length = ConvertPrefix(Text, Ends[Probe], Ansi);
        if (Length >= 0 && Length <= Width)
        {
            Fits = Probe;
            Guess = Probe + 1;
            std::memcpy(Best, Ansi, (size_t)Length);
            BestLength = Length;
        }
        else
        {
            Fails = Probe;
            Guess = Probe - 1;
        }
    }
    std::memcpy(Dest, Best, (size_t)BestLength);
}

// The text of a body from At in Form, into Dest (Width + 1 bytes): UTF-16 of
// either kind behind an optional byte-order mark, or UTF-8.
static void ExtractUnicodeText(ByteRange Range, uint32_t At, TextForm Form, uint8_t* Dest, int Width)
{
    char16_t Text[MaxTextWidth + 1];
    int Count = 0;
    if (Form == TextUtf8)
    {
        Count = TakeUtf8Units(Range, At, Width, Text);
    }
    else
    {
        int BigEndian = 0;
        ReadByteOrderMark(Range, &At, &BigEndian, Form == TextUtf16BigEndian);
        Count = TakeUnits(Range, At, BigEndian, Width, Text);
    }
    ConvertIntoField(Text, Count, Dest, Width);
}

void ExtractTextField(const uint8_t* Body, uint8_t* Dest, int Width, int32_t Size, int Encodings)
{
    if (Width < 0) return;
    if (Width > MaxTextWidth) Width = MaxTextWidth;  // the working storage holds no more
    std::memset(Dest, 0, (size_t)Width + 1);
    if (Size <= 0) return;
    ByteRange Range = {Body, (uint32_t)Size};
    TextForm Form = TextFormOf(Body[0], Encodings);
    if (Form == TextSingleBytes)  // taken as ANSI text as they stand
    {
        int Limit = Width < Size - 1 ? Width : Size - 1;
        CopyWithoutSplit(Body + 1, SingleByteTextLength(Body + 1, Limit), Dest, Width);
        return;
    }
    if (Form != TextUtf16Marked)
    {
        ExtractUnicodeText(Range, 1, Form, Dest, Width);
        return;
    }
    // A byte-order mark at offsets 1 and 2, the text from offset 3.
    int UnitLimit = (Size - 3) / 2;  // an odd last byte not counted
    if (UnitLimit > Width) UnitLimit = Width;
    if (UnitLimit <= 0) return;
    int BigEndian = Body[1] == 0xFE;  // byte 2 is not examined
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
int ExtractComment(const uint8_t* Body, uint8_t* Dest, int32_t Size, int Encodings)
{
    const uint32_t DescriptionStart = 4;
    if (Size <= 0)
    {
        std::memset(Dest, 0, CommentWidth + 1);
        return 1;
    }
    ByteRange Range = {Body, (uint32_t)Size};
    TextForm Form = TextFormOf(Body[0], Encodings);
    if (Form == TextSingleBytes || Form == TextUtf8)  // a description of bytes, ending with one zero byte
    {
        if (BytesEqual(Range, DescriptionStart, "iTun", 4)) return 0;
        std::memset(Dest, 0, CommentWidth + 1);
        uint32_t At = DescriptionStart;
        while (At < Range.Size && Body[At] != 0) At++;
        if (At >= Range.Size) return 1;  // the description fills the body: no text
        uint32_t TextStart = At + 1;
        if (Form == TextUtf8)
        {
            ExtractUnicodeText(Range, TextStart, Form, Dest, CommentWidth);
            return 1;
        }
        uint32_t Limit = Range.Size - TextStart;
        if (Limit > CommentWidth) Limit = CommentWidth;
        CopyWithoutSplit(Body + TextStart, SingleByteTextLength(Body + TextStart, (int)Limit), Dest, CommentWidth);
        return 1;
    }
    // UTF-16: the description and the text are strings of units, each with
    // or without a byte-order mark.
    int DefaultBigEndian = Form == TextUtf16BigEndian;
    uint32_t At = DescriptionStart;
    int BigEndian = 0;
    ReadByteOrderMark(Range, &At, &BigEndian, DefaultBigEndian);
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
    ReadByteOrderMark(Range, &At, &BigEndian, DefaultBigEndian);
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

// The ID3v1 genre names by number: 0 to 79 of the format, 80 to 191 of its
// extensions.
static const char* const GenreNames[] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz", "Metal", "New Age",
    "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno", "Industrial", "Alternative", "Ska",
    "Death Metal", "Pranks", "Soundtrack", "Euro-Techno", "Ambient", "Trip-Hop", "Vocal", "Jazz+Funk", "Fusion",
    "Trance", "Classical", "Instrumental", "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise", "Alt. Rock",
    "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop", "Instrumental Rock", "Ethnic", "Gothic",
    "Darkwave", "Techno-Industrial", "Electronic", "Pop-Folk", "Eurodance", "Dream", "Southern Rock", "Comedy",
    "Cult", "Gangsta Rap", "Top 40", "Christian Rap", "Pop/Funk", "Jungle", "Native American", "Cabaret", "New Wave",
    "Psychedelic", "Rave", "Showtunes", "Trailer", "Lo-Fi", "Tribal", "Acid Punk", "Acid Jazz", "Polka", "Retro",
    "Musical", "Rock & Roll", "Hard Rock", "Folk", "Folk-Rock", "National Folk", "Swing", "Fast-Fusion", "Bebop",
    "Latin", "Revival", "Celtic", "Bluegrass", "Avantgarde", "Gothic Rock", "Progressive Rock", "Psychedelic Rock",
    "Symphonic Rock", "Slow Rock", "Big Band", "Chorus", "Easy Listening", "Acoustic", "Humour", "Speech", "Chanson",
    "Opera", "Chamber Music", "Sonata", "Symphony", "Booty Bass", "Primus", "Porn Groove", "Satire", "Slow Jam",
    "Club", "Tango", "Samba", "Folklore", "Ballad", "Power Ballad", "Rhythmic Soul", "Freestyle", "Duet",
    "Punk Rock", "Drum Solo", "A Cappella", "Euro-House", "Dance Hall", "Goa", "Drum & Bass", "Club-House",
    "Hardcore", "Terror", "Indie", "BritPop", "Afro-Punk", "Polsk Punk", "Beat", "Christian Gangsta Rap",
    "Heavy Metal", "Black Metal", "Crossover", "Contemporary Christian", "Christian Rock", "Merengue", "Salsa",
    "Thrash Metal", "Anime", "JPop", "Synthpop", "Abstract", "Art Rock", "Baroque", "Bhangra", "Big Beat",
    "Breakbeat", "Chillout", "Downtempo", "Dub", "EBM", "Eclectic", "Electro", "Electroclash", "Emo", "Experimental",
    "Garage", "Global", "IDM", "Illbient", "Industro-Goth", "Jam Band", "Krautrock", "Leftfield", "Lounge",
    "Math Rock", "New Romantic", "Nu-Breakz", "Post-Punk", "Post-Rock", "Psytrance", "Shoegaze", "Space Rock",
    "Trop Rock", "World Music", "Neoclassical", "Audiobook", "Audio Theatre", "Neue Deutsche Welle", "Podcast",
    "Indie Rock", "G-Funk", "Dubstep", "Garage Rock", "Psybient",
};
constexpr int32_t GenreCount = (int32_t)(sizeof GenreNames / sizeof GenreNames[0]);
static_assert(GenreCount == 192, "genres 0 to 191");

// Answers 1 when Text is one or more digits and nothing else.
static int IsDigitsAlone(const uint8_t* Text)
{
    if (*Text == 0) return 0;
    for (; *Text != 0; Text++)
        if (*Text < '0' || *Text > '9') return 0;
    return 1;
}

// Answers 1 when Text equals Name, ASCII letters in either case.
static int EqualsIgnoringCase(const uint8_t* Text, const char* Name)
{
    for (; *Text != 0 && *Name != 0; Text++, Name++)
    {
        uint8_t A = *Text, B = (uint8_t)*Name;
        if (A >= 'A' && A <= 'Z') A = (uint8_t)(A - 'A' + 'a');
        if (B >= 'A' && B <= 'Z') B = (uint8_t)(B - 'A' + 'a');
        if (A != B) return 0;
    }
    return *Text == 0 && *Name == 0;
}

// A genre number of the list, or 255 for one past it.
static int32_t GenreOrNone(int32_t Number) { return Number < GenreCount ? Number : 255; }

// The genre as a number of the list, 0 to 191, or 255 for none: "(n)" with
// anything behind it, n alone, or a name of the list in any letter case,
// nothing trimmed. "(RX)" and "(CR)" (remix, cover) and numbers past the list
// are no genre of it. The text ends at its first terminator, so of the values
// of an ID3v2.4 genre the first is read.
int32_t ParseGenre(const uint8_t* Body, int32_t Size, int Encodings)
{
    uint8_t Scratch[31];
    ExtractTextField(Body, Scratch, 30, Size, Encodings);
    if (Scratch[0] == '(' && Scratch[1] >= '0' && Scratch[1] <= '9')
    {
        const uint8_t* Close = Scratch + 1;
        while (*Close >= '0' && *Close <= '9') Close++;
        if (*Close == ')') return GenreOrNone(ParseLeadingNumber(Scratch + 1));
        return 255;
    }
    if (IsDigitsAlone(Scratch)) return GenreOrNone(ParseLeadingNumber(Scratch));
    for (int32_t Number = 0; Number < GenreCount; Number++)
        if (EqualsIgnoringCase(Scratch, GenreNames[Number])) return Number;
    return 255;
}

// The track text "n" or "n/total": its first nine bytes, read as a number.
int32_t ParseTrackNumber(const uint8_t* Body, int32_t Size, int Encodings)
{
    uint8_t Scratch[10];
    ExtractTextField(Body, Scratch, 9, Size, Encodings);
    return ParseLeadingNumber(Scratch);
}
