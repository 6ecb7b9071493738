// The ANSI code page on POSIX systems. There is no system setting for it, so
// iconv converts to a code page chosen by name: CP932 (Windows' Shift-JIS
// table) unless the front end selects another. The lead bytes and the lengths
// of characters are whatever the selected converter says they are.
#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/Platform.h"

static const char* const DefaultCodePage = "CP932";
static const char* const Utf16Name = "UTF-16LE";  // units are fed as little-endian bytes
static const iconv_t NoConverter = (iconv_t)-1;

// The selected code page: its converters from and to UTF-16. It is selected
// once at start-up and then used from the worker thread; the lock keeps a
// late selection from meeting a conversion half-way.
struct AnsiCodePage
{
    iconv_t ToAnsi;
    iconv_t FromAnsi;        // asked for the lengths of characters of three bytes or more
    int AsciiAsIs;           // 1 when every character below 80h is its own byte
};
static AnsiCodePage CodePage = {NoConverter, NoConverter, 0};
static std::mutex CodePageLock;

// The length of the character each byte begins: 1 for a byte that is a
// character on its own or begins none, 2 for a lead byte whose characters
// all take two bytes, 0 for one that begins longer characters (or shorter
// and longer ones), whose lengths are asked of the converter. Which of 2 and
// 0 a lead byte is takes 256 questions to the converter, so it is asked on
// the byte's first use (LeadNotAsked until then), not for every lead byte
// at start-up. The table is asked for byte by byte, so it is read without
// the lock: a selection fills a table of its own and then publishes it, and
// a conversion that began before reads the table it found. Code pages are
// selected before the walk; only the eighth selection and those after it
// fill a table again, the last.
static const uint8_t LeadNotAsked = 3;
typedef std::atomic<uint8_t> CharacterLengthTable[256];
static CharacterLengthTable CharacterLengthTables[8];
static int TablesUsed;                                         // under the lock
static std::atomic<std::atomic<uint8_t>*> CharacterLengthsInUse;  // null until a code page is selected

// The longest character the converter is asked about, in bytes.
static const int LongestCharacter = 8;

// Converts Text[0, Length) from the code page in one call from the initial
// shift state. Answers 0 when it converted, else errno (EINVAL: the bytes
// end inside a character), and the bytes taken in *Consumed.
static int TryFromAnsi(iconv_t FromAnsi, const uint8_t* Text, int Length, size_t* Consumed)
{
    char In[LongestCharacter];
    char Out[4 * LongestCharacter];
    std::memcpy(In, Text, (size_t)Length);
    char* InAt = In;
    char* OutAt = Out;
    size_t InLeft = (size_t)Length;
    size_t OutLeft = sizeof Out;
    iconv(FromAnsi, nullptr, nullptr, nullptr, nullptr);  // initial shift state
    int Error = iconv(FromAnsi, &InAt, &InLeft, &OutAt, &OutLeft) == (size_t)-1 ? errno : 0;
    *Consumed = (size_t)Length - InLeft;
    return Error;
}

// Fills Lengths (see CharacterLengthTables) by asking FromAnsi: a byte from
// 80h to FFh that on its own is an incomplete sequence (EINVAL) begins a
// character of two bytes or more.
static void FindCharacterLengths(iconv_t FromAnsi, uint8_t* Lengths)
{
    std::memset(Lengths, 1, 256);
    for (int Byte = 0x80; Byte <= 0xFF; Byte++)
    {
        uint8_t Alone = (uint8_t)Byte;
        size_t Consumed = 0;
        if (TryFromAnsi(FromAnsi, &Alone, 1, &Consumed) == EINVAL) Lengths[Byte] = LeadNotAsked;
    }
}

// Answers 0 when some second byte still leaves the lead byte Lead an
// incomplete sequence, so that it begins characters of more than two bytes,
// else 2.
static uint8_t AskLeadLength(iconv_t FromAnsi, uint8_t Lead)
{
    uint8_t Pair[2] = {Lead, 0};
    for (int Second = 0; Second <= 0xFF; Second++)
    {
        Pair[1] = (uint8_t)Second;
        size_t Consumed = 0;
        if (TryFromAnsi(FromAnsi, Pair, 2, &Consumed) == EINVAL && Consumed == 0) return 0;
    }
    return 2;
}

// Answers 1 when ToAnsi turns each character from 01h to 7Fh into that byte
// (the double-byte code pages of Windows do; EBCDIC ones do not).
static int KeepsAscii(iconv_t ToAnsi)
{
    char In[254], Out[16];
    for (int Unit = 1; Unit < 0x80; Unit++)
    {
        In[2 * (Unit - 1)] = (char)Unit;
        In[2 * (Unit - 1) + 1] = 0;
    }
    for (int Unit = 1; Unit < 0x80; Unit++)
    {
        iconv(ToAnsi, nullptr, nullptr, nullptr, nullptr);
        char* InAt = In + 2 * (Unit - 1);
        size_t InLeft = 2;
        char* OutAt = Out;
        size_t OutLeft = sizeof Out;
        if (iconv(ToAnsi, &InAt, &InLeft, &OutAt, &OutLeft) == (size_t)-1 ||
            iconv(ToAnsi, nullptr, nullptr, &OutAt, &OutLeft) == (size_t)-1 || OutAt - Out != 1 || Out[0] != (char)Unit)
            return 0;
    }
    return 1;
}

// Makes Name the code page; the lock is held. Answers 0 and keeps the code
// page selected before when Name cannot be converted to and from.
static int SelectLocked(const char* Name)
{
    if (Name == nullptr) return 0;
    iconv_t ToAnsi = iconv_open(Name, Utf16Name);
    if (ToAnsi == NoConverter) return 0;
    iconv_t FromAnsi = iconv_open(Utf16Name, Name);
    if (FromAnsi == NoConverter)
    {
        iconv_close(ToAnsi);
        return 0;
    }
    uint8_t Lengths[256];
    FindCharacterLengths(FromAnsi, Lengths);
    if (CodePage.ToAnsi != NoConverter) iconv_close(CodePage.ToAnsi);
    if (CodePage.FromAnsi != NoConverter) iconv_close(CodePage.FromAnsi);
    CodePage.ToAnsi = ToAnsi;
    CodePage.FromAnsi = FromAnsi;
    CodePage.AsciiAsIs = KeepsAscii(ToAnsi);
    std::atomic<uint8_t>* Table = CharacterLengthTables[TablesUsed < 7 ? TablesUsed++ : 7];
    for (int Byte = 0; Byte < 256; Byte++) Table[Byte].store(Lengths[Byte], std::memory_order_relaxed);
    CharacterLengthsInUse.store(Table, std::memory_order_release);
    return 1;
}

// Selects the default code page when none was selected; the lock is held.
static int EnsureSelected()
{
    return CodePage.ToAnsi != NoConverter || SelectLocked(DefaultCodePage);
}

int SelectAnsiCodePage(const char* Name)
{
    std::lock_guard<std::mutex> Hold(CodePageLock);
    return SelectLocked(Name);
}

// Writes the bytes that return the converter to its initial shift state
// (none for a stateless code page). Answers 0 when they do not fit.
static int ResetShiftState(char** OutAt, size_t* OutLeft)
{
    return iconv(CodePage.ToAnsi, nullptr, nullptr, OutAt, OutLeft) != (size_t)-1;
}

// Converts the whole of a short text in one call: answers the bytes written,
// terminator included, or 0 when the text is long, holds a character the
// code page lacks or does not fit, and the caller converts it one character
// at a time instead. Where it succeeds, it writes what that would write.
static int ConvertAtOnce(const char16_t* Text, uint8_t* Out, int OutSize)
{
    char In[256];
    size_t InLength = 0;
    for (size_t At = 0; Text[At] != 0; At++)
    {
        if (InLength + 2 > sizeof In) return 0;
        In[InLength++] = (char)(Text[At] & 0xFF);
        In[InLength++] = (char)(Text[At] >> 8);
    }
    iconv(CodePage.ToAnsi, nullptr, nullptr, nullptr, nullptr);
    char* InAt = In;
    size_t InLeft = InLength;
    char* OutAt = (char*)Out;
    size_t OutLeft = (size_t)OutSize;
    if (iconv(CodePage.ToAnsi, &InAt, &InLeft, &OutAt, &OutLeft) == (size_t)-1 ||
        !ResetShiftState(&OutAt, &OutLeft) || OutLeft < 1)
        return 0;
    *OutAt++ = 0;
    return (int)(OutAt - (char*)Out);
}

// Copies a text of characters below 80h as its bytes, for a code page that
// keeps them: answers the bytes written, terminator included, or 0 when the
// text holds another character or does not fit.
static int CopyAscii(const char16_t* Text, uint8_t* Out, int OutSize)
{
    for (int At = 0; At < OutSize; At++)
    {
        if (Text[At] >= 0x80) return 0;
        Out[At] = (uint8_t)Text[At];
        if (Text[At] == 0) return At + 1;
    }
    return 0;
}

// Converts the character at Text[*At] and moves *At past it, for
// ConvertToAnsi: a character the code page lacks, or a surrogate without its
// partner (no character at all), becomes the code page's default character.
// Answers 0 when the output does not fit.
static int ConvertOneCharacter(const char16_t* Text, size_t* At, char** OutAt, size_t* OutLeft)
{
    size_t Units = 1;
    char16_t Unit = Text[*At];
    int Lone = 0;
    if (Unit >= 0xD800 && Unit <= 0xDBFF)
    {
        if (Text[*At + 1] >= 0xDC00 && Text[*At + 1] <= 0xDFFF)
            Units = 2;
        else
            Lone = 1;
    }
    else if (Unit >= 0xDC00 && Unit <= 0xDFFF)
    {
        Lone = 1;
    }
    char In[4];
    for (size_t Index = 0; Index < Units; Index++)
    {
        In[2 * Index] = (char)(Text[*At + Index] & 0xFF);
        In[2 * Index + 1] = (char)(Text[*At + Index] >> 8);
    }
    *At += Units;
    char* InAt = In;
    size_t InLeft = 2 * Units;
    if (!Lone && iconv(CodePage.ToAnsi, &InAt, &InLeft, OutAt, OutLeft) != (size_t)-1) return 1;
    if (!Lone && errno == E2BIG) return 0;
    if (!ResetShiftState(OutAt, OutLeft) || *OutLeft < 1) return 0;
    *(*OutAt)++ = '?';
    --*OutLeft;
    return 1;
}

int ConvertToAnsi(const char16_t* Text, uint8_t* Out, int OutSize)
{
    std::lock_guard<std::mutex> Hold(CodePageLock);
    if (OutSize <= 0 || !EnsureSelected()) return 0;
    int Length = CodePage.AsciiAsIs ? CopyAscii(Text, Out, OutSize) : 0;
    if (Length > 0) return Length;
    Length = ConvertAtOnce(Text, Out, OutSize);
    if (Length > 0) return Length;
    iconv(CodePage.ToAnsi, nullptr, nullptr, nullptr, nullptr);
    char* OutAt = (char*)Out;
    size_t OutLeft = (size_t)OutSize;
    // One character at a time, so that a character the code page lacks is
    // known and replaced, and conversion goes on behind it.
    for (size_t At = 0; Text[At] != 0;)
        if (!ConvertOneCharacter(Text, &At, &OutAt, &OutLeft)) return 0;
    if (!ResetShiftState(&OutAt, &OutLeft) || OutLeft < 1) return 0;
    *OutAt++ = 0;
    return (int)(OutAt - (char*)Out);
}

// The table of character lengths in use, the default code page selected
// first when none was.
static std::atomic<uint8_t>* CharacterLengths()
{
    std::atomic<uint8_t>* Table = CharacterLengthsInUse.load(std::memory_order_acquire);
    if (!Table)
    {
        std::lock_guard<std::mutex> Hold(CodePageLock);
        if (!EnsureSelected()) return nullptr;
        Table = CharacterLengthsInUse.load(std::memory_order_acquire);
    }
    return Table;
}

// The length that Table gives Byte; a lead byte not asked about yet is asked
// about now. A table that a later selection replaced is not filled in: its
// lead bytes are asked of the converter each time.
static uint8_t LengthOf(std::atomic<uint8_t>* Table, uint8_t Byte)
{
    uint8_t Length = Table[Byte].load(std::memory_order_relaxed);
    if (Length != LeadNotAsked) return Length;
    std::lock_guard<std::mutex> Hold(CodePageLock);
    if (Table != CharacterLengthsInUse.load(std::memory_order_relaxed)) return 0;
    Length = Table[Byte].load(std::memory_order_relaxed);
    if (Length != LeadNotAsked) return Length;
    Length = AskLeadLength(CodePage.FromAnsi, Byte);
    Table[Byte].store(Length, std::memory_order_relaxed);
    return Length;
}

int IsAnsiLeadByte(uint8_t Byte)
{
    std::atomic<uint8_t>* Table = CharacterLengths();
    return Table && Table[Byte].load(std::memory_order_relaxed) != 1;
}

// A character of more than two bytes: the converter is given one byte more
// at a time until the bytes are no longer the incomplete start of a
// character. Bytes that cannot go on as a character end where the byte that
// cannot follow them begins.
int AnsiCharacterLength(const uint8_t* Text, int Length)
{
    if (Length < 1) return 1;
    std::atomic<uint8_t>* Table = CharacterLengths();
    if (!Table) return 1;
    uint8_t Known = LengthOf(Table, Text[0]);
    if (Known != 0) return Known;
    std::lock_guard<std::mutex> Hold(CodePageLock);
    for (int Bytes = 2; Bytes <= Length && Bytes <= LongestCharacter; Bytes++)
    {
        size_t Consumed = 0;
        int Error = TryFromAnsi(CodePage.FromAnsi, Text, Bytes, &Consumed);
        if (Error == 0) return Bytes;
        if (Consumed > 0) return (int)Consumed;  // a whole character, then the start of the next
        if (Error != EINVAL) return Bytes - 1;
    }
    return Length < LongestCharacter ? Length + 1 : LongestCharacter;
}
