#include "shell/terminal/Report.h"

#include <vector>

#include "platform/Platform.h"
#include "shell/terminal/TerminalHooks.h"
#include "shell/terminal/TerminalText.h"
#include "walk/JobState.h"
#include "walk/WalkPath.h"

// The target being walked as its PATH was given, and as the walk knows it.
struct ShownTarget
{
    std::u16string Given;
    std::u16string Full;
};
static ShownTarget Target;
static ShownTarget Output;  // --output's folder

static void SetShown(ShownTarget* Shown, const std::u16string& Given, const std::u16string& Full)
{
    Shown->Given = Given;
    // "Music/" shows its files as "Music/a.mp3"; "/" stays itself.
    while (Shown->Given.size() > 1 && Shown->Given.back() == u'/') Shown->Given.pop_back();
    Shown->Full = Full;
    while (Shown->Full.size() > 1 && Shown->Full.back() == u'/') Shown->Full.pop_back();
}

void SetShownTarget(const std::u16string& Given, const std::u16string& Full) { SetShown(&Target, Given, Full); }

void SetShownOutput(const std::u16string& Given, const std::u16string& Full) { SetShown(&Output, Given, Full); }

// Answers 1 when Path lies under the folder Shown.
static int IsUnder(const ShownTarget& Shown, const std::u16string& Path)
{
    const std::u16string& Full = Shown.Full;
    return !Full.empty() && Path.size() > Full.size() && Path.compare(0, Full.size(), Full) == 0 &&
           Path[Full.size()] == u'/';
}

static int IsUnderTarget(const std::u16string& Path) { return IsUnder(Target, Path); }

std::u16string ShownPath(const std::u16string& Path)
{
    for (const ShownTarget* Shown : {&Target, &Output})
    {
        if (Shown->Given.empty()) continue;
        if (Path == Shown->Full) return Shown->Given;
        if (IsUnder(*Shown, Path)) return Shown->Given + Path.substr(Shown->Full.size());
    }
    return Path;
}

std::u16string PathInTarget(const std::u16string& Path)
{
    if (IsUnderTarget(Path)) return Path.substr(Target.Full.size() + 1);
    size_t Last = Path.rfind(u'/');
    return Last == std::u16string::npos ? Path : Path.substr(Last + 1);
}

// Why a file was left alone, by LeftAloneReason: as a file's line says it,
// and as the line under the summary counts it. LeftUnsaid is never shown.
struct ReasonWords
{
    const char* ForFile;
    const char* ForCount;
};
static const ReasonWords Reasons[LeftReasonCount] = {
    {"", ""},
    {"ID3v2.4 のタグ", "ID3v2.4"},
    {"他の版の ID3v2 タグ", "他の版のタグ"},
    {"タグなし", "タグなし"},
    {"変更点なし", "変更点なし"},
    {"開けない、または他のプログラムが使用中", "開けない・使用中"},
    {"読み取り専用", "読み取り専用"},
    {"フォルダに書き込めない", "書き込めないフォルダ"},
    {"実行中に他のプログラムが変更した", "実行中に変更"},
    {"MPEG ファイルではない", "MPEG でない"},
    {"通常のファイルではない", "通常のファイルでない"},
    {"他のユーザーのリンク", "他のユーザーのリンク"},
    {"書きかけ（別のユーザーのコピー）", "書きかけ"},
    {"大きすぎる", "大きすぎる"},
};

static const char GroupSeparator[] = " / ";
static const char16_t GroupSeparatorText[] = u" / ";

std::string FileLineText(const FileResult& Result)
{
    std::string Line = PathToUtf8(EscapeForTerminal(ShownPath(Result.FilePath), 0)) + ": ";
    switch (Result.Outcome)
    {
    case FileRewritten:
        if (Result.Identical)
        {
            Line += "書き込み不要（既にスリム）";
            break;
        }
        Line += "書き換え " + std::to_string(Result.SizeBefore) + " → " + std::to_string(Result.SizeAfter) + " バイト";
        if (!Result.DroppedFrames.empty()) Line += "（削除: " + Result.DroppedFrames + "）";
        break;
    case FileUntouched:
        Line += "そのまま";
        if (Result.Reason > LeftUnsaid && Result.Reason < LeftReasonCount)
            Line += std::string("（") + Reasons[Result.Reason].ForFile + "）";
        // A half-written file names the copy that completes it.
        if (!Result.CompletingCopy.empty())
            Line += "（完成させるコピー: " + PathToUtf8(EscapeForTerminal(Result.CompletingCopy, 0)) + "）";
        break;
    case FileNoMemory:
        Line += "失敗（メモリ不足）";
        break;
    case FileReadFailed:
        Line += "失敗（読み込み";
        if (!Result.FailureText.empty()) Line += ": " + PathToUtf8(EscapeForTerminal(Result.FailureText, 0));
        Line += "）";
        break;
    default:
        Line += "失敗（書き込み";
        if (!Result.FailureText.empty()) Line += ": " + PathToUtf8(EscapeForTerminal(Result.FailureText, 0));
        Line += "）";
        break;
    }
    // Another kind of audio under an .mp3 name (AAC, Layer II) keeps every
    // byte behind its tags, and says so.
    if (Result.NoAudioFrame) Line += "（MPEG 音声フレームが見つからない: タグの後ろはすべて残す）";
    return Line + "\n";
}

void ReportSettledFile(const FileResult* Result) { WriteToOutput(FileLineText(*Result)); }

// Where the result of a file was to go: the file itself in place, its path
// under the output folder, or where its result was left.
static std::u16string DestinationOf(const FileResult& Result)
{
    if (!Result.ResultLeftAt.empty()) return Result.ResultLeftAt;
    if (Result.Outcome != FileWriteFailed || Job.OutputRoot.empty()) return Result.FilePath;
    return OutputPathOf(Result.FilePath);
}

static std::string ShownText(const std::u16string& Path) { return PathToUtf8(EscapeForTerminal(ShownPath(Path), 0)); }

std::string FailureLineText(const FileResult& Result)
{
    std::u16string Destination = DestinationOf(Result);
    std::string Line = "Plumora: " + ShownText(Destination) + ": ";
    Line += Result.Outcome == FileNoMemory     ? "メモリ不足です"
            : Result.Outcome == FileReadFailed ? "読み込みに失敗しました"
                                               : "書き込みに失敗しました";
    if (Destination != Result.FilePath) Line += "（元: " + ShownText(Result.FilePath) + "）";
    if (!Result.FailureText.empty()) Line += ": " + PathToUtf8(EscapeForTerminal(Result.FailureText, 0));
    return Line + "\n";
}

void ReportFailedFile(const FileResult* Result) { WriteToError(FailureLineText(*Result)); }

// Writes a count with its thousands separated by commas.
static std::string GroupedDigits(uint64_t Value)
{
    std::string Digits = std::to_string(Value);
    // Works from the right so that earlier positions stay valid: 1234567 becomes 1234,567 and then
    // 1,234,567. Stopping at 3 keeps 123 free of a leading comma.
    for (size_t At = Digits.size(); At > 3; At -= 3) Digits.insert(At - 3, ",");
    return Digits;
}

// The files left alone, by reason; the reasons none was left alone for are not named.
static std::string LeftAloneGroup(int HintId3v24)
{
    std::string Group = "そのまま";
    int Named = 0;
    for (int Reason = LeftUnsaid + 1; Reason < LeftReasonCount; Reason++)
    {
        int32_t Count = Job.LeftAlone[Reason];
        if (Count == 0) continue;
        // The first reason follows a blank, later ones a Japanese comma.
        Group += Named++ ? "、" : " ";
        Group += std::string(Reasons[Reason].ForCount) + " " + std::to_string(Count);
        if (Reason == LeftId3v24 && HintId3v24) Group += "（--v24 で処理できます）";
    }
    if (!Named) Group += " なし";
    return Group;
}

// Splits Text before each of its Breaks, the start of a piece, each piece
// beginning with the break it follows; Drop: a break of that many units at
// the start of a piece is left out.
static std::vector<std::u16string> SplitBefore(const std::u16string& Text, const std::u16string& Break, size_t Drop)
{
    std::vector<std::u16string> Pieces;
    size_t Start = 0;
    for (size_t At = Text.find(Break, 1); At != std::u16string::npos; At = Text.find(Break, At + 1))
    {
        Pieces.push_back(Text.substr(Start, At - Start));
        Start = At + Drop;
    }
    Pieces.push_back(Text.substr(Start));
    return Pieces;
}

// The words of a group: before each blank and each full-width bracket.
static std::vector<std::u16string> WordsOf(const std::u16string& Group)
{
    std::vector<std::u16string> Words;
    for (const std::u16string& Part : SplitBefore(Group, u" ", 0))
        for (const std::u16string& Word : SplitBefore(Part, u"\uFF08", 0)) Words.push_back(Word);
    return Words;
}

// Breaks Line where it would not fit in Columns: between two groups (after
// their " /"), and within a group too wide for a line of its own before a
// blank or a full-width bracket. The lines after the first are indented as
// far as the first group begins.
static std::string BreakDetailLine(const std::string& Line, int Columns)
{
    std::u16string Text = Utf8ToPath(Line);
    size_t Lead = Text.find(u' ') + 1;  // "内訳: "
    std::u16string Indent(DisplayWidth(Text.substr(0, Lead)), u' ');
    std::vector<std::u16string> Groups = SplitBefore(Text.substr(Lead), GroupSeparatorText, 3);
    std::u16string Out = Text.substr(0, Lead);
    int Used = DisplayWidth(Out);
    int LineEmpty = 1;
    auto NewLine = [&]()
    {
        Out += u"\n" + Indent;
        Used = DisplayWidth(Indent);
        LineEmpty = 1;
    };
    for (size_t Index = 0; Index < Groups.size(); Index++)
    {
        std::u16string Group = Groups[Index] + (Index + 1 < Groups.size() ? u" /" : u"");
        int Width = DisplayWidth(Group);
        if (!LineEmpty && Used + 1 + Width > Columns) NewLine();
        if (!LineEmpty)
        {
            Out += u' ';
            Used++;
        }
        if (Used + Width <= Columns)
        {
            Out += Group;
            Used += Width;
            LineEmpty = 0;
            continue;
        }
        for (std::u16string Word : WordsOf(Group))
        {
            if (!LineEmpty && Used + DisplayWidth(Word) > Columns) NewLine();
            if (LineEmpty && Word[0] == u' ') Word.erase(0, 1);
            Out += Word;
            Used += DisplayWidth(Word);
            LineEmpty = 0;
        }
    }
    return PathToUtf8(Out);
}

std::string DetailLineText(int HintId3v24, int NamedNotMp3, int Columns)
{
    std::string Line = "内訳: " + LeftAloneGroup(HintId3v24);
    if (NamedNotMp3)
        Line += GroupSeparator + std::string("MP3 でない指定ファイル ") + std::to_string(NamedNotMp3) +
                "（名前が .mp3 で終わらない）";
    if (Job.IdenticalCount) Line += GroupSeparator + std::string("書き込み不要（既にスリム） ") + std::to_string(Job.IdenticalCount);
    Line += GroupSeparator + std::string("失敗 ") + std::to_string(Job.FailedCount);
    if (Job.UnlistedFolders) Line += GroupSeparator + std::string("読めなかったフォルダ ") + std::to_string(Job.UnlistedFolders);
    if (Job.NotInOutputCount)
        Line += GroupSeparator + std::string("出力先に書かなかったファイル ") + std::to_string(Job.NotInOutputCount) +
                "（--copy-others ですべてコピー）";
    if (Job.CopiedCount) Line += GroupSeparator + std::string("そのままコピー ") + std::to_string(Job.CopiedCount);
    int64_t Saved = Job.BytesSaved;
    Line += GroupSeparator + std::string(Saved >= 0 ? "削減 " : "増加 ") +
            GroupedDigits(Saved >= 0 ? (uint64_t)Saved : (uint64_t)0 - (uint64_t)Saved) + " バイト";
    if (Columns > 0 && DisplayWidth(Utf8ToPath(Line)) > Columns) Line = BreakDetailLine(Line, Columns);
    return Line + "\n";
}
