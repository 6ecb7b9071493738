// The ANSI code page of the POSIX platform: iconv to a selected code page,
// CP932 in the tests. Windows uses the system's code page, which these tests
// do not choose.
#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"
#include "platform/Platform.h"

struct ConvertCase
{
    const char* Name;
    std::u16string Text;
    Bytes Expected;  // terminator included
};

// What both systems make of text in code page 932: iconv's CP932 here, the
// system's code page 932 on Windows.
const ConvertCase Cp932Cases[] = {
    {"Japanese", u"日本語", {0x93, 0xFA, 0x96, 0x7B, 0x8C, 0xEA, 0}},
    {"Ascii", u"Song", {'S', 'o', 'n', 'g', 0}},
    {"HalfwidthKatakana", u"ｱｲ", {0xB1, 0xB2, 0}},
    {"Mixed", u"A日b", {'A', 0x93, 0xFA, 'b', 0}},
    {"Empty", u"", {0}},
};

TEST(ConvertToAnsiTest, Cp932OnBothSystems)
{
    for (const ConvertCase& Case : Cp932Cases)
    {
        SCOPED_TRACE(Case.Name);
        Bytes Out(62, 0xEE);
        int Length = ConvertToAnsi(Case.Text.c_str(), Out.data(), 62);
        ASSERT_GT(Length, 0);
        EXPECT_EQ(Case.Expected, Bytes(Out.begin(), Out.begin() + Length));
    }
}

TEST(ConvertToAnsiTest, OutputThatDoesNotFitAnswersZeroOnBothSystems)
{
    uint8_t Out[8];
    EXPECT_EQ(7, ConvertToAnsi(u"日本語", Out, 7));
    EXPECT_EQ(0, Out[6]);  // the terminator is counted
    EXPECT_EQ(0, ConvertToAnsi(u"日本語", Out, 6));
    EXPECT_EQ(1, ConvertToAnsi(u"", Out, 1));
    EXPECT_EQ(0, ConvertToAnsi(u"A", Out, 1));
}

#ifndef _WIN32

namespace {

// Selects CodePage for one test and CP932 again when it ends.
struct CodePageForTest
{
    explicit CodePageForTest(const char* CodePage) { Selected = SelectAnsiCodePage(CodePage); }
    ~CodePageForTest() { SelectAnsiCodePage("CP932"); }
    int Selected;
};

// The ANSI form of Text and its terminator, or the empty vector when
// ConvertToAnsi answers 0.
Bytes ToAnsi(const std::u16string& Text, int OutSize = 62)
{
    Bytes Out((size_t)OutSize, 0xEE);
    int Length = ConvertToAnsi(Text.c_str(), Out.data(), OutSize);
    if (Length <= 0) return {};
    EXPECT_EQ(Out[(size_t)Length - 1], 0);  // the terminator is counted
    return Bytes(Out.begin(), Out.begin() + Length);
}

}  // namespace

// What iconv's CP932 makes of text that the system code page of Windows
// converts by its own best-fit rules.
TEST(ConvertToAnsiTest, ConvertsToCp932)
{
    const ConvertCase Cases[] = {
        {"WaveDash", u"\u301C", {0x81, 0x60, 0}},
        {"MissingCharacter", u"A\u00E9B", {'A', '?', 'B', 0}},
        {"PairOutsideCodePage", u"A\U0001F600B", {'A', '?', 'B', 0}},
        {"LoneHighSurrogate", std::u16string({u'A', (char16_t)0xD83D, u'B'}), {'A', '?', 'B', 0}},
        {"LoneLowSurrogate", std::u16string({u'A', (char16_t)0xDE00, u'B'}), {'A', '?', 'B', 0}},
        {"HighSurrogateAtEnd", std::u16string({u'A', (char16_t)0xD83D}), {'A', '?', 0}},
        {"MissingThenJapanese", u"\u00E9日", {'?', 0x93, 0xFA, 0}},
    };
    for (const ConvertCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        EXPECT_EQ(ToAnsi(Case.Text), Case.Expected);
    }
}

TEST(ConvertToAnsiTest, AnswersZeroWhenOutputDoesNotFit)
{
    EXPECT_EQ(ToAnsi(u"A\u00E9", 2), Bytes());  // no room for the '?'
}

TEST(IsAnsiLeadByteTest, Cp932LeadBytes)
{
    for (int Byte = 0; Byte < 256; Byte++)
    {
        SCOPED_TRACE(Byte);
        int Lead = (Byte >= 0x81 && Byte <= 0x9F) || (Byte >= 0xE0 && Byte <= 0xFC);
        EXPECT_EQ(IsAnsiLeadByte((uint8_t)Byte), Lead);
    }
}

struct CodePageCase
{
    const char* Name;
    std::u16string Text;
    Bytes Expected;
};

TEST(SelectAnsiCodePageTest, OtherCodePageChangesConversionAndLeadBytes)
{
    const CodePageCase Cases[] = {
        {"CP936", u"中文", {0xD6, 0xD0, 0xCE, 0xC4, 0}},
        {"CP949", u"한국", {0xC7, 0xD1, 0xB1, 0xB9, 0}},
    };
    for (const CodePageCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        CodePageForTest Page(Case.Name);
        ASSERT_EQ(Page.Selected, 1);
        EXPECT_EQ(ToAnsi(Case.Text), Case.Expected);
        // A1h and B0h begin double-byte characters here; in CP932 they are
        // half-width katakana.
        EXPECT_EQ(IsAnsiLeadByte(0xA1), 1);
        EXPECT_EQ(IsAnsiLeadByte(0xB0), 1);
        EXPECT_EQ(IsAnsiLeadByte(0x80), 0);
        EXPECT_EQ(IsAnsiLeadByte(0x41), 0);
    }
    EXPECT_EQ(IsAnsiLeadByte(0xA1), 0);
    EXPECT_EQ(IsAnsiLeadByte(0x81), 1);
    EXPECT_EQ(ToAnsi(u"日"), Bytes({0x93, 0xFA, 0}));
}

// Plain letters are copied as they are only where the code page keeps them:
// an EBCDIC code page moves them.
TEST(SelectAnsiCodePageTest, LettersFollowACodePageThatMovesThem)
{
    {
        CodePageForTest Page("IBM037");
        ASSERT_EQ(Page.Selected, 1);
        EXPECT_EQ(ToAnsi(u"AB"), Bytes({0xC1, 0xC2, 0}));
    }
    EXPECT_EQ(ToAnsi(u"AB"), Bytes({'A', 'B', 0}));
}

TEST(AnsiCharacterLengthTest, Cp932LeadBytesTakeTwo)
{
    for (int Byte = 1; Byte < 256; Byte++)
    {
        SCOPED_TRACE(Byte);
        int Lead = IsAnsiLeadByte((uint8_t)Byte);
        // Whatever follows, a bad second byte too; a lead byte at the end of
        // the text answers more than the one byte there is.
        for (uint8_t Second : {(uint8_t)0x40, (uint8_t)0x20, (uint8_t)0x00})
        {
            const uint8_t Text[2] = {(uint8_t)Byte, Second};
            EXPECT_EQ(AnsiCharacterLength(Text, 2), Lead ? 2 : 1);
        }
        const uint8_t Alone[1] = {(uint8_t)Byte};
        EXPECT_EQ(AnsiCharacterLength(Alone, 1), Lead ? 2 : 1);
    }
}

struct CharacterLengthCase
{
    const char* Name;
    const char* CodePage;
    Bytes Text;
    int Length;  // bytes handed over
    int Expected;
};

TEST(AnsiCharacterLengthTest, LongerCharactersAskTheConverter)
{
    const CharacterLengthCase Cases[] = {
        {"Utf8Letter", "UTF-8", {'A', 0xE6}, 2, 1},
        {"Utf8Two", "UTF-8", {0xC3, 0xA9, 'A'}, 3, 2},
        {"Utf8Three", "UTF-8", {0xE6, 0x97, 0xA5, 'A'}, 4, 3},
        {"Utf8Four", "UTF-8", {0xF0, 0x9F, 0x98, 0x80}, 4, 4},
        {"Utf8ThreeCut", "UTF-8", {0xE6, 0x97}, 2, 3},
        {"Utf8FourCut", "UTF-8", {0xF0, 0x9F}, 2, 3},
        {"Utf8LeadBeforeLetter", "UTF-8", {0xE6, 'A'}, 2, 1},
        {"Utf8LoneContinuation", "UTF-8", {0x97, 0xA5}, 2, 1},
        {"EucJpTwo", "EUC-JP", {0xC6, 0xFC}, 2, 2},
        {"EucJpKana", "EUC-JP", {0x8E, 0xB1}, 2, 2},
        {"EucJpThree", "EUC-JP", {0x8F, 0xB0, 0xA1}, 3, 3},
        {"EucJpThreeCut", "EUC-JP", {0x8F, 0xB0}, 2, 3},
        {"Gb18030Two", "GB18030", {0xC8, 0xD5, 0x81}, 3, 2},
        {"Gb18030Four", "GB18030", {0x81, 0x32, 0xCE, 0x39}, 4, 4},
        {"Gb18030FourCut", "GB18030", {0x81, 0x32, 0xCE}, 3, 4},
        {"Gb18030LeadAlone", "GB18030", {0x81}, 1, 2},
    };
    for (const CharacterLengthCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        CodePageForTest Page(Case.CodePage);
        ASSERT_EQ(Page.Selected, 1);
        EXPECT_EQ(AnsiCharacterLength(Case.Text.data(), Case.Length), Case.Expected);
    }
    // Lead bytes are still those that begin a longer character.
    CodePageForTest Page("UTF-8");
    EXPECT_EQ(IsAnsiLeadByte(0xE6), 1);
    EXPECT_EQ(IsAnsiLeadByte(0xC3), 1);
    EXPECT_EQ(IsAnsiLeadByte(0x97), 0);
    EXPECT_EQ(IsAnsiLeadByte(0x41), 0);
}

TEST(SelectAnsiCodePageTest, UnknownNameAnswersZeroAndKeepsCodePage)
{
    EXPECT_EQ(SelectAnsiCodePage("NO-SUCH-CODE-PAGE"), 0);
    EXPECT_EQ(SelectAnsiCodePage(nullptr), 0);
    EXPECT_EQ(ToAnsi(u"日"), Bytes({0x93, 0xFA, 0}));
    EXPECT_EQ(IsAnsiLeadByte(0x81), 1);
}

#endif
