// The ANSI code page of the POSIX platform: iconv to a selected code page,
// CP932 in the tests. Windows uses the system's code page, which these tests
// do not choose.
#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"
#include "platform/Platform.h"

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

struct ConvertCase
{
    const char* Name;
    std::u16string Text;
    Bytes Expected;  // terminator included
};

TEST(ConvertToAnsiTest, ConvertsToCp932)
{
    const ConvertCase Cases[] = {
        {"Japanese", u"日本語", {0x93, 0xFA, 0x96, 0x7B, 0x8C, 0xEA, 0}},
        {"Ascii", u"Song", {'S', 'o', 'n', 'g', 0}},
        {"HalfwidthKatakana", u"ｱｲ", {0xB1, 0xB2, 0}},
        {"Mixed", u"A日b", {'A', 0x93, 0xFA, 'b', 0}},
        {"WaveDash", u"\u301C", {0x81, 0x60, 0}},
        {"Empty", u"", {0}},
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
    EXPECT_EQ(ToAnsi(u"日本語", 7).size(), 7u);
    EXPECT_EQ(ToAnsi(u"日本語", 6), Bytes());
    EXPECT_EQ(ToAnsi(u"A\u00E9", 2), Bytes());  // no room for the '?'
    EXPECT_EQ(ToAnsi(u"", 1), Bytes({0}));
    EXPECT_EQ(ToAnsi(u"A", 1), Bytes());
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

TEST(SelectAnsiCodePageTest, UnknownNameAnswersZeroAndKeepsCodePage)
{
    EXPECT_EQ(SelectAnsiCodePage("NO-SUCH-CODE-PAGE"), 0);
    EXPECT_EQ(SelectAnsiCodePage(nullptr), 0);
    EXPECT_EQ(ToAnsi(u"日"), Bytes({0x93, 0xFA, 0}));
    EXPECT_EQ(IsAnsiLeadByte(0x81), 1);
}

#endif
