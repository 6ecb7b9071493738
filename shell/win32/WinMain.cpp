// wWinMain of Plumora.exe: the single-instance rule, the setup shared with
// the terminal front end, and the run phase (hidden main window, progress
// dialog, worker thread, message loop, summary).
#include "shell/win32/Win32Shell.h"

#include <commctrl.h>

#include "platform/FaultPlan.h"
#include "platform/Platform.h"
#include "walk/JobState.h"
#include "shell/Setup.h"

Win32Windows Windows = {};

static const wchar_t NoWindowText[] = L"ウィンドウを作成できません　";
static const wchar_t NoDialogText[] = L"進行状況ダイアログを作成できません　";
static const wchar_t NoThreadText[] = L"処理スレッドを開始できません　";

// How long the summary of a stopped job pauses before it reads the counters.
// 中止 closes the dialog at once, while the worker may still be inside a
// file: the walk stops only once that file is done, and then puts the in-place
// results still waiting in place, each counted as it gets there. The counters
// are read once the worker has ended, after the pause, so that the summary
// counts every file the run wrote, however long that last work takes (a
// group of results flushed to a slow disk): read at the pause alone, they
// could miss a result that reached the disk after it. A failure sets
// AbortRequested too, so its summary pauses as well, though its walk has
// ended by then.
static const DWORD StoppedSummaryPauseMilliseconds = 100;

#ifdef PLUMORA_SHELL_FAULTS
// Room for the name of a step (window, dialog, thread) and its terminating
// zero; a longer value plans nothing.
static const DWORD PlannedStepSize = 32;

int ShellFaultPlanned(const wchar_t* Step)
{
    wchar_t Planned[PlannedStepSize];
    DWORD Length = GetEnvironmentVariableW(L"PLUMORA_SHELL_FAULT", Planned, PlannedStepSize);
    return Length > 0 && Length < PlannedStepSize && lstrcmpW(Planned, Step) == 0;
}
#else
int ShellFaultPlanned(const wchar_t*) { return 0; }
#endif

// Hands the foreground to the running instance's window: the foreground lock
// time-out is set to 0 for the call and then put back as it was, none of it
// stored in the user profile.
static void HandForegroundTo(HWND Running)
{
    DWORD Saved = 0;
    SystemParametersInfoW(SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &Saved, 0);
    SystemParametersInfoW(SPI_SETFOREGROUNDLOCKTIMEOUT, 0, nullptr, 0);
    SetForegroundWindow(Running);
    SystemParametersInfoW(SPI_SETFOREGROUNDLOCKTIMEOUT, 0, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(Saved)), 0);
}

// Registers the class of the hidden main window. Answers 0 when it fails.
static int RegisterMainWindowClass(HINSTANCE Instance)
{
    WNDCLASSEXW Class;
    ZeroMemory(&Class, sizeof Class);
    Class.cbSize = sizeof Class;
    Class.style = 0;
    Class.lpfnWndProc = MainWindowProc;
    Class.cbClsExtra = 0;
    Class.cbWndExtra = 0;
    Class.hInstance = Instance;
    Class.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    Class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    Class.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    Class.lpszMenuName = nullptr;
    Class.lpszClassName = MainWindowClass;
    Class.hIconSm = nullptr;
    return RegisterClassExW(&Class) != 0;
}

// The overwrite question, unowned during the setup.
static int AskOverwrite(const std::u16string& Question)
{
    return MessageBoxW(Windows.MainWindow, reinterpret_cast<const wchar_t*>(Question.c_str()),
                       MessageCaption, MB_YESNOCANCEL | MB_ICONQUESTION);
}

// Waits until the worker thread has ended, taking the messages sent to this
// thread meanwhile: the worker's text-line update and the owner of its
// message box are windows of this thread.
static void WaitForWorker(HANDLE Worker)
{
    for (;;)
    {
        DWORD Woken = MsgWaitForMultipleObjects(1, &Worker, FALSE, INFINITE, QS_SENDMESSAGE);
        if (Woken != WAIT_OBJECT_0 + 1) return;  // the thread ended, or the wait failed
        MSG Message;
        PeekMessageW(&Message, nullptr, 0, 0, PM_NOREMOVE);  // handles the sent messages
    }
}

// Shows a failure of the run phase, owned by the hidden window when there is one.
static void ShowRunFailure(const wchar_t* Text)
{
    MessageBoxW(Windows.MainWindow, Text, MessageCaption, MB_OK | MB_ICONWARNING);
}

// The run phase: the hidden main window opens the progress dialog, the worker
// walks the target while the loop runs, and the summary closes the run. A
// window, dialog or thread that cannot be created is reported and ends the
// run at once: without the dialog nothing would end the loop.
static void RunJob(HINSTANCE Instance)
{
    HWND Main = ShellFaultPlanned(L"window") ? nullptr
                                             : CreateWindowExW(0, MainWindowClass, L"Plumora", WS_POPUP, 0, 0, 0, 0, nullptr,
                                                               nullptr, Instance, nullptr);
    Windows.MainWindow = Main;
    if (!Main)
    {
        ShowRunFailure(NoWindowText);
        return;
    }
    if (!Windows.ProgressDialog)
    {
        ShowRunFailure(NoDialogText);
        return;
    }

    ResetJobCounts();
    // A buffer that cannot be had: the engine's first one fails (the head of
    // the first file read).
    if (ShellFaultPlanned(L"buffer"))
    {
        Faults.Calls = 0;
        Faults.OpMask = OpObtainBuffer;
        Faults.FailAtCall = 1;
    }
    HANDLE Worker = ShellFaultPlanned(L"thread") ? nullptr : CreateThread(nullptr, 0, WorkerThread, nullptr, 0, nullptr);
    if (!Worker)
    {
        // The dialog goes after the message: its destruction posts WM_QUIT,
        // which would end the message box at once.
        HWND Dialog = Windows.ProgressDialog;
        ShowWindow(Dialog, SW_HIDE);
        ShowRunFailure(NoThreadText);
        DestroyWindow(Dialog);
        return;
    }

    MSG Message;
    while (GetMessageW(&Message, nullptr, 0, 0) > 0)
    {
        HWND Dialog = Windows.ProgressDialog;
        if (Dialog && IsDialogMessageW(Dialog, &Message)) continue;
        TranslateMessage(&Message);
        DispatchMessageW(&Message);
    }

    int Cancelled = Job.AbortRequested != 0;
    if (Cancelled) Sleep(StoppedSummaryPauseMilliseconds);
    // The file the worker is in is finished, and counted, before the counts
    // are read.
    WaitForWorker(Worker);
    std::u16string Summary = SummaryText(Cancelled, Job.RewrittenCount, Job.Mp3Count, Job.FileCount);
    MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(Summary.c_str()), MessageCaption, MB_OK);
}

int WINAPI wWinMain(HINSTANCE Instance, HINSTANCE, PWSTR CommandLine, int)
{
    HWND Running = FindWindowW(MainWindowClass, nullptr);
    if (Running)
    {
        HandForegroundTo(Running);
        return 0;
    }
    if (!RegisterMainWindowClass(Instance)) return 0;
    Windows.Instance = Instance;

    INITCOMMONCONTROLSEX Controls = {sizeof Controls, ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&Controls);

    const SetupUser User = {AskOverwrite, BrowseForPath};
    std::u16string Line = CommandLine ? reinterpret_cast<const char16_t*>(CommandLine) : u"";
    int Ready;
    if (!Line.empty())
    {
        std::u16string Path = TakeCommandLinePath(Line);
        Ready = RunSetup(&Path, &User);
    }
    else
    {
        Ready = RunSetup(nullptr, &User);
    }
    if (Ready) RunJob(Instance);
    return 0;
}
