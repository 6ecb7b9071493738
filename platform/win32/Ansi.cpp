// ANSI text on Windows: the system's ANSI code page (CP_ACP), 932 on a
// Japanese system, converted to by WideCharToMultiByte; its lead bytes told
// by IsDBCSLeadByte.
#include "platform/win32/Calls.h"

#include "platform/Platform.h"

int SelectAnsiCodePage(const char*)
{
    return 1;  // the system's ANSI code page is the one used
}

int ConvertToAnsi(const char16_t* Text, uint8_t* Out, int OutSize)
{
    if (OutSize <= 0) return 0;
    // Input length -1: the terminator is converted and counted too; without
    // default-character arguments the code page's own default stands in for
    // characters it lacks. 0 when the output does not fit.
    return WideCharToMultiByte(CP_ACP, 0, Wide(Text), -1, reinterpret_cast<char*>(Out), OutSize, nullptr, nullptr);
}

int IsAnsiLeadByte(uint8_t Byte) { return IsDBCSLeadByte(Byte) ? 1 : 0; }

int AnsiCharacterLength(const uint8_t* Text, int) { return IsDBCSLeadByte(Text[0]) ? 2 : 1; }
