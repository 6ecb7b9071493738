// The ANSI code page on POSIX systems. There is no system setting for it, so
// iconv converts to a double-byte code page chosen by name: CP932 (Windows'
// Shift-JIS table) unless the front end selects another. The lead bytes are
// whatever the selected converter says they are.
#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/Platform.h"

static const char* const DefaultCodePage = "CP932";
static const char* const Utf16Name = "UTF-16LE";  // units are fed as little-endian bytes
static const iconv_t NoConverter = (iconv_t)-1;

// The selected code page: its converter from UTF-16 and its lead bytes. It is
// selected once at start-up and then used from the worker thread; the lock
// keeps a late selection from meeting a conversion half-way.
struct AnsiCodePage
{
    iconv_t ToAnsi;
    int AsciiAsIs;           // 1 when every character below 80h is its own byte
};
static AnsiCodePage CodePage = {NoConverter, 0};
static std::mutex CodePageLock;

// The lead bytes (1 for the first byte of a double-byte character) are asked
// for byte by byte, so they are read without the lock: a selection fills a
// table of its own and then publishes it, and a conversion that began before
// reads the table it found. Code pages are selected before the walk; only
// the eighth selection and those after it fill a table again, the last.
static uint8_t LeadByteTables[8][256];
static int TablesUsed;                               // under the lock
static std::atomic<const uint8_t*> LeadBytesInUse;  // null until a code page is selected

// Fills LeadBytes for the code page Name by asking the converter from it: a
// byte from 80h to FFh that on its own is an incomplete sequence (EINVAL)
// begins a double-byte character. Answers 0 when Name cannot be converted from.
static int FindLeadBytes(const char* Name, uint8_t* LeadBytes)
{
    iconv_t FromAnsi = iconv_open(Utf16Name, Name);
    if (FromAnsi == NoConverter) return 0;
    std::memset(LeadBytes, 0, 256);
    for (int Byte = 0x80; Byte <= 0xFF; Byte++)
    {
        char In = (char)Byte;
        char Out[8];
        char* InAt = &In;
        char* OutAt = Out;
        size_t InLeft = 1;
        size_t OutLeft = sizeof Out;
        iconv(FromAnsi, nullptr, nullptr, nullptr, nullptr);  // initial shift state
        if (iconv(FromAnsi, &InAt, &InLeft, &OutAt, &OutLeft) == (size_t)-1 && errno == EINVAL) LeadBytes[Byte] = 1;
    }
    iconv_close(FromAnsi);
    return 1;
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
    uint8_t LeadBytes[256];
    if (!FindLeadBytes(Name, LeadBytes))
    {
        iconv_close(ToAnsi);
        return 0;
    }
    if (CodePage.ToAnsi != NoConverter) iconv_close(CodePage.ToAnsi);
    CodePage.ToAnsi = ToAnsi;
    CodePage.AsciiAsIs = KeepsAscii(ToAnsi);
    uint8_t* Table = LeadByteTables[TablesUsed < 7 ? TablesUsed++ : 7];
    std::memcpy(Table, LeadBytes, sizeof LeadBytes);
    LeadBytesInUse.store(Table, std::memory_order_release);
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
    // known and replaced by '?', and conversion goes on behind it.
    for (size_t At = 0; Text[At] != 0;)
    {
        size_t Units = 1;
        char16_t Unit = Text[At];
        int Lone = 0;  // a surrogate without its partner: no character at all
        if (Unit >= 0xD800 && Unit <= 0xDBFF)
        {
            if (Text[At + 1] >= 0xDC00 && Text[At + 1] <= 0xDFFF) Units = 2;
            else Lone = 1;
        }
        else if (Unit >= 0xDC00 && Unit <= 0xDFFF)
        {
            Lone = 1;
        }
        char In[4];
        for (size_t Index = 0; Index < Units; Index++)
        {
            In[2 * Index] = (char)(Text[At + Index] & 0xFF);
            In[2 * Index + 1] = (char)(Text[At + Index] >> 8);
        }
        char* InAt = In;
        size_t InLeft = 2 * Units;
        if (Lone || iconv(CodePage.ToAnsi, &InAt, &InLeft, &OutAt, &OutLeft) == (size_t)-1)
        {
            if (!Lone && errno == E2BIG) return 0;
            // The code page lacks the character: its default character instead.
            if (!ResetShiftState(&OutAt, &OutLeft) || OutLeft < 1) return 0;
            *OutAt++ = '?';
            OutLeft--;
        }
        At += Units;
    }
    if (!ResetShiftState(&OutAt, &OutLeft) || OutLeft < 1) return 0;
    *OutAt++ = 0;
    return (int)(OutAt - (char*)Out);
}

int IsAnsiLeadByte(uint8_t Byte)
{
    const uint8_t* Table = LeadBytesInUse.load(std::memory_order_acquire);
    if (!Table)
    {
        std::lock_guard<std::mutex> Hold(CodePageLock);
        if (!EnsureSelected()) return 0;
        Table = LeadBytesInUse.load(std::memory_order_acquire);
    }
    return Table[Byte];
}
