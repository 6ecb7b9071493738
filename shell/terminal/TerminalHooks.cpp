#include "shell/terminal/TerminalHooks.h"

#include <cstdio>
#include <mutex>

#include "platform/Platform.h"

// A carriage return, then the terminal sequence that erases to the end of the line (CSI K).
static const char EraseLine[] = "\r\x1b[K";

static std::mutex ErrorLock;
static bool ProgressOpen = false;
static bool ProgressShown = false;

// Clears the progress line when one is on the screen. ErrorLock is held.
static void ClearProgressLocked()
{
    if (!ProgressShown) return;
    std::fputs(EraseLine, stderr);
    ProgressShown = false;
}

void WriteToError(const std::string& Utf8)
{
    std::lock_guard<std::mutex> Guard(ErrorLock);
    ClearProgressLocked();
    std::fputs(Utf8.c_str(), stderr);
    std::fflush(stderr);
}

void ShowUserMessage(const std::u16string& Text, uint32_t)
{
    WriteToError("Plumora: " + PathToUtf8(Text) + "\n");
}

void SetProgressText(const std::u16string& Text)
{
    std::lock_guard<std::mutex> Guard(ErrorLock);
    if (!ProgressOpen) return;
    std::fputs((EraseLine + PathToUtf8(Text)).c_str(), stderr);
    std::fflush(stderr);
    ProgressShown = true;
}

void OpenProgressLine()
{
    std::lock_guard<std::mutex> Guard(ErrorLock);
    ProgressOpen = true;
}

void CloseProgressLine()
{
    std::lock_guard<std::mutex> Guard(ErrorLock);
    ClearProgressLocked();
    ProgressOpen = false;
    std::fflush(stderr);
}
