#include "shell/terminal/TerminalHooks.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/Platform.h"
#include "shell/Setup.h"
#include "shell/terminal/Report.h"
#include "shell/terminal/TerminalText.h"
#include "walk/JobState.h"

// A carriage return, then the terminal sequence that erases to the end of the line (CSI K).
static const char EraseLine[] = "\r\x1b[K";

// The width a terminal that does not tell its own is taken to have.
static const int DefaultTerminalColumns = 80;

static std::mutex StreamLock;  // one writer at a time on either stream
static bool ProgressOpen = false;
static bool ProgressShown = false;
static std::atomic<int> OutputGone(0);

// Writes Size bytes to Descriptor, going on after a signal. Answers 0 on
// failure, with errno set.
static int WriteAll(int Descriptor, const char* Data, size_t Size)
{
    while (Size > 0)
    {
        ssize_t Put = write(Descriptor, Data, Size);
        if (Put < 0 && errno == EINTR) continue;
        if (Put <= 0) return 0;
        Data += Put;
        Size -= (size_t)Put;
    }
    return 1;
}

// Clears the progress line when one is on the screen. StreamLock is held.
static void ClearProgressLocked()
{
    if (!ProgressShown) return;
    WriteAll(STDERR_FILENO, EraseLine, sizeof EraseLine - 1);
    ProgressShown = false;
}

void WriteToError(const std::string& Utf8)
{
    std::lock_guard<std::mutex> Guard(StreamLock);
    ClearProgressLocked();
    WriteAll(STDERR_FILENO, Utf8.data(), Utf8.size());  // nowhere to tell of a failure
}

int WriteToOutput(const std::string& Utf8)
{
    std::lock_guard<std::mutex> Guard(StreamLock);
    if (OutputGone) return 0;
    ClearProgressLocked();
    if (WriteAll(STDOUT_FILENO, Utf8.data(), Utf8.size())) return 1;
    if (errno != EPIPE) return 1;  // a stream that cannot take the text, not a reader that left
    // The reader of the output is gone: the run ends as a cancel does.
    OutputGone = 1;
    Job.AbortRequested = 1;
    return 0;
}

int IsOutputGone() { return OutputGone; }

void ShowUserMessage(const std::u16string& Text, uint32_t)
{
    WriteToError("Plumora: " + PathToUtf8(EscapeForTerminal(Text, 1)) + "\n");
}

// Answers the columns of the terminal on standard error.
static int TerminalColumns()
{
    struct winsize Size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &Size) == 0 && Size.ws_col > 0) return Size.ws_col;
    return DefaultTerminalColumns;
}

// The columns the progress line leaves free at its end: a line that fills
// the last column makes some terminals wrap, and so would the "^C" that the
// terminal echoes behind it at a Ctrl-C; a wrapped line would not be erased
// whole.
static const int ProgressRoom = 3;

// The line shows "[count] path", the path under the target, fitted to the
// terminal: its first folders go whole, as many as needed, for "..."; a
// name too long alone keeps its end.
void SetProgressText(const std::u16string& Text)
{
    std::u16string Prefix = u"[" + DecimalText(Job.FileCount) + u"] ";
    int Columns = TerminalColumns() - ProgressRoom;
    std::u16string Path = FitPathToColumns(EscapeForTerminal(PathInTarget(Text), 0), Columns - DisplayWidth(Prefix));
    std::string Line = EraseLine + PathToUtf8(FitToColumns(Prefix + Path, Columns, 0));
    std::lock_guard<std::mutex> Guard(StreamLock);
    if (!ProgressOpen) return;
    WriteAll(STDERR_FILENO, Line.data(), Line.size());
    ProgressShown = true;
}

void OpenProgressLine()
{
    std::lock_guard<std::mutex> Guard(StreamLock);
    ProgressOpen = true;
}

void CloseProgressLine()
{
    std::lock_guard<std::mutex> Guard(StreamLock);
    ClearProgressLocked();
    ProgressOpen = false;
}
