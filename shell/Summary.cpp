/*
 * Builds the closing counts of a run as UTF-16 text, putting a cancelled notice and a blank line
 * in front when the run was cut short.
 */
#include <string>

#include "shell/Setup.h"

std::u16string DecimalText(int32_t Value)
{
    std::string Digits = std::to_string(Value);
    return std::u16string(Digits.begin(), Digits.end());
}

std::u16string SummaryText(int Cancelled, int32_t RewrittenCount, int32_t Mp3Count, int32_t FileCount)
{
    std::u16string Text = Cancelled ? u"中止しました\n\n" : u"";
    Text += u"処理ファイル " + DecimalText(RewrittenCount) + u" / MP3ファイル " + DecimalText(Mp3Count) +
            u" / 総ファイル " + DecimalText(FileCount) + u"　";
    return Text;
}
