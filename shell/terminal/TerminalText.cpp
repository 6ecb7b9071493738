#include "shell/terminal/TerminalText.h"

#include <langinfo.h>
#include <wchar.h>

#include <cstdint>
#include <cstring>

static const char16_t IdeographicSpace = u'\u3000';

// Reads the character at Text[At]: a surrogate pair is one character. Answers
// the units it takes (1 or 2) with *CodePoint set; a unit of a byte that is
// not UTF-8 (DC80 to DCFF, alone) answers itself.
static size_t ReadCharacter(const std::u16string& Text, size_t At, uint32_t* CodePoint)
{
    char16_t Unit = Text[At];
    if (Unit >= 0xD800 && Unit <= 0xDBFF && At + 1 < Text.size() && Text[At + 1] >= 0xDC00 && Text[At + 1] <= 0xDFFF)
    {
        *CodePoint = 0x10000 + ((uint32_t)(Unit - 0xD800) << 10) + (uint32_t)(Text[At + 1] - 0xDC00);
        return 2;
    }
    *CodePoint = Unit;
    return 1;
}

static void AppendHex(std::u16string* Out, const char16_t* Lead, uint32_t Value, int Digits)
{
    static const char16_t HexDigits[] = u"0123456789abcdef";
    *Out += Lead;
    for (int Shift = (Digits - 1) * 4; Shift >= 0; Shift -= 4) *Out += HexDigits[(Value >> Shift) & 0xF];
}

// Answers 1 when the line feed at Text[At] is one of the two that follow an
// ideographic space between the parts of a message.
static int IsMessageBreak(const std::u16string& Text, size_t At)
{
    if (At >= 1 && Text[At - 1] == IdeographicSpace) return 1;
    return At >= 2 && Text[At - 1] == u'\n' && Text[At - 2] == IdeographicSpace;
}

// Ranges of code points, first and last included.
struct CodeRange
{
    uint32_t First;
    uint32_t Last;
};

template <size_t Count>
static int InRanges(const CodeRange (&Ranges)[Count], uint32_t CodePoint)
{
    for (const CodeRange& Range : Ranges)
        if (CodePoint >= Range.First && CodePoint <= Range.Last) return 1;
    return 0;
}

// The format characters (general category Cf, Unicode 15): invisible, yet
// they change what the text around them looks like. The bidirectional
// embeddings, overrides and isolates (202A to 202E, 2066 to 2069) and the
// Arabic letter mark (061C) reorder it, so that a name shown as it is would
// read as another; the zero-width spaces, joiners and marks, the soft hyphen,
// the byte order mark and the tag characters hide what is there.
static const CodeRange FormatRanges[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

std::u16string EscapeForTerminal(const std::u16string& Text, int KeepMessageBreaks)
{
    std::u16string Out;
    Out.reserve(Text.size());
    for (size_t At = 0; At < Text.size();)
    {
        uint32_t CodePoint;
        size_t Units = ReadCharacter(Text, At, &CodePoint);
        if (CodePoint == u'\n' && KeepMessageBreaks && IsMessageBreak(Text, At))
            Out += u'\n';
        else if (CodePoint == u'\t')
            Out += u"\\t";
        else if (CodePoint == u'\n')
            Out += u"\\n";
        else if (CodePoint == u'\r')
            Out += u"\\r";
        else if (CodePoint < 0x20 || CodePoint == 0x7F)
            AppendHex(&Out, u"\\x", CodePoint, 2);
        else if (CodePoint >= 0x80 && CodePoint <= 0x9F)
            AppendHex(&Out, u"\\u", CodePoint, 4);
        else if (CodePoint >= 0xDC80 && CodePoint <= 0xDCFF)  // a byte that is not UTF-8
            AppendHex(&Out, u"\\x", CodePoint - 0xDC00, 2);
        else if (InRanges(FormatRanges, CodePoint))
            AppendHex(&Out, CodePoint > 0xFFFF ? u"\\U" : u"\\u", CodePoint, CodePoint > 0xFFFF ? 8 : 4);
        else
            Out.append(Text, At, Units);
        At += Units;
    }
    return Out;
}

// Characters a terminal draws two columns wide: the East Asian wide and
// full-width blocks (Hangul, CJK, kana, full-width forms) and the emoji blocks.
static const CodeRange WideRanges[] = {
    {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Characters that take no column of their own: combining marks (the kana
// voicing marks among them), zero-width spaces and joiners, variation selectors.
static const CodeRange ZeroWidthRanges[] = {
    {0x0300, 0x036F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x20D0, 0x20FF},
    {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF},
};

// Answers 1 when the locale's characters are UTF-8: wcwidth then knows the
// widths the terminal gives them.
static int LocaleIsUtf8()
{
    const char* Codeset = nl_langinfo(CODESET);
    return Codeset && (std::strcmp(Codeset, "UTF-8") == 0 || std::strcmp(Codeset, "utf8") == 0);
}

static int CharacterWidth(uint32_t CodePoint)
{
    static const int Utf8 = LocaleIsUtf8();  // the locale is set once, before any text is measured
    if (CodePoint >= 0x20 && Utf8)
    {
        int Width = wcwidth((wchar_t)CodePoint);
        if (Width >= 0) return Width;
    }
    if (InRanges(ZeroWidthRanges, CodePoint)) return 0;
    return InRanges(WideRanges, CodePoint) ? 2 : 1;
}

int DisplayWidth(const std::u16string& Text)
{
    int Columns = 0;
    for (size_t At = 0; At < Text.size();)
    {
        uint32_t CodePoint;
        At += ReadCharacter(Text, At, &CodePoint);
        Columns += CharacterWidth(CodePoint);
    }
    return Columns;
}

// Answers the position in Text where its last characters that fit in Columns
// begin; a character is never split.
static size_t StartOfEndWithin(const std::u16string& Text, int Columns)
{
    size_t Start = Text.size();
    int Used = 0;
    while (Start > 0)
    {
        size_t Before = Start - 1;
        if (Before > 0 && Text[Before] >= 0xDC00 && Text[Before] <= 0xDFFF && Text[Before - 1] >= 0xD800 &&
            Text[Before - 1] <= 0xDBFF)
            Before--;
        uint32_t CodePoint;
        ReadCharacter(Text, Before, &CodePoint);
        int Width = CharacterWidth(CodePoint);
        if (Used + Width > Columns) break;
        Used += Width;
        Start = Before;
    }
    return Start;
}

// Answers the length of the first characters of Text that fit in Columns.
static size_t LengthOfStartWithin(const std::u16string& Text, int Columns)
{
    size_t End = 0;
    int Used = 0;
    while (End < Text.size())
    {
        uint32_t CodePoint;
        size_t Units = ReadCharacter(Text, End, &CodePoint);
        int Width = CharacterWidth(CodePoint);
        if (Used + Width > Columns) break;
        Used += Width;
        End += Units;
    }
    return End;
}

std::u16string FitToColumns(const std::u16string& Text, int Columns, int KeepEnd)
{
    if (Columns <= 0) return std::u16string();
    if (DisplayWidth(Text) <= Columns) return Text;
    if (!KeepEnd) return Text.substr(0, LengthOfStartWithin(Text, Columns));
    static const char16_t Cut[] = u"...";
    if (Columns <= 3) return Text.substr(StartOfEndWithin(Text, Columns));
    return Cut + Text.substr(StartOfEndWithin(Text, Columns - 3));
}

std::u16string FitPathToColumns(const std::u16string& Path, int Columns)
{
    if (DisplayWidth(Path) <= Columns) return Path;
    static const char16_t Cut[] = u".../";
    for (size_t Slash = Path.find(u'/'); Slash != std::u16string::npos; Slash = Path.find(u'/', Slash + 1))
    {
        std::u16string Shorter = Cut + Path.substr(Slash + 1);
        if (DisplayWidth(Shorter) <= Columns) return Shorter;
    }
    size_t Last = Path.rfind(u'/');
    return FitToColumns(Last == std::u16string::npos ? Path : Path.substr(Last + 1), Columns, 1);
}
