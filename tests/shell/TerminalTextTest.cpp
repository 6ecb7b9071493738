#include <gtest/gtest.h>

#include "shell/terminal/TerminalText.h"

namespace {

struct EscapeCase
{
    const char* Name;
    std::u16string Text;
    std::u16string Shown;
};

// Names as the terminal shows them: what would reorder or hide part of a
// name is written as an escape, its neighbours that draw as themselves stay.
const EscapeCase EscapeCases[] = {
    {"RightToLeftOverride", u"evil\u202Egpj.mp3", u"evil\\u202egpj.mp3"},
    {"LeftToRightEmbedding", u"a\u202Ab", u"a\\u202ab"},
    {"RightToLeftEmbedding", u"a\u202Bb", u"a\\u202bb"},
    {"PopDirectionalFormatting", u"a\u202Cb", u"a\\u202cb"},
    {"LeftToRightOverride", u"a\u202Db", u"a\\u202db"},
    {"LeftToRightIsolate", u"a\u2066b", u"a\\u2066b"},
    {"RightToLeftIsolate", u"a\u2067b", u"a\\u2067b"},
    {"FirstStrongIsolate", u"a\u2068b", u"a\\u2068b"},
    {"PopDirectionalIsolate", u"a\u2069b", u"a\\u2069b"},
    {"ZeroWidthSpace", u"a\u200Bb", u"a\\u200bb"},
    {"ZeroWidthNonJoiner", u"a\u200Cb", u"a\\u200cb"},
    {"ZeroWidthJoiner", u"a\u200Db", u"a\\u200db"},
    {"LeftToRightMark", u"a\u200Eb", u"a\\u200eb"},
    {"RightToLeftMark", u"a\u200Fb", u"a\\u200fb"},
    {"WordJoiner", u"a\u2060b", u"a\\u2060b"},
    {"InvisibleTimes", u"a\u2062b", u"a\\u2062b"},
    {"InvisiblePlus", u"a\u2064b", u"a\\u2064b"},
    {"DeprecatedFormatControls", u"a\u206A\u206Fb", u"a\\u206a\\u206fb"},
    {"ByteOrderMark", u"\uFEFFa.mp3", u"\\ufeffa.mp3"},
    {"ArabicLetterMark", u"a\u061Cb", u"a\\u061cb"},
    {"MongolianVowelSeparator", u"a\u180Eb", u"a\\u180eb"},
    {"SoftHyphen", u"a\u00ADb", u"a\\u00adb"},
    {"ArabicNumberSign", u"\u0600", u"\\u0600"},
    {"InterlinearAnnotation", u"\uFFF9x\uFFFB", u"\\ufff9x\\ufffb"},
    {"TagCharacterBeyondTheFirstPlane", u"a\U000E0041b", u"a\\U000e0041b"},
    {"LanguageTag", u"\U000E0001", u"\\U000e0001"},
    {"MusicalSymbolBeginBeam", u"\U0001D173", u"\\U0001d173"},
    {"ShorthandFormatControl", u"\U0001BCA0", u"\\U0001bca0"},
    {"SeveralInARow", u"\u202E\u2066\u200B", u"\\u202e\\u2066\\u200b"},
    {"WithAControlCharacter", u"\x1b\u202E", u"\\x1b\\u202e"},
    // Neighbours that are no format characters.
    {"HyphenStays", u"a\u2010b", u"a\u2010b"},
    {"NoBreakSpaceStays", u"a\u00A0b", u"a\u00A0b"},
    {"ArabicSemicolonStays", u"\u061B", u"\u061B"},
    {"ArabicTextStays", u"\u0627\u0644", u"\u0627\u0644"},
    {"HebrewTextStays", u"\u05D0\u05D1.mp3", u"\u05D0\u05D1.mp3"},
    {"JapaneseStays", u"\u66F2.mp3", u"\u66F2.mp3"},
    {"EmojiStays", u"\U0001F3B5.mp3", u"\U0001F3B5.mp3"},
    {"VariationSelectorStays", u"\u2764\uFE0F", u"\u2764\uFE0F"},
    {"CombiningMarkStays", u"e\u0301", u"e\u0301"},
};

TEST(TerminalTextTest, FormatCharactersAreEscaped)
{
    for (const EscapeCase& Case : EscapeCases)
    {
        SCOPED_TRACE(Case.Name);
        EXPECT_EQ(EscapeForTerminal(Case.Text, 0), Case.Shown);
        EXPECT_EQ(EscapeForTerminal(Case.Text, 1), Case.Shown);
    }
}

// An escape is drawn as it is written: one column a character, so a name cut
// to fit is cut in its escapes as anywhere else.
TEST(TerminalTextTest, EscapedFormatCharactersTakeTheirColumns)
{
    std::u16string Shown = EscapeForTerminal(u"a\u200Bb\u202E", 0);
    EXPECT_EQ(DisplayWidth(Shown), 14);
    EXPECT_EQ(FitToColumns(Shown, 9, 1), u"...\\u202e");
}

struct FitPathCase
{
    const char* Name;
    std::u16string Path;
    int Columns;
    std::u16string Shown;
};

// A path on the progress line: its first folders go whole, as few as make it
// fit; a name too wide alone keeps its end; wide characters count two.
const FitPathCase FitPathCases[] = {
    {"FitsWhole", u"Artist/Album/01.mp3", 19, u"Artist/Album/01.mp3"},
    {"FirstFolderGoes", u"Artist/Album/01.mp3", 18, u".../Album/01.mp3"},
    {"BothFoldersGo", u"Artist/Album/01.mp3", 15, u".../01.mp3"},
    {"NameCutAtItsStart", u"Artist/Album/01 - Song.mp3", 10, u"...ong.mp3"},
    {"WideFolderGoesWhole", u"アーティスト/アルバム/曲.mp3", 20, u".../アルバム/曲.mp3"},
    {"WideNameNotSplit", u"アルバム/曲の名前.mp3", 10, u"...前.mp3"},  // 名 would need an eleventh column
    {"NoFolder", u"曲の名前.mp3", 12, u"曲の名前.mp3"},
};

TEST(TerminalTextTest, PathsFitAtWholeFoldersAndCharacters)
{
    for (const FitPathCase& Case : FitPathCases)
    {
        SCOPED_TRACE(Case.Name);
        std::u16string Shown = FitPathToColumns(Case.Path, Case.Columns);
        EXPECT_EQ(Shown, Case.Shown);
        EXPECT_LE(DisplayWidth(Shown), Case.Columns);
    }
}

}  // namespace
