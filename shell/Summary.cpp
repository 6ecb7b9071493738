/*
 * Builds the closing summary from the run's counts, headed by a notice when it was cancelled.
 */
#include <string>

#include "shell/Setup.h"

static std::u16string Decimal(int32_t Value)
{
    std::string Digits = std::to_string(Value);
    // Digits and minus are ASCII, so each char widens directly to UTF-16.
    return std::u16string(Digits.begin(), Digits.end());
}

std::u16string SummaryText(int Cancelled, int32_t RewrittenCount, int32_t Mp3Count, int32_t FileCount)
{
    std::u16string Text = Cancelled ? u"中止しました\n\n" : u"";
    Text += u"処理ファイル " + Decimal(RewrittenCount) + u" / MP3ファイル " + Decimal(Mp3Count) + u" / 総ファイル " +
            Decimal(FileCount) + u"　";
    return Text;
}
