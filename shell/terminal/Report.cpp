#include "shell/terminal/Report.h"

#include "platform/Platform.h"
#include "shell/terminal/TerminalHooks.h"
#include "shell/terminal/TerminalText.h"
#include "walk/JobState.h"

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
    {"書きかけ（別のユーザーのコピー）", "書きかけ"},
    {"大きすぎる", "大きすぎる"},
};

static const char GroupSeparator[] = " / ";

std::string FileLineText(const FileResult& Result)
{
    std::string Line = PathToUtf8(EscapeForTerminal(Result.FilePath, 0)) + ": ";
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

// Writes a count with its thousands separated by commas.
static std::string GroupedDigits(uint64_t Value)
{
    std::string Digits = std::to_string(Value);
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
        Group += Named++ ? "、" : " ";
        Group += std::string(Reasons[Reason].ForCount) + " " + std::to_string(Count);
        if (Reason == LeftId3v24 && HintId3v24) Group += "（--v24 で処理できます）";
    }
    if (!Named) Group += " なし";
    return Group;
}

std::string DetailLineText(int HintId3v24)
{
    std::string Line = "内訳: " + LeftAloneGroup(HintId3v24);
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
    return Line + "\n";
}
