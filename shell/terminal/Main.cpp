// The terminal front end: the same job as the Windows program, asked and
// answered on the terminal.
//
//   plumora [--in-place | --output DIR] [--codepage NAME] [PATH]
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Platform.h"
#include "walk/JobState.h"
#include "shell/Setup.h"
#include "shell/terminal/TerminalHooks.h"
#include "walk/WalkPath.h"

static const char UsageText[] =
    "usage: plumora [--in-place | --output DIR] [--codepage NAME] [PATH]\n"
    "\n"
    "Slims the tags of every MP3 file under PATH (a file or a folder): one small\n"
    "ID3v2 tag with the frames players show, and one ID3v1 block at the end.\n"
    "Without PATH, the path is read from standard input.\n"
    "\n"
    "  --in-place       overwrite each file where it is (answers the question: yes)\n"
    "  --output DIR     write the results to DIR, mirroring the tree (answers: no)\n"
    "  --codepage NAME  code page of the ID3v1 text, an iconv name (default CP932)\n"
    "  --help           show this text\n";

// What the command line answered in advance.
struct TerminalAnswers
{
    int Overwrite;              // 0: ask; else an OverwriteAnswer
    std::u16string OutputPath;  // with --output
    int OutputGiven;            // --output's folder was handed out once already
};
static TerminalAnswers Answers = {0, std::u16string(), 0};

// Reads one line from standard input without its line ending; answers 0 at
// the end of the input.
static int ReadAnswerLine(std::u16string* Line)
{
    std::string Utf8;
    if (!std::getline(std::cin, Utf8)) return 0;
    while (!Utf8.empty() && (Utf8.back() == '\r' || Utf8.back() == '\n')) Utf8.pop_back();
    *Line = Utf8ToPath(Utf8);
    return 1;
}

static std::u16string TrimBlanks(const std::u16string& Text)
{
    size_t First = Text.find_first_not_of(u" \t");
    if (First == std::u16string::npos) return std::u16string();
    size_t Last = Text.find_last_not_of(u" \t");
    return Text.substr(First, Last - First + 1);
}

static int AskOverwrite(const std::u16string& Question)
{
    if (Answers.Overwrite) return Answers.Overwrite;
    ShowUserMessage(Question, MESSAGE_QUESTION);
    WriteToError("[はい(y) / いいえ(n)] ");
    std::u16string Line;
    if (!ReadAnswerLine(&Line)) return AnswerCancel;
    std::u16string Answer = TrimBlanks(Line);
    for (char16_t& C : Answer)
        if (C >= u'A' && C <= u'Z') C = (char16_t)(C - u'A' + u'a');
    if (Answer == u"y" || Answer == u"yes" || Answer == u"はい") return AnswerYes;
    if (Answer == u"n" || Answer == u"no" || Answer == u"いいえ") return AnswerNo;
    return AnswerCancel;
}

static int BrowseForPath(std::u16string* Path, int Mode)
{
    Path->clear();
    if (Mode == BrowseOutput && !Answers.OutputPath.empty())
    {
        // The folder of --output is the one choice; once refused, the run ends.
        if (Answers.OutputGiven) return 0;
        Answers.OutputGiven = 1;
        *Path = Answers.OutputPath;
        return 1;
    }
    WriteToError("Plumora: " + PathToUtf8(BrowseTitle(Mode)) + "\n> ");
    std::u16string Line;
    if (!ReadAnswerLine(&Line) || Line.empty()) return 0;
    // Like a picker, answer the full path of what was typed, so that "." is
    // the current folder and not a root.
    if (!MakeFullPath(Line, Path)) *Path = Line;
    return 1;
}

// The per-user lock that stands for a running job. Answers its descriptor, or
// -1 when there is none to be had.
static int OpenInstanceLock()
{
    std::string Folder = "/tmp";
    std::string Name = "/plumora-" + std::to_string(getuid()) + ".lock";
    const char* Runtime = getenv("XDG_RUNTIME_DIR");
    struct stat Status;
    if (Runtime && *Runtime && stat(Runtime, &Status) == 0 && S_ISDIR(Status.st_mode))
    {
        Folder = Runtime;
        Name = "/plumora.lock";
    }
    int Fd = open((Folder + Name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (Fd < 0) return -1;
    // A lock file that another user put there is not ours to honour.
    if (fstat(Fd, &Status) != 0 || Status.st_uid != getuid() || !S_ISREG(Status.st_mode))
    {
        close(Fd);
        return -1;
    }
    return Fd;
}

// Answers 1 when another run of this user holds the lock: its job is running.
static int AnotherJobRuns(int LockFd)
{
    if (LockFd < 0) return 0;
    if (flock(LockFd, LOCK_EX | LOCK_NB) != 0) return 1;
    flock(LockFd, LOCK_UN);
    return 0;
}

static void RequestAbort(int) { Job.AbortRequested = 1; }

// The walk sets progress text only while Job.ProgressDialog is not null. The
// terminal has no dialog: the address of this stands in for one when standard
// error is a terminal, and nothing is ever read or written through it.
static int ProgressLineStandIn;

// The longest the run phase sleeps between two looks at whether the walk is
// done; the worker's notification ends each sleep sooner.
static const std::chrono::milliseconds WorkerWaitSlice(50);

static std::mutex WorkerLock;
static std::condition_variable WorkerEnded;
static bool WalkDone = false;

static void WorkerThread()
{
    WalkPath(Job.SourceAttributes, Job.SourcePath, std::u16string());
    std::lock_guard<std::mutex> Guard(WorkerLock);
    WalkDone = true;
    WorkerEnded.notify_all();
}

// The run phase: the walk on a worker thread, Ctrl-C as Cancel, the summary.
static void RunJob(int LockFd)
{
    if (LockFd >= 0) flock(LockFd, LOCK_EX | LOCK_NB);
    struct sigaction Action;
    std::memset(&Action, 0, sizeof Action);
    Action.sa_handler = RequestAbort;
    sigemptyset(&Action.sa_mask);
    sigaction(SIGINT, &Action, nullptr);

    Job.FileCount = 0;
    Job.Mp3Count = 0;
    Job.RewrittenCount = 0;
    Job.ProgressDialog = isatty(STDERR_FILENO) ? &ProgressLineStandIn : nullptr;
    if (Job.ProgressDialog) OpenProgressLine();
    std::thread Worker(WorkerThread);
    {
        // After Ctrl-C the walk stops once the file it is in is finished, and
        // the in-place results still waiting to be put in place are put there:
        // the summary counts them.
        std::unique_lock<std::mutex> Guard(WorkerLock);
        while (!WalkDone) WorkerEnded.wait_for(Guard, WorkerWaitSlice);
    }
    CloseProgressLine();
    int Cancelled = Job.AbortRequested != 0;
    std::string Summary = PathToUtf8(SummaryText(Cancelled, Job.RewrittenCount, Job.Mp3Count, Job.FileCount));
    std::fputs((Summary + "\n").c_str(), stdout);
    std::fflush(stdout);
    Worker.join();
}

static int Usage(int ExitCode)
{
    std::fputs(UsageText, ExitCode == 0 ? stdout : stderr);
    return ExitCode;
}

int main(int argc, char** argv)
{
    const char* CodePage = "CP932";
    const char* Target = nullptr;
    int OptionsEnded = 0;
    for (int I = 1; I < argc; I++)
    {
        std::string Argument = argv[I];
        if (!OptionsEnded && Argument == "--")
            OptionsEnded = 1;
        else if (!OptionsEnded && Argument == "--help")
            return Usage(0);
        else if (!OptionsEnded && Argument == "--in-place" && Answers.Overwrite == 0)
            Answers.Overwrite = AnswerYes;
        else if (!OptionsEnded && Argument == "--output" && Answers.Overwrite == 0 && I + 1 < argc && argv[I + 1][0])
        {
            Answers.Overwrite = AnswerNo;
            Answers.OutputPath = Utf8ToPath(argv[++I]);
        }
        else if (!OptionsEnded && Argument == "--codepage" && I + 1 < argc)
            CodePage = argv[++I];
        else if ((OptionsEnded || Argument.empty() || Argument[0] != '-') && !Target)
            Target = argv[I];
        else
            return Usage(2);
    }
    if (!SelectAnsiCodePage(CodePage))
    {
        std::fprintf(stderr, "plumora: unknown code page: %s\n", CodePage);
        return 2;
    }

    int LockFd = OpenInstanceLock();
    if (AnotherJobRuns(LockFd))
    {
        std::fputs("Plumora: 別の Plumora が処理中です\n", stderr);
        return 0;
    }
    SetupUser User = {AskOverwrite, BrowseForPath};
    std::u16string CommandLinePath = Target ? Utf8ToPath(Target) : std::u16string();
    if (!RunSetup(Target ? &CommandLinePath : nullptr, &User)) return 0;
    RunJob(LockFd);
    return 0;
}
