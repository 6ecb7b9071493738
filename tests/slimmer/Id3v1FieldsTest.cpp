// The ID3v1 values taken from text and comment frame bodies. The double-byte
// rows use CP932 text, the code page the test program selects.
#include "slimmer/Id3v1Fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "GenreList.h"
#include "TestSupport.h"
#include "platform/Platform.h"

namespace {

// UTF-16 bytes of Text, no terminator.
Bytes Le(const std::u16string& Text)
{
    // Shifting and masking fixes the byte order whatever the machine's own: 日 (65E5h) gives E5 65.
    // Copying the units' memory would give that only on a little-endian host.
    Bytes Result;
    for (char16_t Unit : Text) Result.insert(Result.end(), {(uint8_t)(Unit & 0xFF), (uint8_t)(Unit >> 8)});
    return Result;
}

// Differs from Le only in which half goes first, so 日 gives 65 E5. No byte-order mark is added
// either; a row that needs one writes it out itself.
Bytes Be(const std::u16string& Text)
{
    Bytes Result;
    for (char16_t Unit : Text) Result.insert(Result.end(), {(uint8_t)(Unit >> 8), (uint8_t)(Unit & 0xFF)});
    return Result;
}

// The first Count characters of 日本語日本語..., as UTF-16 and in CP932.
std::u16string Kanji(int Count)
{
    // The index wraps at three, so a Count of 4 gives 日本語日. KanjiCp932 and KanjiUtf8 step through
    // the same cycle, which is what lets a row pair Kanji(n) as input with KanjiCp932(n) as the
    // result.
    static const char16_t Cycle[3] = {u'日', u'本', u'語'};
    std::u16string Result;
    for (int Index = 0; Index < Count; Index++) Result += Cycle[Index % 3];
    return Result;
}

// Each character takes two bytes, so 15 of them fill a 30-byte field exactly. Among the second
// bytes, FA and EA also lie in the lead-byte range and 7B is an ASCII code. A cut is therefore
// only right when the bytes are walked from the start of the text.
Bytes KanjiCp932(int Count)
{
    static const uint8_t Cycle[3][2] = {{0x93, 0xFA}, {0x96, 0x7B}, {0x8C, 0xEA}};
    Bytes Result;
    for (int Index = 0; Index < Count; Index++) Result.insert(Result.end(), {Cycle[Index % 3][0], Cycle[Index % 3][1]});
    return Result;
}

// At 40 letters it is longer than both the 30-byte text fields and the 28-byte comment field. The
// last letter kept tells where the cut fell: d at 30, b at 28.
const char* const Letters40 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";
// Must differ from zero, as the fields are padded with zeros: a padding byte written too far would
// otherwise look like one never written.
const uint8_t Untouched = 0xEE;

// Expects Field[0, Width] to hold Expected and zero bytes behind it, and the
// bytes from Field[Width + 1] on never written.
void ExpectField(const Bytes& Field, int Width, const Bytes& Expected)
{
    // The resize below would quietly shorten an Expected that is too long, so a wrong row has to
    // stop here. The assertion leaves only this helper, and the calling loop goes on with its next
    // row.
    ASSERT_LE(Expected.size(), (size_t)Width);
    Bytes Want = Expected;
    // The order of the two resizes builds the three zones. With Width 4, a Field of 40 bytes and
    // "2004", the first gives the four digits and one zero, the second adds 35 bytes of EEh.
    // Comparing whole buffers then checks text, padding and overrun at once.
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
    // Counts the encoding byte and is kept apart from Body.size(), so that a row can place bytes
    // behind the end of the frame. "SongTALB" with a Size of 5 must give "Song": the letters after
    // it belong to whatever follows.
    int32_t Size;
    Bytes Expected;
};

TEST(ExtractTextFieldTest, FillsFieldFromBody)
{
    // Width counts bytes of the ANSI result, not source bytes or characters. In
    // LeadByteAtLastPlaceLeftOut the letter takes place 0 and fourteen pairs take places 1 to 28;
    // place 29 could hold only half of the fifteenth, so it stays zero. A lead byte that is simply
    // the last byte of the text is kept. In UTF-16 the two bytes behind the encoding byte are
    // stepped over even when they are no mark, so a zero pair there does not end the text.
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
        // Made anew for each row, so nothing is left from the row before. With 40 bytes, at least
        // nine guard bytes remain behind the widest field and its closing zero.
        Bytes Field(40, Untouched);
        // The rows with Size 0 or -1 have no byte to read behind the body pointer. The call must
        // see that from Size alone and still write the zeros of the whole field.
        ExtractTextField(Case.Body.data(), Field.data(), Case.Width, Case.Size);
        ExpectField(Field, Case.Width, Case.Expected);
    }
}

struct CommentCase
{
    const char* Name;
    Bytes Body;
    int32_t Size;
    // 1 when the comment is taken, 0 when it is turned down. Taken does not mean that there is
    // text: an unterminated description or a body of the language alone gives 1 and an empty
    // field.
    int Result;
    Bytes Expected;  // when accepted
};

TEST(ExtractCommentTest, FillsOrRejects)
{
    const Bytes Eng = Text("eng");
    const Bytes Le16 = {0xFF, 0xFE};
    const Bytes Be16 = {0xFE, 0xFF};
    const Bytes Zero16 = {0, 0};
    // The text starts behind the encoding byte, three language bytes and the description with its
    // terminator. In UTF-16 that terminator must be a whole unit: little-endian "abc" and its
    // terminator are 61 00 62 00 63 00 00 00, where the first two zeros in a row start inside the
    // letter c. Searching byte by byte would start the text one byte early. A description
    // beginning with iTun is rejected whether terminated or not, and in either byte order.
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
        // A rejected comment must leave the buffer wholly alone, so even clearing the field before
        // the decision would fail here. An accepted one is held to 28 bytes and a closing zero.
        if (Case.Result) ExpectField(Field, 28, Case.Expected);
        else EXPECT_EQ(Field, Bytes(40, Untouched));
    }
}

struct NumberCase
{
    const char* Name;
    // A plain C string, so a value cannot hold a zero byte. The genre rows that need several
    // values separated by zeros use Genre24Case instead.
    const char* Text;
    int32_t Value;
};

TEST(ParseLeadingNumberTest, ReadsLeadingDigits)
{
    // The function gets no length, so the first byte that is no digit must end it, the closing
    // zero included. Signs and blanks are not skipped: "-5" gives 0, not 5. The byte B3h is the
    // digit 3 with its top bit set and must not pass for one. Numbers too large stay at 2147483647
    // instead of wrapping round.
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
    // Each char is widened to one unit, which is right for ASCII only. A byte from 80h up would be
    // sign-extended where char is signed.
    std::u16string Text16(Ascii, Ascii + std::char_traits<char>::length(Ascii));
    return Cat({{1, 0xFF, 0xFE}, Le(Text16)});
}

TEST(ParseGenreTest, NumbersAndNamesOfTheList)
{
    // 255 stands for no genre, whether the number is past 191, the name unknown or the text
    // malformed. Names must match in full but not in case: "rock" gives 17, while "Roc" and "Rock
    // " give 255. A number counts only when it is the whole text or stands closed in parentheses
    // at the start; what follows the parenthesis is not looked at, as in "(17)Rock".
    const NumberCase Cases[] = {
        {"Number", "(17)", 17},
        {"NumberAndName", "(17)Rock", 17},
        {"Zero", "(0)", 0},
        {"LastOfTheList", "(191)", 191},
        {"PastTheList", "(192)", 255},
        {"None", "(255)", 255},
        {"ThreeDigits", "(999)", 255},
        {"Name", "Rock", 17},
        {"NameLowerCase", "rock", 17},
        {"NameUpperCase", "BLUES", 0},
        {"NameWithSigns", "Rock & Roll", 78},
        {"NameOfTheExtensions", "Psybient", 191},
        {"LongestName", "Contemporary Christian", 140},
        {"NameWithBlankBehind", "Rock ", 255},
        {"NameWithBlankBefore", " Rock", 255},
        {"NameCut", "Roc", 255},
        {"DigitsAlone", "17", 17},
        {"DigitsLeadingZero", "017", 17},
        {"DigitsPastTheList", "192", 255},
        {"DigitsTooLong", "99999999999999999999", 255},
        {"DigitsAndLetter", "17a", 255},
        {"Empty", "", 255},
        {"Remix", "(RX)", 255},
        {"Cover", "(CR)", 255},
        {"ParenthesisOnly", "(", 255},
        {"NotClosed", "(17", 255},
        {"TwoParentheses", "((17)", 255},
        {"SignedNumber", "(-1)", 255},
    };
    for (const NumberCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        Bytes Single = SingleByteBody(Case.Text);
        Bytes Wide = Utf16Body(Case.Text);
        EXPECT_EQ(ParseGenre(Single.data(), (int32_t)Single.size()), Case.Value);
        EXPECT_EQ(ParseGenre(Wide.data(), (int32_t)Wide.size()), Case.Value);
    }
    // With size 0 there is not even an encoding byte, so the size has to be tested before the
    // pointer is used.
    EXPECT_EQ(ParseGenre(nullptr, 0), 255);
}

// Every name of the list gives its number, in either text encoding; the
// numbers are the lines of the genre list, the first line 0.
TEST(ParseGenreTest, EveryNameOfTheList)
{
    std::istringstream List(GenreListText);
    std::string Name;
    int32_t Number = 0;
    // Number moves on with each line read, so it is the expected genre inside the loop and the
    // count of lines after it. A name standing twice in the list would fail at one of its places,
    // since one text cannot give two numbers.
    for (; std::getline(List, Name); Number++)
    {
        SCOPED_TRACE(Name);
        Bytes Single = SingleByteBody(Name.c_str());
        Bytes Wide = Utf16Body(Name.c_str());
        EXPECT_EQ(ParseGenre(Single.data(), (int32_t)Single.size()), Number);
        EXPECT_EQ(ParseGenre(Wide.data(), (int32_t)Wide.size()), Number);
    }
    // Ties the length of the list to the limit in the rows above, where 191 is the last number
    // taken. It also keeps the loop from passing on an empty list.
    EXPECT_EQ(192, Number);
}

TEST(ParseTrackNumberTest, ReadsLeadingNumber)
{
    // The number is returned as it stands, so 300 comes back although it does not fit in one byte.
    // A long text is cut to nine digits before it is read: 1234567890 gives 123456789, not the
    // full number and not the largest value.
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

// --- ID3v2.4 encodings --------------------------------------------------------

namespace {

// The first Count characters of 日本語日本語... in UTF-8.
Bytes KanjiUtf8(int Count)
{
    // Three bytes a character, in the same order as Kanji and KanjiCp932. Fifteen characters are
    // 45 bytes here but 30 in CP932, which shows whether a width is applied before or after the
    // conversion.
    static const uint8_t Cycle[3][3] = {{0xE6, 0x97, 0xA5}, {0xE6, 0x9C, 0xAC}, {0xE8, 0xAA, 0x9E}};
    Bytes Result;
    for (int Index = 0; Index < Count; Index++) Result.insert(Result.end(), Cycle[Index % 3], Cycle[Index % 3] + 3);
    return Result;
}

}  // namespace

#ifdef _WIN32
const char PairOutsideCodePage[] = "A??B";
#else
const char PairOutsideCodePage[] = "A?B";
#endif

TEST(ExtractTextFieldTest, Version24Encodings)
{
    const TextFieldCase Cases[] = {
        {"Utf8", Cat({{3}, Text("Song")}), 30, 5, Text("Song")},
        {"Utf8StopsAtZero", Cat({{3}, Text("Song"), {0}, Text("More")}), 30, 10, Text("Song")},
        {"Utf8Japanese", Cat({{3}, KanjiUtf8(3)}), 30, 10, KanjiCp932(3)},
        {"Utf8MarkIsNoText", Cat({{3}, Text("\xEF\xBB\xBFSong")}), 30, 8, Text("Song")},
        {"Utf8IllFormedBytes", Cat({{3}, Text("A\xC3" "B\x80\xE6\x97")}), 30, 7, Text("A?B???")},
        {"Utf8OverlongAndSurrogate", Cat({{3}, Text("\xC0\xAF\xED\xA0\x80")}), 30, 6, Text("?????")},
        // iconv gives one '?' for the character, Windows one for each of its
        // two UTF-16 units.
        {"Utf8PairOutsideCodePage", Cat({{3}, Text("A\xF0\x9F\x98\x80" "B")}), 30, 7, Text(PairOutsideCodePage)},
        {"Utf8CutAtWidth", Cat({{3}, Text(Letters40)}), 30, 41, Text("ABCDEFGHIJKLMNOPQRSTUVWXYZabcd")},
        {"Utf8FifteenKanjiFit", Cat({{3}, KanjiUtf8(20)}), 30, 61, KanjiCp932(15)},
        {"Utf8LetterThenFourteenKanji", Cat({{3}, Text("A"), KanjiUtf8(20)}), 30, 62, Cat({Text("A"), KanjiCp932(14)})},
        {"Utf8YearOfDate", Cat({{3}, Text("2004-05-17")}), 4, 11, Text("2004")},
        {"Utf8EncodingByteOnly", {3}, 30, 1, {}},
        {"Utf16BigEndian", Cat({{2}, Be(u"Song")}), 30, 9, Text("Song")},
        {"Utf16BigEndianStopsAtZero", Cat({{2}, Be(u"Song"), {0, 0}, Be(u"More")}), 30, 19, Text("Song")},
        {"Utf16BigEndianJapanese", Cat({{2}, Be(Kanji(3))}), 30, 7, KanjiCp932(3)},
        {"Utf16BigEndianWithMark", Cat({{2, 0xFE, 0xFF}, Be(u"Song")}), 30, 11, Text("Song")},
        {"Utf16BigEndianMarkedLittle", Cat({{2, 0xFF, 0xFE}, Le(u"Song")}), 30, 11, Text("Song")},
        {"Utf16BigEndianOddLastByte", Cat({{2}, Be(u"S"), {0}}), 30, 4, Text("S")},
        {"Utf16BigEndianCutAtWidth", Cat({{2}, Be(u"A" + Kanji(20))}), 30, 43, Cat({Text("A"), KanjiCp932(14)})},
        {"Utf16Marked", Cat({{1, 0xFF, 0xFE}, Le(u"Song")}), 30, 11, Text("Song")},
        {"SingleBytes", Cat({{0}, Text("Song")}), 30, 5, Text("Song")},
    };
    for (const TextFieldCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        Bytes Field(40, Untouched);
        ExtractTextField(Case.Body.data(), Field.data(), Case.Width, Case.Size, TextEncodings24);
        ExpectField(Field, Case.Width, Case.Expected);
    }
}

// Encodings 2 and 3 mean nothing in ID3v2.2 and ID3v2.3: there they are
// UTF-16 behind a byte-order mark, as they always were.
TEST(ExtractTextFieldTest, Version24EncodingsOnlyInVersion24)
{
    // One body that is valid both ways. Without the last argument, FF FE is a little-endian mark
    // and the rest reads "So". With it, FF and FE are two bad UTF-8 bytes, S follows, and the zero
    // behind S ends the text before the o is reached.
    const Bytes Body = {3, 0xFF, 0xFE, 'S', 0, 'o', 0};
    Bytes Field(40, Untouched);
    ExtractTextField(Body.data(), Field.data(), 30, (int32_t)Body.size());
    ExpectField(Field, 30, Text("So"));
    ExtractTextField(Body.data(), Field.data(), 30, (int32_t)Body.size(), TextEncodings24);
    ExpectField(Field, 30, Text("??S"));  // UTF-8: FF and FE are no characters
}

TEST(ExtractCommentTest, Version24Encodings)
{
    const Bytes Eng = Text("eng");
    const Bytes Zero16 = {0, 0};
    // Encoding 3 ends its description with one zero byte, encoding 2 with a zero unit. In
    // Utf16BigEndianKanjiCut the letter and thirteen kanji take 27 of the 28 bytes, and the next
    // kanji has only one place left.
    const CommentCase Cases[] = {
        {"Utf8", Cat({{3}, Eng, {0}, Text("Nice")}), 9, 1, Text("Nice")},
        {"Utf8DescriptionSteppedOver", Cat({{3}, Eng, Text("abc"), {0}, Text("Nice")}), 12, 1, Text("Nice")},
        {"Utf8ITunRejected", Cat({{3}, Eng, Text("iTunNORM"), {0}, Text(" 0000")}), 18, 0, {}},
        {"Utf8Japanese", Cat({{3}, Eng, {0}, KanjiUtf8(2)}), 11, 1, KanjiCp932(2)},
        {"Utf8UnterminatedDescriptionEmpty", Cat({{3}, Eng, Text("abcdef")}), 10, 1, {}},
        {"Utf8CutAtTwentyEight", Cat({{3}, Eng, {0}, Text(Letters40)}), 45, 1, Text("ABCDEFGHIJKLMNOPQRSTUVWXYZab")},
        {"Utf16BigEndian", Cat({{2}, Eng, Zero16, Be(u"Nice")}), 14, 1, Text("Nice")},
        {"Utf16BigEndianDescriptionSteppedOver", Cat({{2}, Eng, Be(u"abc"), Zero16, Be(u"Nice")}), 20, 1,
         Text("Nice")},
        {"Utf16BigEndianITunRejected", Cat({{2}, Eng, Be(u"iTunNORM"), Zero16, Be(u"Nice")}), 30, 0, {}},
        {"Utf16BigEndianKanjiCut", Cat({{2}, Eng, Zero16, Be(u"A" + Kanji(20))}), 48, 1,
         Cat({Text("A"), KanjiCp932(13)})},
    };
    for (const CommentCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        Bytes Field(40, Untouched);
        EXPECT_EQ(ExtractComment(Case.Body.data(), Field.data(), Case.Size, TextEncodings24), Case.Result);
        if (Case.Result) ExpectField(Field, 28, Case.Expected);
        else EXPECT_EQ(Field, Bytes(40, Untouched));
    }
}

struct Genre24Case
{
    const char* Name;
    Bytes Text;  // the genre text, values separated by zero bytes
    int32_t Value;
};

TEST(ParseGenreTest, Version24FirstValueAndBareNumbers)
{
    // Only the first value counts, whatever comes behind its zero: "21", zero, "Eurodisco" gives
    // 21, and "Jazz", zero, "17" gives 8. A number too long for the list, such as 1234567, must
    // give 255 and not a genre made from its first digits.
    const Genre24Case Cases[] = {
        {"Reference", Text("(17)"), 17},
        {"Number", Text("17"), 17},
        {"NumberThenName", Cat({Text("21"), {0}, Text("Eurodisco")}), 21},
        {"NameThenNumber", Cat({Text("Jazz"), {0}, Text("17")}), 8},
        {"Name", Text("Rock"), 17},
        {"Empty", {}, 255},
        {"NumberAndLetters", Text("17a"), 255},
        {"RemixBare", Text("RX"), 255},
        {"RemixReference", Text("(RX)"), 255},
        {"LongNumber", Text("1234567"), 255},
    };
    for (const Genre24Case& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        // Widens each byte to a unit, so the zero between two values becomes a zero unit and
        // separates them in UTF-16 as well.
        std::u16string Wide(Case.Text.begin(), Case.Text.end());
        Bytes Bodies[] = {Cat({{0}, Case.Text}), Cat({{3}, Case.Text}), Cat({{2}, Be(Wide)}),
                          Cat({{1, 0xFF, 0xFE}, Le(Wide)})};
        for (const Bytes& Body : Bodies)
        {
            // The encoding byte tells the four bodies of a row apart in a failure message. Without
            // the cast it would be printed as a character.
            SCOPED_TRACE((int)Body[0]);
            EXPECT_EQ(ParseGenre(Body.data(), (int32_t)Body.size(), TextEncodings24), Case.Value);
        }
    }
}

TEST(ParseTrackNumberTest, Version24Encodings)
{
    const Bytes Utf8Body = Cat({{3}, Text("3/12")});
    // Big-endian digits start with a zero byte, 00 31 for the 1. A reader that took this body as
    // single bytes would stop at once and give 0 instead of 12.
    const Bytes BigEndianBody = Cat({{2}, Be(u"12/12")});
    EXPECT_EQ(ParseTrackNumber(Utf8Body.data(), (int32_t)Utf8Body.size(), TextEncodings24), 3);
    EXPECT_EQ(ParseTrackNumber(BigEndianBody.data(), (int32_t)BigEndianBody.size(), TextEncodings24), 12);
}

// --- Whole characters in every code page ---------------------------------------

#ifndef _WIN32

namespace {

// Selects CodePage for one test and CP932 again when it ends.
struct CodePageForTest
{
    // Only keeps the result, because a gtest ASSERT cannot be used in a constructor. Each test
    // therefore has to check Selected itself before it relies on the code page.
    explicit CodePageForTest(const char* CodePage) { Selected = SelectAnsiCodePage(CodePage); }
    // The selection outlives this object, and the other tests expect CP932. The destructor also
    // runs when an ASSERT leaves the test early, so a failure here does not spread to tests run
    // later.
    ~CodePageForTest() { SelectAnsiCodePage("CP932"); }
    int Selected;
};

Bytes RepeatBytes(const Bytes& Piece, int Count)
{
    Bytes Result;
    for (int Index = 0; Index < Count; Index++) Result.insert(Result.end(), Piece.begin(), Piece.end());
    return Result;
}

// Piece is a string and not one unit because U+1F600 needs two units in UTF-16. Count counts
// pieces: eight of them make sixteen units.
std::u16string RepeatText(const std::u16string& Piece, int Count)
{
    std::u16string Result;
    for (int Index = 0; Index < Count; Index++) Result += Piece;
    return Result;
}

}  // namespace

struct CodePageCutCase
{
    const char* Name;
    const char* CodePage;
    Bytes Body;
    int Width;
    Bytes Expected;
};

// Characters of three and four bytes, and shift sequences, are never cut
// through: the field keeps as many whole characters as fit.
TEST(ExtractTextFieldTest, CutKeepsWholeCharactersInEveryCodePage)
{
    const Bytes Nichi8 = {0xE6, 0x97, 0xA5};       // 日 in UTF-8
    const Bytes Kou8 = {0xE4, 0xB8, 0x82};         // 丂 in UTF-8
    const Bytes KouEucJp = {0x8F, 0xB0, 0xA1};     // 丂 in EUC-JP, three bytes
    const Bytes NichiEucJp = {0xC6, 0xFC};         // 日 in EUC-JP
    const Bytes SmileGb = {0x94, 0x39, 0xFC, 0x36};  // U+1F600 in GB18030
    const Bytes KoGb = {0x81, 0x32, 0xCE, 0x39};     // ก in GB18030
    const Bytes ToJis = {0x1B, 0x24, 0x42};        // ISO-2022-JP: to JIS X 0208
    const Bytes ToAscii = {0x1B, 0x28, 0x42};      // and back
    // The end of the field may have to stay empty. In Utf8TwoAndThreeBytes é takes two of four
    // bytes, and 日 needs three, so two zeros remain. In ISO-2022-JP the shift back to ASCII counts
    // as well: 3 + 12 * 2 + 3 bytes fill the field of 30, while a thirteenth character would need
    // 32.
    const CodePageCutCase Cases[] = {
        {"Utf8FromUtf16", "UTF-8", Cat({{1, 0xFF, 0xFE}, Le(RepeatText(u"日", 11))}), 30, RepeatBytes(Nichi8, 10)},
        {"Utf8FromUtf16AfterLetter", "UTF-8", Cat({{1, 0xFF, 0xFE}, Le(u"A" + RepeatText(u"日", 10))}), 30,
         Cat({Text("A"), RepeatBytes(Nichi8, 9)})},
        {"Utf8TwoAndThreeBytes", "UTF-8", Cat({{1, 0xFF, 0xFE}, Le(u"é日")}), 4, {0xC3, 0xA9}},
        {"Utf8FromUtf8", "UTF-8", Cat({{3}, RepeatBytes(Kou8, 11)}), 30, RepeatBytes(Kou8, 10)},
        {"Utf8SingleBytes", "UTF-8", Cat({{0}, Text("A"), RepeatBytes(Nichi8, 11)}), 30,
         Cat({Text("A"), RepeatBytes(Nichi8, 9)})},
        {"Utf8SingleBytesEndingInside", "UTF-8", Cat({{0}, Text("AB"), {0xE6, 0x97}}), 30,
         Cat({Text("AB"), {0xE6, 0x97}})},
        {"EucJpThreeBytes", "EUC-JP", Cat({{1, 0xFF, 0xFE}, Le(u"A" + RepeatText(u"丂", 10))}), 30,
         Cat({Text("A"), RepeatBytes(KouEucJp, 9)})},
        {"EucJpTwoAndThreeBytes", "EUC-JP", Cat({{2}, Be(u"日丂日")}), 6, Cat({NichiEucJp, KouEucJp})},
        {"EucJpSingleBytes", "EUC-JP", Cat({{0}, Text("A"), RepeatBytes(KouEucJp, 10)}), 30,
         Cat({Text("A"), RepeatBytes(KouEucJp, 9)})},
        // Three bytes are left, where the first half of a pair alone would
        // become a '?'.
        {"Gb18030Pairs", "GB18030", Cat({{1, 0xFF, 0xFE}, Le(u"ABC" + RepeatText(u"\U0001F600", 8))}), 30,
         Cat({Text("ABC"), RepeatBytes(SmileGb, 6)})},
        {"Gb18030FourBytes", "GB18030", Cat({{3}, Text("AB"), RepeatBytes({0xE0, 0xB8, 0x81}, 8)}), 30,
         Cat({Text("AB"), RepeatBytes(KoGb, 7)})},
        {"Gb18030SingleBytes", "GB18030", Cat({{0}, Text("A"), RepeatBytes(KoGb, 8)}), 30,
         Cat({Text("A"), RepeatBytes(KoGb, 7)})},
        {"Iso2022JpShiftSequences", "ISO-2022-JP", Cat({{1, 0xFF, 0xFE}, Le(RepeatText(u"日", 13))}), 30,
         Cat({ToJis, RepeatBytes({0x46, 0x7C}, 12), ToAscii})},
    };
    for (const CodePageCutCase& Case : Cases)
    {
        SCOPED_TRACE(Case.Name);
        // Lives for one pass of the loop, so each row selects its own code page and CP932 is back
        // before the next row starts.
        CodePageForTest Page(Case.CodePage);
        ASSERT_EQ(Page.Selected, 1);
        Bytes Field(40, Untouched);
        ExtractTextField(Case.Body.data(), Field.data(), Case.Width, (int32_t)Case.Body.size(), TextEncodings24);
        ExpectField(Field, Case.Width, Case.Expected);
    }
}

// The same on texts drawn from characters of one to four bytes, against the
// longest run of whole characters whose ANSI form fits, found one character
// at a time.
TEST(ExtractTextFieldTest, CutIsTheLongestRunThatFits)
{
    const char16_t* Alphabet[] = {u"A", u"é", u"日", u"丂", u"ｱ", u"\U0001F600", u"ก"};
    const char* CodePages[] = {"UTF-8", "GB18030", "EUC-JP", "ISO-2022-JP"};
    const int Widths[] = {4, 9, 28, 30};
    for (const char* CodePage : CodePages)
    {
        SCOPED_TRACE(CodePage);
        CodePageForTest Page(CodePage);
        ASSERT_EQ(Page.Selected, 1);
        // Set anew for each code page, so all four get the same texts, and a failing round can be
        // repeated exactly.
        uint32_t Seed = 99;
        for (int Round = 0; Round < 150; Round++)
        {
            // Hides the helper function Text until the end of this round, so byte strings cannot
            // be built with it in here.
            std::u16string Text;
            // Lengths run from 0 to 23 pieces and start over, so empty texts are drawn too. Pieces
            // of two units can carry a text past the width of 30.
            for (int Index = 0; Index < Round % 24; Index++)
            {
                Seed = Seed * 1103515245u + 12345u;
                // The low bits of such a generator repeat after short periods, so the choice is
                // made from the upper half. The multiplication may overflow, as unsigned numbers
                // wrap.
                Text += Alphabet[(Seed >> 16) % (sizeof Alphabet / sizeof Alphabet[0])];
            }
            for (int Width : Widths)
            {
                SCOPED_TRACE(testing::Message() << "round " << Round << " width " << Width);
                // The field takes at most Width units, as it always did, so a
                // pair parted there leaves its first half, a character of its
                // own (the default character); then whole characters while
                // their ANSI form fits.
                std::u16string Units = Text.substr(0, (size_t)Width);
                std::vector<std::u16string> Characters;
                // The step uses the character pushed in the pass just done, so the body has to
                // push exactly one each time: two units for a pair, one for anything else.
                for (size_t At = 0; At < Units.size(); At += Characters.back().size())
                {
                    int Pair = At + 1 < Units.size() && Units[At] >= 0xD800 && Units[At] <= 0xDBFF &&
                               Units[At + 1] >= 0xDC00 && Units[At + 1] <= 0xDFFF;
                    Characters.push_back(Units.substr(At, Pair ? 2 : 1));
                }
                Bytes Want;
                std::u16string Run;
                for (const std::u16string& Character : Characters)
                {
                    uint8_t Ansi[256];
                    // The whole run is converted again each time because lengths do not add up in
                    // ISO-2022-JP: one 日 takes 8 bytes with its two shift sequences, two take 10
                    // and not 16. The length returned includes the closing zero, hence the - 1
                    // below.
                    int Length = ConvertToAnsi((Run + Character).c_str(), Ansi, 256);
                    // Ends at the first character that does not fit, even if a shorter one further
                    // on would. With é日A in UTF-8 and a width of 4, only é stays, although é and A
                    // together would need just three bytes.
                    if (Length <= 0 || Length - 1 > Width) break;
                    Run += Character;
                    // Taken over only after the fit is proven, so when the loop breaks Want still
                    // holds the last complete form, with the shift back to ASCII where the code
                    // page needs one.
                    Want.assign(Ansi, Ansi + Length - 1);
                }
                Bytes Field(40, Untouched);
                Bytes Wide = Cat({{1, 0xFF, 0xFE}, Le(Text)});
                ExtractTextField(Wide.data(), Field.data(), Width, (int32_t)Wide.size());
                ExpectField(Field, Width, Want);
            }
        }
    }
}

namespace {

// The cut as it was made before any code page but CP932's kind was known:
// the whole text converted into 62 bytes (units given up from the end until
// it fits), then copied by lead bytes, a lead byte taking the byte after it.
void CutByLeadBytes(const uint8_t* Text, int TextLength, uint8_t* Dest, int Width)
{
    std::memset(Dest, 0, (size_t)Width + 1);
    for (int At = 0; At < TextLength && At < Width;)
    {
        if (!IsAnsiLeadByte(Text[At]))
        {
            Dest[At] = Text[At];
            At++;
            continue;
        }
        // A lead byte needs two places, and here just one is left. The memset has already put a
        // zero there, so the character is dropped whole.
        if (At == Width - 1) break;
        Dest[At] = Text[At];
        // A text may end in a lead byte; it is then copied alone and the next place stays zero.
        // Writing At + 1 stays within Width because the last place was ruled out above.
        if (At + 1 < TextLength) Dest[At + 1] = Text[At + 1];
        At += 2;
    }
}

void ConvertAndCutByLeadBytes(std::u16string Text, uint8_t* Dest, int Width)
{
    uint8_t Ansi[62];
    int Length = ConvertToAnsi(Text.c_str(), Ansi, 62);
    // A length of 0 is taken as text that did not fit, and one unit is given up per try. The loop
    // ends with the empty text at the latest. Text is passed by value, so the caller's string is
    // not shortened.
    while (Length == 0 && !Text.empty())
    {
        Text.pop_back();
        Length = ConvertToAnsi(Text.c_str(), Ansi, 62);
    }
    CutByLeadBytes(Ansi, Length > 0 ? Length - 1 : 0, Dest, Width);
}

}  // namespace

// In CP932 the whole-character cut is the lead-byte cut, byte for byte: texts
// drawn from single-byte, double-byte, missing and half-paired characters,
// of every length up to past the field.
TEST(ExtractTextFieldTest, Cp932CutIsTheLeadByteCut)
{
    // Single units, not strings as in the test above: the two halves D83D and DE00 are drawn
    // independently. They form a pair only when drawn one after the other, and stand alone or in
    // the wrong order otherwise.
    const char16_t Alphabet[] = {u'A', u' ', u'ｱ', u'日', u'本', u'語', u'é', 0xD83D, 0xDE00, u'\u301C'};
    const int Widths[] = {4, 5, 9, 28, 30};
    uint32_t Seed = 12345;
    for (int Round = 0; Round < 400; Round++)
    {
        std::u16string Text;
        Bytes Single;
        // Runs from 0 to 40 and starts over, so the 400 rounds meet each length at least nine
        // times, on both sides of every width.
        int Length = Round % 41;
        for (int Index = 0; Index < Length; Index++)
        {
            Seed = Seed * 1103515245u + 12345u;
            Text += Alphabet[(Seed >> 16) % (sizeof Alphabet / sizeof Alphabet[0])];
            // The largest value is 20h + DFh = FFh, and zero cannot occur, so the text never ends
            // before Length. Many of these bytes form no valid CP932 character, which the raw copy
            // must treat the same way.
            Single.push_back((uint8_t)(0x20 + (Seed >> 8) % 0xE0));  // bytes 20h to FFh
        }
        for (int Width : Widths)
        {
            SCOPED_TRACE(testing::Message() << "round " << Round << " width " << Width);
            // Room for the widest field, 30 bytes, and its zero. Neither array is set beforehand,
            // so only the first Width + 1 bytes, which both sides write, may be compared.
            uint8_t Want[31], Got[31];
            Bytes Wide = Cat({{1, 0xFF, 0xFE}, Le(Text)});
            ExtractTextField(Wide.data(), Got, Width, (int32_t)Wide.size());
            // Shortened to Width units before the conversion, as the field takes no more than
            // that. A pair parted there leaves its first half, which both sides must convert
            // alike.
            ConvertAndCutByLeadBytes(Text.substr(0, (size_t)std::min(Length, Width)), Want, Width);
            EXPECT_EQ(Bytes(Got, Got + Width + 1), Bytes(Want, Want + Width + 1));

            Bytes Raw = Cat({{0}, Single});
            ExtractTextField(Raw.data(), Got, Width, (int32_t)Raw.size());
            // Single bytes are cut without any conversion. Shortening the length to Width does not
            // turn a lead byte at the last place into one that ends the text: the test for the
            // last place comes first and drops it.
            CutByLeadBytes(Single.data(), std::min(Length, Width), Want, Width);
            EXPECT_EQ(Bytes(Got, Got + Width + 1), Bytes(Want, Want + Width + 1));
        }
    }
}

#endif
