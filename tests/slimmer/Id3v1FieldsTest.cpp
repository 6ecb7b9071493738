// The ID3v1 values taken from text and comment frame bodies. The double-byte
// rows use CP932 text, the code page the test program selects.
#include "slimmer/Id3v1Fields.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "TestSupport.h"

namespace {

// UTF-16 bytes of Text, no terminator.
Bytes Le(const std::u16string& Text)
{
    Bytes Result;
    for (char16_t Unit : Text) Result.insert(Result.end(), {(uint8_t)(Unit & 0xFF), (uint8_t)(Unit >> 8)});
    return Result;
}

Bytes Be(const std::u16string& Text)
{
    Bytes Result;
    for (char16_t Unit : Text) Result.insert(Result.end(), {(uint8_t)(Unit >> 8), (uint8_t)(Unit & 0xFF)});
    return Result;
}

// The first Count characters of 日本語日本語..., as UTF-16 and in CP932.
std::u16string Kanji(int Count)
{
    static const char16_t Cycle[3] = {u'日', u'本', u'語'};
    std::u16string Result;
    for (int Index = 0; Index < Count; Index++) Result += Cycle[Index % 3];
    return Result;
}

Bytes KanjiCp932(int Count)
{
    static const uint8_t Cycle[3][2] = {{0x93, 0xFA}, {0x96, 0x7B}, {0x8C, 0xEA}};
    Bytes Result;
    for (int Index = 0; Index < Count; Index++) Result.insert(Result.end(), {Cycle[Index % 3][0], Cycle[Index % 3][1]});
    return Result;
}

const char* const Letters40 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";
const uint8_t Untouched = 0xEE;

// Expects Field[0, Width] to hold Expected and zero bytes behind it, and the
// bytes from Field[Width + 1] on never written.
void ExpectField(const Bytes& Field, int Width, const Bytes& Expected)
{
    ASSERT_LE(Expected.size(), (size_t)Width);
    Bytes Want = Expected;
    Want.resize((size_t)Width + 1, 0);
    Want.resize(Field.size(), Untouched);
    EXPECT_EQ(Field, Want);
}

}  // namespace

struct TextFieldCase
{
    const char* Name;
    Bytes Body;
    int Width;
    int32_t Size;
    Bytes Expected;
};

TEST(ExtractTextFieldTest, FillsFieldFromBody)
{
    const TextFieldCase Cases[] = {
        {"SingleByteUnterminated", Cat({{0}, Text("Song")}), 30, 5, Text("Song")},
        {"SingleByteTerminated", Cat({{0}, Text("Song"), {0}}), 30, 6, Text("Song")},
        {"SingleByteEndsWithBody", Cat({{0}, Text("SongTALB")}), 30, 5, Text("Song")},
        {"SingleByteCutAtWidth", Cat({{0}, Text(Letters40)}), 30, 41, Text("ABCDEFGHIJKLMNOPQRSTUVWXYZabcd")},
        {"EncodingByteOnly", {0}, 30, 1, {}},
        {"YearOfDate", Cat({{0}, Text("2004-05-17")}), 4, 11, Text("2004")},
        // Regression: a lead byte at the field's last place was copied alone.
        {"LeadByteAtLastPlaceLeftOut", Cat({{0}, Text("A"), KanjiCp932(15)}), 30, 32, Cat({Text("A"), KanjiCp932(14)})},
        {"LeadByteEndingTextKept", Cat({{0}, Text("AB"), {0x93, 0}, Text("C")}), 30, 6, Cat({Text("AB"), {0x93}})},
        {"LeadByteEndingBodyKept", Cat({{0}, Text("AB"), {0x93}}), 30, 4, Cat({Text("AB"), {0x93}})},
        {"SingleByteKanjiInYear", Cat({{0}, KanjiCp932(3)}), 4, 7, KanjiCp932(2)},
        {"Utf16LittleEndian", Cat({{1, 0xFF, 0xFE}, Le(u"Song")}), 30, 11, Text("Song")},
        {"Utf16Terminated", Cat({{1, 0xFF, 0xFE}, Le(u"Song"), {0, 0}}), 30, 13, Text("Song")},
        {"Utf16BigEndian", Cat({{1, 0xFE, 0xFF}, Be(u"Song")}), 30, 11, Text("Song")},
        {"Utf16WithoutMarkLittleEndian", Cat({{1, 0, 0}, Le(u"Song")}), 30, 11, Text("Song")},
        {"Utf16StopsAtZeroUnit", Cat({{1, 0xFF, 0xFE}, Le(u"Song"), {0, 0}, Le(u"More")}), 30, 21, Text("Song")},
        {"Utf16CutAtWidth", Cat({{1, 0xFF, 0xFE}, Le(u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn")}), 30, 83,
         Text("ABCDEFGHIJKLMNOPQRSTUVWXYZabcd")},
        {"Utf16OddLastByteNotRead", Cat({{1, 0xFF, 0xFE}, Le(u"S"), {'o'}}), 30, 6, Text("S")},
        {"Utf16Japanese", Cat({{1, 0xFF, 0xFE}, Le(Kanji(3))}), 30, 9, KanjiCp932(3)},
        {"Utf16JapaneseTerminated", Cat({{1, 0xFF, 0xFE}, Le(Kanji(3)), {0, 0}}), 30, 11, KanjiCp932(3)},
        {"Utf16LetterAndKanji", Cat({{1, 0xFF, 0xFE}, Le(u"A" + Kanji(1))}), 30, 7, Cat({Text("A"), KanjiCp932(1)})},
        {"Utf16FifteenKanjiFit", Cat({{1, 0xFF, 0xFE}, Le(Kanji(20))}), 30, 43, KanjiCp932(15)},
        {"Utf16LetterThenFourteenKanji", Cat({{1, 0xFF, 0xFE}, Le(u"A" + Kanji(20))}), 30, 45,
         Cat({Text("A"), KanjiCp932(14)})},
        {"Utf16LeadByteAtLastPlaceLeftOut", Cat({{1, 0xFF, 0xFE}, Le(u"A" + Kanji(2))}), 4, 9,
         Cat({Text("A"), KanjiCp932(1)})},
        {"Utf16MarkOnly", {1, 0xFF, 0xFE}, 30, 3, {}},
        {"Utf16ShortOfMark", {1, 0xFF}, 30, 2, {}},
        {"EmptyBody", {}, 30, 0, {}},
        {"NegativeSize", {}, 30, -1, {}},
    };
    for (const TextFieldCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        Bytes Field(40, Untouched);
        ExtractTextField(Case.Body.data(), Field.data(), Case.Width, Case.Size);
        ExpectField(Field, Case.Width, Case.Expected);
    }
}

struct CommentCase
{
    const char* Name;
    Bytes Body;
    int32_t Size;
    int Result;
    Bytes Expected;  // when accepted
};

TEST(ExtractCommentTest, FillsOrRejects)
{
    const Bytes Eng = Text("eng");
    const Bytes Le16 = {0xFF, 0xFE};
    const Bytes Be16 = {0xFE, 0xFF};
    const Bytes Zero16 = {0, 0};
    const CommentCase Cases[] = {
        {"Simple", Cat({{0}, Eng, {0}, Text("Nice")}), 9, 1, Text("Nice")},
        {"Terminated", Cat({{0}, Eng, {0}, Text("Nice"), {0}}), 10, 1, Text("Nice")},
        {"EndsWithBody", Cat({{0}, Eng, {0}, Text("NiceTALB")}), 9, 1, Text("Nice")},
        {"DescriptionSteppedOver", Cat({{0}, Eng, Text("abc"), {0}, Text("Nice")}), 12, 1, Text("Nice")},
        {"ITunNormRejected", Cat({{0}, Eng, Text("iTunNORM"), {0}, Text(" 0000")}), 18, 0, {}},
        {"UnterminatedITunRejected", Cat({{0}, Eng, Text("iTunSMPB")}), 12, 0, {}},
        {"UnterminatedDescriptionEmpty", Cat({{0}, Eng, Text("abcdef")}), 10, 1, {}},
        {"CutAtTwentyEight", Cat({{0}, Eng, {0}, Text(Letters40)}), 45, 1, Text("ABCDEFGHIJKLMNOPQRSTUVWXYZab")},
        {"LeadByteAtLastPlaceLeftOut", Cat({{0}, Eng, {0}, Text("A"), KanjiCp932(14)}), 34, 1,
         Cat({Text("A"), KanjiCp932(13)})},
        {"LanguageOnly", Cat({{0}, Eng}), 4, 1, {}},
        {"EmptyBody", {}, 0, 1, {}},
        {"Utf16MarkedEmptyDescription", Cat({{1}, Eng, Le16, Zero16, Le16, Le(u"Nice")}), 18, 1, Text("Nice")},
        {"Utf16BareTerminator", Cat({{1}, Eng, Zero16, Le16, Le(u"Nice")}), 16, 1, Text("Nice")},
        {"Utf16BigEndianText", Cat({{1}, Eng, Le16, Zero16, Be16, Be(u"Nice")}), 18, 1, Text("Nice")},
        {"Utf16TextWithoutMark", Cat({{1}, Eng, Zero16, Le(u"Nice")}), 14, 1, Text("Nice")},
        {"Utf16DescriptionSteppedOver", Cat({{1}, Eng, Le16, Le(u"abc"), Zero16, Le16, Le(u"Nice")}), 24, 1,
         Text("Nice")},
        {"Utf16BigEndianDescription", Cat({{1}, Eng, Be16, Be(u"abc"), Zero16, Be16, Be(u"Nice")}), 24, 1,
         Text("Nice")},
        {"Utf16ITunNormRejected", Cat({{1}, Eng, Le16, Le(u"iTunNORM"), Zero16, Le16, Le(u"Nice")}), 34, 0, {}},
        {"Utf16BigEndianITunRejected", Cat({{1}, Eng, Be16, Be(u"iTunNORM"), Zero16, Be16, Be(u"Nice")}), 34, 0, {}},
        {"Utf16ITunWithoutMarkRejected", Cat({{1}, Eng, Le(u"iTunNORM"), Zero16, Le(u"Nice")}), 30, 0, {}},
        {"Utf16UnterminatedITunRejected", Cat({{1}, Eng, Le16, Le(u"iTun")}), 14, 0, {}},
        {"Utf16UnterminatedDescriptionEmpty", Cat({{1}, Eng, Le16, Le(u"abc")}), 12, 1, {}},
        {"Utf16OddByteIsNoTerminator", Cat({{1}, Eng, Le16, Le(u"a"), {0}}), 9, 1, {}},
        {"Utf16MarkOnly", Cat({{1}, Eng, Le16, Zero16, Le16}), 10, 1, {}},
        {"Utf16TwentyEightUnitsTaken", Cat({{1}, Eng, Zero16, Le16, Le(u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn")}),
         88, 1, Text("ABCDEFGHIJKLMNOPQRSTUVWXYZab")},
        {"Utf16KanjiCutAtTwentyEight", Cat({{1}, Eng, Zero16, Le16, Le(Kanji(20))}), 48, 1, KanjiCp932(14)},
        {"Utf16LetterThenThirteenKanji", Cat({{1}, Eng, Zero16, Le16, Le(u"A" + Kanji(20))}), 50, 1,
         Cat({Text("A"), KanjiCp932(13)})},
    };
    for (const CommentCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        Bytes Field(40, Untouched);
        EXPECT_EQ(ExtractComment(Case.Body.data(), Field.data(), Case.Size), Case.Result);
        if (Case.Result) ExpectField(Field, 28, Case.Expected);
        else EXPECT_EQ(Field, Bytes(40, Untouched));
    }
}

struct NumberCase
{
    const char* Name;
    const char* Text;
    int32_t Value;
};

TEST(ParseLeadingNumberTest, ReadsLeadingDigits)
{
    const NumberCase Cases[] = {
        {"Plain", "123", 123},
        {"BeforeSlash", "3/12", 3},
        {"LeadingZeros", "007", 7},
        {"StopsAtLetter", "12a3", 12},
        {"Empty", "", 0},
        {"Letters", "abc", 0},
        {"LeadingSpace", " 7", 0},
        {"Minus", "-5", 0},
        {"Plus", "+5", 0},
        {"HighByteIsNoDigit", "\xB3", 0},
        {"Largest", "2147483647", INT32_MAX},
        {"TooLargeStaysAtLargest", "99999999999", INT32_MAX},
    };
    for (const NumberCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        EXPECT_EQ(ParseLeadingNumber((const uint8_t*)Case.Text), Case.Value);
    }
}

// The frame body of Text (ASCII) in single bytes and in UTF-16.
static Bytes SingleByteBody(const char* Ascii) { return Cat({{0}, Text(Ascii)}); }

static Bytes Utf16Body(const char* Ascii)
{
    std::u16string Text16(Ascii, Ascii + std::char_traits<char>::length(Ascii));
    return Cat({{1, 0xFF, 0xFE}, Le(Text16)});
}

TEST(ParseGenreTest, ReadsNumberBehindParenthesis)
{
    const NumberCase Cases[] = {
        {"Number", "(17)", 17},
        {"NumberAndName", "(17)Rock", 17},
        {"Zero", "(0)", 0},
        {"Largest", "(255)", 255},
        {"NameOnly", "Rock", 255},
        {"NumberWithoutParenthesis", "17", 255},
        {"Empty", "", 255},
        {"Remix", "(RX)", 0},
        {"Cover", "(CR)", 0},
        {"ParenthesisOnly", "(", 0},
        {"TwoParentheses", "((17)", 0},
        {"ThreeDigits", "(999)", 999},
    };
    for (const NumberCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        Bytes Single = SingleByteBody(Case.Text);
        Bytes Wide = Utf16Body(Case.Text);
        EXPECT_EQ(ParseGenre(Single.data(), (int32_t)Single.size()), Case.Value);
        EXPECT_EQ(ParseGenre(Wide.data(), (int32_t)Wide.size()), Case.Value);
    }
    EXPECT_EQ(ParseGenre(nullptr, 0), 255);
}

TEST(ParseTrackNumberTest, ReadsLeadingNumber)
{
    const NumberCase Cases[] = {
        {"OfTotal", "3/12", 3},
        {"Plain", "12", 12},
        {"LeadingZero", "03", 3},
        {"Empty", "", 0},
        {"Letter", "A1", 0},
        {"Large", "300", 300},
        {"CutToNineBytes", "1234567890", 123456789},
    };
    for (const NumberCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        Bytes Single = SingleByteBody(Case.Text);
        Bytes Wide = Utf16Body(Case.Text);
        EXPECT_EQ(ParseTrackNumber(Single.data(), (int32_t)Single.size()), Case.Value);
        EXPECT_EQ(ParseTrackNumber(Wide.data(), (int32_t)Wide.size()), Case.Value);
    }
    EXPECT_EQ(ParseTrackNumber(nullptr, 0), 0);
}
