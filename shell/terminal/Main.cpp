// The terminal front end: the same job as the Windows program, asked and
// answered on the terminal, with flags for scripts (Options.h). Each PATH
// gets its setup, its lock and its walk in turn; the counts of all of them
// go into one summary, with the line under it that explains them.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/Platform.h"
#include "shell/Setup.h"
#include "shell/terminal/Options.h"
#include "shell/terminal/Prompts.h"
#include "shell/terminal/Report.h"
#include "shell/terminal/Signals.h"
#include "shell/terminal/TargetLock.h"
#include "shell/terminal/TerminalHooks.h"
#include "walk/JobState.h"
#include "walk/WalkPath.h"

// The exit statuses; a run cancelled by a signal exits with 128 + its number
// instead (EndBySignal).
enum ExitStatus
{
    ExitDone = 0,         // the run went to its end
    ExitNothingDone = 1,  // every setup refused or was cancelled: no PATH was walked
    ExitUsage = 2,
    ExitFilesFailed = 3,  // a write or memory failure
    ExitSomeRefused = 4   // some PATHs were walked, the setup of others refused or was cancelled
};

static const char16_t OutOfMemoryText[] = u"メモリ不足です　";
static const char16_t CancelledText[] = u"キャンセルしました";
static const char16_t DryRunText[] = u"試し実行です。何も書き込んでいません";

// What the run of all the targets has come to.
struct RunRecord
{
    int WalksRun;     // targets walked, or whose walk failed to start
    int Refused;      // a setup refused or was cancelled
    int OutOfMemory;  // a thread, a lock or an allocation could not be had outside the walk's own checks
    int NamedNotMp3;  // file targets whose names are no MP3 names
    TargetLock Lock;  // the lock of the target being walked
};
static RunRecord Run = {0, 0, 0, 0, {-1, -1, std::string()}};

// Set by the worker when an allocation of the walk threw.
static std::atomic<int> WalkOutOfMemory(0);

// Opens each of the descriptors 0, 1 and 2 that is closed on /dev/null:
// else the first file the program opens would get its number, and a message
// or the summary would be written into that file. Answers 0 when one cannot
// be opened.
static int KeepStandardDescriptors()
{
    for (int Descriptor = 0; Descriptor <= 2; Descriptor++)
    {
        if (fcntl(Descriptor, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is this one: those below it are open.
        int Opened = open("/dev/null", Descriptor == 0 ? O_RDONLY : O_WRONLY);
        if (Opened != Descriptor)
        {
            if (Opened >= 0) close(Opened);
            return 0;
        }
    }
    return 1;
}

// The memory failure outside a file: said, and the job stops as after the
// walk's own.
static void StopForMemory()
{
    Run.OutOfMemory = 1;
    Job.StoppedByFailure = 1;
    Job.AbortRequested = 1;
    ShowUserMessage(OutOfMemoryText, MESSAGE_PLAIN);
}

static void* WorkerThread(void*)
{
    try
    {
        WalkPath(Job.SourceAttributes, Job.SourcePath, std::u16string());
    }
    catch (...)  // an allocation failed: the walk is over
    {
        WalkOutOfMemory = 1;
        Job.StoppedByFailure = 1;
        Job.AbortRequested = 1;
    }
    return nullptr;
}

// Walks the target of the last setup on a worker thread and waits for it.
// The worker takes none of the cancel signals: they come to this thread,
// which only waits, so no call of the walk is cut short by one.
static void WalkTarget(const TerminalOptions& Options)
{
    Run.WalksRun++;
    if (!(Job.SourceAttributes & FILE_ATTRIBUTE_DIRECTORY_BIT) && !IsMp3Name(Job.SourcePath)) Run.NamedNotMp3++;
    Job.ShowsProgress = !Options.Quiet && isatty(STDERR_FILENO);
    if (Job.ShowsProgress) OpenProgressLine();
    sigset_t Saved;
    BlockCancelSignals(&Saved);
    pthread_t Worker;
    int Started = pthread_create(&Worker, nullptr, WorkerThread, nullptr) == 0;
    RestoreSignalMask(&Saved);
    if (Started) pthread_join(Worker, nullptr);
    CloseProgressLine();
    if (!Started || WalkOutOfMemory) StopForMemory();
}

// Takes the lock of the target of the last setup. Answers 0 when the target
// is not to be walked: another run holds it, or the lock ran out of
// descriptors. A dry run writes nothing: it takes no lock and leaves no file.
static int LockTarget(const TerminalOptions& Options)
{
    if (Options.DryRun) return 1;
    long Holder = 0;
    int State = TakeTargetLock(Job.SourcePath, &Run.Lock, &Holder);
    if (State == LockHeld)
    {
        ShowTargetHeld(Job.SourcePath, Holder);
        Run.Refused = 1;
        return 0;
    }
    if (State == LockNoResources)
    {
        StopForMemory();
        return 0;
    }
    return 1;  // taken, or none to be had here: the job runs without one
}

// Runs the setup of each target and walks those it accepts, until all are
// done or the job is stopped. A target that the setup refuses is skipped; a
// setup that the user cancels ends the run.
static void RunTargets(const TerminalOptions& Options)
{
    size_t TargetCount = Options.Paths.empty() ? 1 : Options.Paths.size();
    for (size_t Index = 0; Index < TargetCount && !Job.AbortRequested; Index++)
    {
        StartSetupAnswers(&Options);
        std::u16string Path;
        if (!Options.Paths.empty()) Path = Utf8ToPath(Options.Paths[Index]);
        int Ready = RunSetup(Options.Paths.empty() ? nullptr : &Path, TerminalSetupUser());
        SetShownTarget(Options.Paths.empty() ? LastTypedPath() : Path, Job.SourcePath);
        if (!Ready)
        {
            Run.Refused = 1;
            if (CancelSignal()) break;
            if (LastSetupEnd().Cancelled)
            {
                ShowUserMessage(CancelledText, MESSAGE_PLAIN);
                break;
            }
            continue;
        }
        if (!LockTarget(Options)) continue;
        WalkTarget(Options);
        ReleaseTargetLock(&Run.Lock);
    }
}

// The width of the terminal on standard output; 0 when it is no terminal,
// where the line under the summary stays one line for the scripts that read it.
static int OutputColumns()
{
    struct winsize Size;
    if (!isatty(STDOUT_FILENO) || ioctl(STDOUT_FILENO, TIOCGWINSZ, &Size) != 0 || Size.ws_col == 0) return 0;
    return Size.ws_col;
}

static void PrintSummary(const TerminalOptions& Options)
{
    if (!Run.WalksRun) return;
    std::string Text =
        PathToUtf8(SummaryText(Job.AbortRequested != 0, Job.RewrittenCount, Job.Mp3Count, Job.FileCount)) + "\n";
    if (!Options.Quiet) Text += DetailLineText(!Options.AcceptId3v24, Run.NamedNotMp3, OutputColumns());
    WriteToOutput(Text);
    if (Options.DryRun && !Options.Quiet) ShowUserMessage(DryRunText, MESSAGE_PLAIN);
}

// Ends the process as the run came out.
static int EndOfRun()
{
    if (CancelSignal()) EndBySignal(CancelSignal());
    if (IsOutputGone()) EndBySignal(SIGPIPE);
    if (Job.FailedCount || Run.OutOfMemory) return ExitFilesFailed;
    if (!Run.Refused) return ExitDone;
    return Run.WalksRun ? ExitSomeRefused : ExitNothingDone;
}

// The processors this process may run on. Writing results behind the walk
// pays only with a second one: on one, the writer only takes turns with the
// walk (1,000 small files into an output folder took 1.45 times as long as
// a plain copy so, against 1.18 written at once).
static int ProcessorsAvailable()
{
#ifdef __linux__
    cpu_set_t Allowed;
    if (sched_getaffinity(0, sizeof Allowed, &Allowed) == 0) return CPU_COUNT(&Allowed);
#endif
    return (int)std::thread::hardware_concurrency();
}

// The key that orders names as the locale's collation does, as ls lists
// them; names of one key, and names that are no text of the locale, by
// their bytes.
static std::string CollationKey(const std::u16string& Name)
{
    std::string Bytes = PathToUtf8(Name);
    std::string Key(Bytes.size() * 4 + 16, '\0');
    size_t Length = strxfrm(&Key[0], Bytes.c_str(), Key.size());
    if (Length >= Key.size())
    {
        Key.assign(Length + 1, '\0');
        Length = strxfrm(&Key[0], Bytes.c_str(), Key.size());
    }
    Key.resize(Length < Key.size() ? Length : 0);
    Key += '\0';
    return Key + Bytes;
}

static void SetJobOptions(const TerminalOptions& Options)
{
    Job.Options.Slim.AcceptId3v24 = Options.AcceptId3v24;
    Job.Options.Slim.SkipIdentical = 1;
    Job.Options.Slim.KeepTimes = Options.KeepTimes;
    Job.Options.DryRun = Options.DryRun;
    Job.Options.CopyOthers = Options.CopyOthers;
    Job.Options.KeepGoing = 1;
    Job.Options.WriteBehind = ProcessorsAvailable() > 1;
    Job.Options.OneFilePerName = 1;
    Job.Options.WholeProgressPath = 1;
    Job.FileSettled = (Options.DryRun || Options.Verbose) && !Options.Quiet ? ReportSettledFile : nullptr;
    Job.FileFailed = ReportFailedFile;
    Job.NameSortKey = CollationKey;
    ResetJobCounts();
}

static int RunProgram(int ArgumentCount, char** Arguments)
{
    TerminalOptions Options;
    std::string Error;
    int Request = ReadCommandLine(ArgumentCount, Arguments, &Options, &Error);
    if (Request == RequestUsageError)
    {
        WriteToError("plumora: " + Error + "\n" + UsageHintText());
        return ExitUsage;
    }
    if (Request == RequestHelp || Request == RequestVersion)
    {
        WriteToOutput(Request == RequestHelp ? std::string(HelpText()) : VersionText());
        return ExitDone;
    }
    errno = 0;
    if (!SelectAnsiCodePage(Options.CodePage.c_str()))
    {
        // iconv_open says ENOMEM, EMFILE or ENFILE when it ran out of room;
        // a converter whose module could not be loaded looks like an unknown
        // code page.
        if (errno == ENOMEM || errno == EMFILE || errno == ENFILE)
        {
            ShowUserMessage(OutOfMemoryText, MESSAGE_PLAIN);
            return ExitFilesFailed;
        }
        WriteToError("plumora: " + UnknownCodePageText(Options.CodePage) + "\n");
        return ExitUsage;
    }
    InstallCancelSignals();
    SetJobOptions(Options);
    std::u16string OutputFull;
    if (!Options.OutputPath.empty() && MakeFullPath(Options.OutputPath, &OutputFull))
        SetShownOutput(Options.OutputPath, OutputFull);
    RunTargets(Options);
    PrintSummary(Options);
    return EndOfRun();
}

// Writes without asking how it went: there is no one left to tell.
static void WriteUnchecked(int Descriptor, const char* Text, size_t Length)
{
    ssize_t Put = write(Descriptor, Text, Length);
    (void)Put;
}

// An allocation of this thread threw. Only calls that take no memory are
// made from here on: the lock goes, the failure and the counts are said.
static int AfterOutOfMemory()
{
    ReleaseTargetLock(&Run.Lock);
    static const char Message[] = "\r\x1b[KPlumora: メモリ不足です　\n";
    const int Erase = 4;  // "\r\x1b[K": a progress line on the terminal is cleared first
    if (isatty(STDERR_FILENO))
        WriteUnchecked(STDERR_FILENO, Message, sizeof Message - 1);
    else
        WriteUnchecked(STDERR_FILENO, Message + Erase, sizeof Message - 1 - Erase);
    if (Run.WalksRun)
    {
        char Summary[160];
        int Length = std::snprintf(Summary, sizeof Summary, "中止しました\n\n処理ファイル %d / MP3ファイル %d / 総ファイル %d　\n",
                                   (int)Job.RewrittenCount, (int)Job.Mp3Count, (int)Job.FileCount);
        if (Length > 0 && (size_t)Length < sizeof Summary) WriteUnchecked(STDOUT_FILENO, Summary, (size_t)Length);
    }
    if (CancelSignal()) EndBySignal(CancelSignal());
    return ExitFilesFailed;
}

int main(int ArgumentCount, char** Arguments)
{
    if (!KeepStandardDescriptors()) return ExitNothingDone;
    // The locale's language for the system's reasons (strerror), its
    // collation for the order of names, its character widths; numbers stay
    // as C writes them.
    setlocale(LC_ALL, "");
    setlocale(LC_NUMERIC, "C");
    try
    {
        return RunProgram(ArgumentCount, Arguments);
    }
    catch (...)
    {
        return AfterOutOfMemory();
    }
}
