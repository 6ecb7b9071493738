// End-to-end cases of Plumora.exe, run under Wine on a virtual display: this
// program starts Plumora.exe with a command line, finds its windows, reads
// their texts, presses their buttons and checks the files.
//
//   Driver.exe PLUMORA.EXE FAULTS.EXE TREES-FOLDER SHOTS-FOLDER|- [CASE...]
//
// TREES-FOLDER holds the input trees that run_wine_tests.sh lays out (see
// there); the summaries of the cases that are compared with the terminal
// program go to TREES-FOLDER\summaries.txt. For a screenshot the driver puts
// NAME.request into SHOTS-FOLDER and waits for NAME.png ("-": none taken).
// Prints one line per case and closes with "N passed, N failed".
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>

#include <commctrl.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// The names and control numbers of Plumora.exe's resources, shared with
// Plumora.rc and the program (the driver has no include path of the project).
#include "../../resources/ResourceIds.h"

namespace {

// --- Output -----------------------------------------------------------------------

std::string Utf8(const std::wstring& Text)
{
    if (Text.empty()) return std::string();
    int Size = WideCharToMultiByte(CP_UTF8, 0, Text.data(), (int)Text.size(), nullptr, 0, nullptr, nullptr);
    std::string Out((size_t)Size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, Text.data(), (int)Text.size(), &Out[0], Size, nullptr, nullptr);
    return Out;
}

// Line feeds shown as \n, so that a text stays on one line of the report.
std::wstring OneLine(const std::wstring& Text)
{
    std::wstring Out;
    for (wchar_t C : Text) Out += C == L'\n' ? std::wstring(L"\\n") : std::wstring(1, C);
    return Out;
}

void Print(const std::string& Line)
{
    std::string Out = Line + "\n";
    DWORD Written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), Out.data(), (DWORD)Out.size(), &Written, nullptr);
}

// The failures of the case that runs.
std::vector<std::string> Failures;

void Check(bool Holds, const std::wstring& What)
{
    if (!Holds) Failures.push_back(Utf8(What));
}

struct Settings
{
    std::wstring Plumora;
    std::wstring Faults;
    std::wstring Trees;
    std::wstring Shots;  // empty: no screenshots
};
Settings Config;

std::wstring Tree(const std::wstring& Relative) { return Config.Trees + L"\\" + Relative; }

// --- Files --------------------------------------------------------------------------

bool Exists(const std::wstring& Path) { return GetFileAttributesW(Path.c_str()) != INVALID_FILE_ATTRIBUTES; }

ULONGLONG SizeOf(const WIN32_FIND_DATAW& Found) { return (ULONGLONG)Found.nFileSizeHigh << 32 | Found.nFileSizeLow; }

ULONGLONG WriteTimeOf(const WIN32_FIND_DATAW& Found)
{
    return (ULONGLONG)Found.ftLastWriteTime.dwHighDateTime << 32 | Found.ftLastWriteTime.dwLowDateTime;
}

// Every file below Folder, as paths relative to it, each with what Value
// tells of it (its size, unless told otherwise).
void ListFiles(const std::wstring& Folder, const std::wstring& Prefix, std::vector<std::pair<std::wstring, ULONGLONG>>* Files,
               ULONGLONG (*Value)(const WIN32_FIND_DATAW&) = SizeOf)
{
    WIN32_FIND_DATAW Found;
    HANDLE Search = FindFirstFileW((Folder + L"\\*.*").c_str(), &Found);
    if (Search == INVALID_HANDLE_VALUE) return;
    do
    {
        std::wstring Name = Found.cFileName;
        if (Name == L"." || Name == L"..") continue;
        if (Found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            ListFiles(Folder + L"\\" + Name, Prefix + Name + L"\\", Files, Value);
        else
            Files->push_back({Prefix + Name, Value(Found)});
    } while (FindNextFileW(Search, &Found));
    FindClose(Search);
}

std::vector<std::pair<std::wstring, ULONGLONG>> FilesBelow(const std::wstring& Folder)
{
    std::vector<std::pair<std::wstring, ULONGLONG>> Files;
    ListFiles(Folder, L"", &Files);
    return Files;
}

void ExpectNoTemporaryFiles(const std::wstring& Folder)
{
    for (const auto& Entry : FilesBelow(Folder))
        Check(Entry.first.find(L".~plumora-") == std::wstring::npos, L"temporary file left: " + Entry.first);
}

void AppendSummary(const std::wstring& Case, const std::wstring& Summary)
{
    HANDLE File = CreateFileW(Tree(L"summaries.txt").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (File == INVALID_HANDLE_VALUE) return;
    std::string Line = Utf8(Case + L"\t" + OneLine(Summary)) + "\n";
    DWORD Written = 0;
    WriteFile(File, Line.data(), (DWORD)Line.size(), &Written, nullptr);
    CloseHandle(File);
}

// Asks the script for a screenshot of the whole screen and waits until it is there.
void Screenshot(const std::wstring& Name)
{
    if (Config.Shots.empty()) return;
    std::wstring Request = Config.Shots + L"\\" + Name + L".request", Picture = Config.Shots + L"\\" + Name + L".png";
    DeleteFileW(Picture.c_str());
    HANDLE File = CreateFileW(Request.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (File != INVALID_HANDLE_VALUE) CloseHandle(File);
    for (int Waited = 0; Waited < 15000 && (Exists(Request) || !Exists(Picture)); Waited += 50) Sleep(50);
    Check(Exists(Picture), L"screenshot " + Name + L" was not taken");
}

// --- Processes and windows ------------------------------------------------------------

struct Program
{
    PROCESS_INFORMATION Process;
    bool Started;
};

// Starts Exe with the command line Arguments (after the program's own quoted
// name), in the given environment block or this one.
Program Start(const std::wstring& Exe, const std::wstring& Arguments, const wchar_t* Environment = nullptr)
{
    Program Run = {};
    std::wstring Line = L"\"" + Exe + L"\"";
    if (!Arguments.empty()) Line += L" " + Arguments;
    std::vector<wchar_t> Buffer(Line.begin(), Line.end());
    Buffer.push_back(0);
    STARTUPINFOW Startup = {};
    Startup.cb = sizeof Startup;
    Run.Started = CreateProcessW(Exe.c_str(), Buffer.data(), nullptr, nullptr, FALSE,
                                 Environment ? CREATE_UNICODE_ENVIRONMENT : 0, (LPVOID)Environment, nullptr, &Startup,
                                 &Run.Process) != 0;
    Check(Run.Started, L"the program could not be started: " + Line);
    return Run;
}

// Waits up to Milliseconds for the program to end; answers 1 with its exit code.
bool WaitForEnd(Program* Run, DWORD Milliseconds, DWORD* ExitCode)
{
    if (!Run->Started) return false;
    if (WaitForSingleObject(Run->Process.hProcess, Milliseconds) != WAIT_OBJECT_0) return false;
    GetExitCodeProcess(Run->Process.hProcess, ExitCode);
    return true;
}

void Finish(Program* Run)
{
    if (!Run->Started) return;
    if (WaitForSingleObject(Run->Process.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(Run->Process.hProcess, 1);
    CloseHandle(Run->Process.hProcess);
    CloseHandle(Run->Process.hThread);
    Run->Started = false;
}

// Checks that the program ends by itself within Milliseconds, with exit code 0.
void ExpectEndsWithZero(Program* Run, DWORD Milliseconds, const std::wstring& When)
{
    DWORD Code = 999;
    bool Ended = WaitForEnd(Run, Milliseconds, &Code);
    Check(Ended, L"the program did not end " + When);
    if (Ended) Check(Code == 0, L"exit code " + std::to_wstring(Code) + L" " + When);
}

std::wstring ClassOf(HWND Window)
{
    wchar_t Name[64] = {0};
    GetClassNameW(Window, Name, 64);
    return Name;
}

std::wstring TextOf(HWND Window)
{
    wchar_t Text[1024] = {0};
    GetWindowTextW(Window, Text, 1024);  // WM_GETTEXT, marshalled across processes
    return Text;
}

// The visible top-level dialogs (class "#32770") of a process.
std::vector<HWND> DialogsOf(DWORD ProcessId)
{
    struct Search
    {
        DWORD ProcessId;
        std::vector<HWND> Found;
    } State = {ProcessId, {}};
    EnumWindows(
        [](HWND Window, LPARAM Parameter) -> BOOL {
            Search* S = reinterpret_cast<Search*>(Parameter);
            DWORD Owner = 0;
            GetWindowThreadProcessId(Window, &Owner);
            if (Owner == S->ProcessId && IsWindowVisible(Window) && ClassOf(Window) == L"#32770") S->Found.push_back(Window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&State));
    return State.Found;
}

std::vector<HWND> ChildrenOf(HWND Window)
{
    std::vector<HWND> Children;
    EnumChildWindows(
        Window,
        [](HWND Child, LPARAM Parameter) -> BOOL {
            reinterpret_cast<std::vector<HWND>*>(Parameter)->push_back(Child);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&Children));
    return Children;
}

// The text of a message box: its static text control (0xFFFF on Windows), or
// the longest text of its static controls.
std::wstring MessageTextOf(HWND Box)
{
    wchar_t Text[1024] = {0};
    if (GetDlgItemTextW(Box, 0xFFFF, Text, 1024) > 0) return Text;
    std::wstring Longest;
    for (HWND Child : ChildrenOf(Box))
    {
        if (ClassOf(Child) != L"Static") continue;
        std::wstring Candidate = TextOf(Child);
        if (Candidate.size() > Longest.size()) Longest = Candidate;
    }
    return Longest;
}

bool IsMessageBox(HWND Dialog) { return TextOf(Dialog) == L"Plumora" && GetDlgItem(Dialog, IDC_PROGRESS_TEXT) == nullptr; }

// Waits up to Milliseconds for a dialog of the program that Accept takes.
HWND WaitForDialog(const Program& Run, const std::function<bool(HWND)>& Accept, DWORD Milliseconds)
{
    for (DWORD Waited = 0; Run.Started; Waited += 50)
    {
        for (HWND Dialog : DialogsOf(Run.Process.dwProcessId))
            if (Accept(Dialog)) return Dialog;
        if (Waited >= Milliseconds || WaitForSingleObject(Run.Process.hProcess, 0) == WAIT_OBJECT_0) break;
        Sleep(50);
    }
    return nullptr;
}

HWND WaitForMessage(const Program& Run, DWORD Milliseconds = 20000)
{
    return WaitForDialog(Run, IsMessageBox, Milliseconds);
}

HWND WaitForBrowser(const Program& Run, DWORD Milliseconds = 20000)
{
    return WaitForDialog(
        Run,
        [](HWND D) {
            for (HWND Child : ChildrenOf(D))
                if (ClassOf(Child) == L"SysTreeView32") return true;
            return false;
        },
        Milliseconds);
}

// Presses the button Id of a dialog as a click does: WM_COMMAND with
// BN_CLICKED from that button.
void Press(HWND Dialog, int Id)
{
    PostMessageW(Dialog, WM_COMMAND, MAKEWPARAM(Id, BN_CLICKED), (LPARAM)GetDlgItem(Dialog, Id));
}

// Waits until a dialog that was answered has gone, so that the next search
// does not find it again.
void WaitUntilGone(HWND Dialog)
{
    for (int Waited = 0; Waited < 10000 && IsWindow(Dialog) && IsWindowVisible(Dialog); Waited += 20) Sleep(20);
    Check(!IsWindow(Dialog) || !IsWindowVisible(Dialog), L"an answered dialog stays");
}

// Expects a message box with exactly Text and the given buttons, presses
// Answer. Answers the box's text.
std::wstring AnswerMessage(const Program& Run, const std::wstring& Text, std::vector<int> Buttons, int Answer,
                           const wchar_t* Shot = nullptr)
{
    HWND Box = WaitForMessage(Run);
    Check(Box != nullptr, L"no message box \"" + OneLine(Text) + L"\"");
    if (!Box) return std::wstring();
    std::wstring Shown = MessageTextOf(Box);
    if (!Text.empty()) Check(Shown == Text, L"message \"" + OneLine(Shown) + L"\", expected \"" + OneLine(Text) + L"\"");
    for (int Id : {IDOK, IDCANCEL, IDYES, IDNO})
    {
        bool Wanted = false;
        for (int B : Buttons) Wanted = Wanted || B == Id;
        // A box with OK alone answers Esc with IDOK through a hidden IDCANCEL on some systems: look at visibility.
        HWND Button = GetDlgItem(Box, Id);
        bool Shows = Button && IsWindowVisible(Button);
        Check(Shows == Wanted, L"button " + std::to_wstring(Id) + (Wanted ? L" missing" : L" unexpected") + L" in \"" +
                                   OneLine(Shown) + L"\"");
    }
    if (Shot) Screenshot(Shot);
    Press(Box, Answer);
    WaitUntilGone(Box);
    return Shown;
}

// Reads the summary box, checks its form, presses OK; answers its text.
std::wstring TakeSummary(const Program& Run, bool Cancelled, const wchar_t* Shot = nullptr, DWORD Milliseconds = 60000)
{
    HWND Box = WaitForDialog(Run, [](HWND D) { return IsMessageBox(D) && MessageTextOf(D).find(L"総ファイル") != std::wstring::npos; },
                             Milliseconds);
    Check(Box != nullptr, L"no summary");
    if (!Box) return std::wstring();
    std::wstring Text = MessageTextOf(Box);
    const std::wstring Prefix = L"中止しました\n\n";
    Check((Text.compare(0, Prefix.size(), Prefix) == 0) == Cancelled,
          std::wstring(Cancelled ? L"not the cancelled summary: " : L"a cancelled summary: ") + OneLine(Text));
    Check(GetWindow(Box, GW_OWNER) == nullptr, L"the summary has an owner");
    if (Shot) Screenshot(Shot);
    Press(Box, IDOK);
    WaitUntilGone(Box);
    return Text;
}

// The three numbers of a summary text: 処理ファイル, MP3ファイル, 総ファイル.
std::vector<long> SummaryNumbers(const std::wstring& Text)
{
    std::vector<long> Numbers;
    for (const wchar_t* Label : {L"処理ファイル ", L"MP3ファイル ", L"総ファイル "})
    {
        size_t At = Text.find(Label);
        Numbers.push_back(At == std::wstring::npos ? -1 : wcstol(Text.c_str() + At + wcslen(Label), nullptr, 10));
    }
    return Numbers;
}

const std::wstring Question = L"変換結果を元のファイルに上書き保存しますか？　\n\n「いいえ」で他のフォルダに保存します　";

// Answers the question with Yes, to slim in place, and waits for the
// progress dialog; a failure when none comes.
HWND ProgressAfterYes(const Program& Run)
{
    AnswerMessage(Run, Question, {IDYES, IDNO, IDCANCEL}, IDYES);
    HWND Dialog = WaitForDialog(Run, [](HWND D) { return GetDlgItem(D, IDC_PROGRESS_TEXT) != nullptr; }, 20000);
    Check(Dialog != nullptr, L"no progress dialog");
    return Dialog;
}

// --- The browse dialog ------------------------------------------------------------------

// Reads the text of a tree item of another process through memory lent there.
std::wstring TreeItemText(HANDLE Process, HWND TreeView, HTREEITEM Item)
{
    const SIZE_T TextUnits = 260;
    BYTE* Remote = static_cast<BYTE*>(VirtualAllocEx(Process, nullptr, sizeof(TVITEMW) + TextUnits * sizeof(wchar_t),
                                                     MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!Remote) return std::wstring();
    TVITEMW Query = {};
    Query.mask = TVIF_TEXT | TVIF_HANDLE;
    Query.hItem = Item;
    Query.pszText = reinterpret_cast<wchar_t*>(Remote + sizeof(TVITEMW));
    Query.cchTextMax = (int)TextUnits;
    WriteProcessMemory(Process, Remote, &Query, sizeof Query, nullptr);
    SendMessageW(TreeView, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(Remote));
    wchar_t Text[260] = {0};
    ReadProcessMemory(Process, Remote + sizeof(TVITEMW), Text, sizeof Text - sizeof(wchar_t), nullptr);
    VirtualFreeEx(Process, Remote, 0, MEM_RELEASE);
    return Text;
}

HWND TreeViewOf(HWND Browser)
{
    for (HWND Child : ChildrenOf(Browser))
        if (ClassOf(Child) == L"SysTreeView32") return Child;
    return nullptr;
}

// Expands Item and answers its child whose text Accept takes, waiting for the
// dialog to fill the children in.
HTREEITEM ChildItem(HANDLE Process, HWND TreeView, HTREEITEM Item, const std::function<bool(const std::wstring&)>& Accept)
{
    SendMessageW(TreeView, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(Item));
    for (int Try = 0; Try < 40; Try++)
    {
        for (HTREEITEM Child = reinterpret_cast<HTREEITEM>(SendMessageW(TreeView, TVM_GETNEXTITEM, TVGN_CHILD, reinterpret_cast<LPARAM>(Item)));
             Child; Child = reinterpret_cast<HTREEITEM>(SendMessageW(TreeView, TVM_GETNEXTITEM, TVGN_NEXT, reinterpret_cast<LPARAM>(Child))))
        {
            if (Accept(TreeItemText(Process, TreeView, Child))) return Child;
        }
        Sleep(50);
    }
    return nullptr;
}

// Chooses the folder Path ("C:\a\b", or "C:" for the drive) in the browse
// dialog of the program and presses OK. Answers false when it cannot be found.
bool ChooseInBrowser(const Program& Run, const std::wstring& Path, const std::wstring& Title, const wchar_t* Shot = nullptr)
{
    HWND Browser = WaitForBrowser(Run);
    Check(Browser != nullptr, L"no browse dialog for " + Path);
    if (!Browser) return false;
    bool TitleShown = false;
    for (HWND Child : ChildrenOf(Browser)) TitleShown = TitleShown || TextOf(Child) == Title;
    Check(TitleShown, L"the browse dialog does not show \"" + Title + L"\"");
    HWND TreeView = TreeViewOf(Browser);
    HTREEITEM Item = reinterpret_cast<HTREEITEM>(SendMessageW(TreeView, TVM_GETNEXTITEM, TVGN_ROOT, 0));
    std::wstring Drive = Path.substr(0, 2);
    Item = ChildItem(Run.Process.hProcess, TreeView, Item, [&](const std::wstring& Text) {
        return Text == Drive || Text.find(L"(" + Drive + L")") != std::wstring::npos;
    });
    for (size_t At = 3; Item && At < Path.size();)
    {
        size_t End = Path.find(L'\\', At);
        if (End == std::wstring::npos) End = Path.size();
        std::wstring Name = Path.substr(At, End - At);
        Item = ChildItem(Run.Process.hProcess, TreeView, Item, [&](const std::wstring& Text) { return lstrcmpiW(Text.c_str(), Name.c_str()) == 0; });
        At = End + 1;
    }
    Check(Item != nullptr, L"not found in the browse dialog: " + Path);
    if (!Item) return false;
    SendMessageW(TreeView, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(Item));
    SendMessageW(TreeView, TVM_ENSUREVISIBLE, 0, reinterpret_cast<LPARAM>(Item));
    Sleep(200);
    if (Shot) Screenshot(Shot);
    Press(Browser, IDOK);
    WaitUntilGone(Browser);
    return true;
}

// --- The cases ----------------------------------------------------------------------------

// A folder target rewritten in place: the question answered Yes, the progress
// dialog seen centred, the summary read.
void FolderInPlace()
{
    std::wstring Target = Tree(L"inplace\\アルバム A");
    Program Run = Start(Config.Plumora, L"\"" + Target + L"\"");
    AnswerMessage(Run, Question, {IDYES, IDNO, IDCANCEL}, IDYES, L"question");
    std::wstring Summary = TakeSummary(Run, false, L"summary");
    AppendSummary(L"inplace", Summary);
    ExpectEndsWithZero(&Run, 10000, L"after the summary");
    ExpectNoTemporaryFiles(Target);
    Finish(&Run);
}

// A file whose tag text lies outside code page 932, rewritten in place; its
// result is compared with the terminal program's by the script.
void TextOutsideCodePage()
{
    Program Run = Start(Config.Plumora, Tree(L"charset"));
    AnswerMessage(Run, Question, {IDYES, IDNO, IDCANCEL}, IDYES);
    AppendSummary(L"charset", TakeSummary(Run, false));
    ExpectEndsWithZero(&Run, 10000, L"after the summary");
    Finish(&Run);
}

// The first folder inside Folder, or the empty string.
std::wstring FirstSubfolder(const std::wstring& Folder)
{
    WIN32_FIND_DATAW Found;
    HANDLE Search = FindFirstFileW((Folder + L"\\*.*").c_str(), &Found);
    if (Search == INVALID_HANDLE_VALUE) return std::wstring();
    std::wstring Name;
    do
    {
        std::wstring Candidate = Found.cFileName;
        if ((Found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && Candidate != L"." && Candidate != L"..") Name = Candidate;
    } while (Name.empty() && FindNextFileW(Search, &Found));
    FindClose(Search);
    return Name;
}

// A target beyond 259 characters, named on the command line, is processed whole.
void LongCommandLine()
{
    std::wstring Target = Tree(L"longline");
    for (std::wstring Name; !(Name = FirstSubfolder(Target)).empty();) Target += L"\\" + Name;
    Check(Target.size() > 259, L"the long target has only " + std::to_wstring(Target.size()) + L" characters");
    Program Run = Start(Config.Plumora, L"\"" + Target + L"\"");
    AnswerMessage(Run, Question, {IDYES, IDNO, IDCANCEL}, IDYES);
    AppendSummary(L"longline", TakeSummary(Run, false));
    ExpectEndsWithZero(&Run, 10000, L"after the summary");
    Finish(&Run);
}

// A folder target written to another folder, chosen in the browse dialog
// after the refusals of the parent, the target itself and a folder inside it.
void OutputFolderRefusals()
{
    std::wstring Root = Tree(L"refusals");
    std::wstring Target = Root + L"\\Album";
    Program Run = Start(Config.Plumora, Target);
    AnswerMessage(Run, Question, {IDYES, IDNO, IDCANCEL}, IDNO);
    const std::wstring Title = L"処理ファイルを保存するフォルダを選択してください";
    struct { const wchar_t* Pick; const wchar_t* Message; } Refusals[] = {
        {L"", L"同じフォルダには保存できません"},
        {L"\\Album", L"対象フォルダの内部には保存できません"},
        {L"\\Album\\CD1", L"対象フォルダの内部には保存できません"},
    };
    for (const auto& Refusal : Refusals)
    {
        if (!ChooseInBrowser(Run, Root + Refusal.Pick, Title, Refusal.Pick[0] == 0 ? L"browse-output" : nullptr)) break;
        AnswerMessage(Run, Refusal.Message, {IDOK}, IDOK, Refusal.Pick[0] == 0 ? L"refusal" : nullptr);
    }
    if (ChooseInBrowser(Run, Root + L"\\Album2", Title))
    {
        std::wstring Summary = TakeSummary(Run, false);
        AppendSummary(L"output", Summary);
        Check(Exists(Root + L"\\Album2\\Album\\CD1"), L"the tree was not mirrored under Album2\\Album");
    }
    ExpectEndsWithZero(&Run, 10000, L"after the summary");
    Finish(&Run);
}

// No command line: the target picker; a drive root is refused, then the
// question is cancelled and nothing is processed.
void PickerRootThenCancel()
{
    Program Run = Start(Config.Plumora, L"");
    const std::wstring Title = L"処理するファイル・フォルダを選択してください";
    if (ChooseInBrowser(Run, L"C:", Title))
    {
        AnswerMessage(Run, L"ルートディレクトリは選択できません　", {IDOK}, IDOK);
        if (ChooseInBrowser(Run, Tree(L"picked"), Title)) AnswerMessage(Run, Question, {IDYES, IDNO, IDCANCEL}, IDCANCEL);
    }
    ExpectEndsWithZero(&Run, 10000, L"after the question was cancelled");
    Check(FilesBelow(Tree(L"picked")).size() == 1, L"the picked folder changed");
    Finish(&Run);
}

// The program's own messages that end it at once.
void MessagesThatEnd()
{
    struct { const char* Name; std::wstring Line; std::wstring Text; } Cases[] = {
        {"CommandLineRoot", L"C:\\", L"ルートディレクトリを処理対象にすることはできません　"},
        {"QuotedRoot", L"\"C:\\\"", L"ルートディレクトリを処理対象にすることはできません　"},
        {"BareDrive", L"C:", L"ルートディレクトリを処理対象にすることはできません　"},
        {"OnlyQuotes", L"\"\"", L"ルートディレクトリを処理対象にすることはできません　"},
        {"Missing", Tree(L"gone"), L"フォルダ " + Tree(L"gone") + L" が見つかりません　"},
        {"QuotedPathAndMore", L"\"" + Tree(L"inplace") + L"\" \"D:\\x\"",
         L"フォルダ " + Tree(L"inplace") + L"\" \"D:\\x が見つかりません　"},
    };
    for (const auto& Case : Cases)
    {
        size_t Before = Failures.size();
        Program Run = Start(Config.Plumora, Case.Line);
        AnswerMessage(Run, Case.Text, {IDOK}, IDOK, std::string(Case.Name) == "Missing" ? L"missing" : nullptr);
        ExpectEndsWithZero(&Run, 10000, L"after the message");
        Finish(&Run);
        for (size_t I = Before; I < Failures.size(); I++) Failures[I] = std::string(Case.Name) + ": " + Failures[I];
    }
}

// Cancelling the running job in each of its forms, and a second start while
// it runs. The folder holds enough ID3v2 files (rewritten on every run) for
// the job to last.
void CancelledForms()
{
    std::wstring Target = Tree(L"many");
    struct { const char* Name; std::function<void(HWND)> Cancel; } Forms[] = {
        {"Button", [](HWND Dialog) { Press(Dialog, IDCANCEL); }},
        {"Esc", [](HWND Dialog) {
             HWND Button = GetDlgItem(Dialog, IDCANCEL);
             PostMessageW(Button, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
             PostMessageW(Button, WM_KEYUP, VK_ESCAPE, 0xC0010001);
         }},
        {"Enter", [](HWND Dialog) {
             HWND Button = GetDlgItem(Dialog, IDCANCEL);
             PostMessageW(Button, WM_KEYDOWN, VK_RETURN, 0x001C0001);
             PostMessageW(Button, WM_KEYUP, VK_RETURN, 0xC01C0001);
         }},
        {"CloseButton", [](HWND Dialog) { PostMessageW(Dialog, WM_SYSCOMMAND, SC_CLOSE, 0); }},
    };
    bool First = true;
    for (const auto& Form : Forms)
    {
        size_t Before = Failures.size();
        Program Run = Start(Config.Plumora, Target);
        HWND Dialog = ProgressAfterYes(Run);
        if (Dialog)
        {
            Sleep(300);
            Check(TextOf(Dialog) == L"Plumora 処理中...", L"progress caption \"" + TextOf(Dialog) + L"\"");
            Check(TextOf(GetDlgItem(Dialog, IDCANCEL)) == L"中止", L"the button is not 中止");
            std::wstring Line = TextOf(GetDlgItem(Dialog, IDC_PROGRESS_TEXT));
            Check(!Line.empty() && Line.size() <= 54, L"progress text \"" + Line + L"\"");
            RECT Desktop, Own;
            GetWindowRect(GetDesktopWindow(), &Desktop);
            GetWindowRect(Dialog, &Own);
            int X = (Desktop.right - (Own.right - Own.left)) / 2, Y = (Desktop.bottom - (Own.bottom - Own.top)) / 2;
            Check(Own.left == X && Own.top == Y, L"the dialog is not centred: at " + std::to_wstring(Own.left) + L"," +
                                                     std::to_wstring(Own.top) + L", centre " + std::to_wstring(X) + L"," +
                                                     std::to_wstring(Y));
            if (First)
            {
                Screenshot(L"progress");
                // A second start while the job runs ends at once, without any window.
                Program Second = Start(Config.Plumora, Target);
                bool Shown = false;
                DWORD Code = 999;
                bool Ended = false;
                for (int Waited = 0; Waited < 10000 && !Ended; Waited += 20)
                {
                    Shown = Shown || !DialogsOf(Second.Process.dwProcessId).empty();
                    Ended = WaitForEnd(&Second, 20, &Code);
                }
                Check(Ended && Code == 0, L"the second start did not end at once with 0");
                Check(!Shown, L"the second start showed a window");
                Finish(&Second);
                Check(IsWindow(Dialog) != 0, L"the first job's dialog went away");
            }
            Form.Cancel(Dialog);
            std::wstring Summary = TakeSummary(Run, true, First ? L"cancelled" : nullptr);
            std::vector<long> Numbers = SummaryNumbers(Summary);
            Check(Numbers[2] > 0 && Numbers[2] < (long)FilesBelow(Target).size(),
                  L"a cancelled job met " + std::to_wstring(Numbers[2]) + L" files");
        }
        ExpectEndsWithZero(&Run, 20000, L"after the cancelled summary");
        Finish(&Run);
        ExpectNoTemporaryFiles(Target);
        for (size_t I = Before; I < Failures.size(); I++) Failures[I] = std::string(Form.Name) + ": " + Failures[I];
        First = false;
    }
}

// A cancel while the worker writes a large file: the summary is dismissed at
// once, and the program ends only when that file is finished: no
// temporary file is left, and every file is its old self or its whole result.
void CancelInsideLargeFile()
{
    std::wstring Target = Tree(L"large");
    std::vector<std::pair<std::wstring, ULONGLONG>> Before = FilesBelow(Target);
    Program Run = Start(Config.Plumora, Target);
    HWND Dialog = ProgressAfterYes(Run);
    if (Dialog)
    {
        // The cancel comes once the worker writes its first result, beside the file.
        bool Writing = false;
        for (int Waited = 0; Waited < 30000 && !Writing; Waited += 2)
        {
            WIN32_FIND_DATAW Found;
            HANDLE Search = FindFirstFileW((Target + L"\\.~plumora-*.partial").c_str(), &Found);
            Writing = Search != INVALID_HANDLE_VALUE;
            if (Writing) FindClose(Search);
            else Sleep(2);
        }
        Check(Writing, L"the worker was not seen writing");
        Press(Dialog, IDCANCEL);
        std::vector<long> Numbers = SummaryNumbers(TakeSummary(Run, true));
        ExpectEndsWithZero(&Run, 60000, L"after the cancelled summary");
        ExpectNoTemporaryFiles(Target);
        std::vector<std::pair<std::wstring, ULONGLONG>> After = FilesBelow(Target);
        Check(After.size() == Before.size(), L"files came or went");
        long Changed = 0;
        ULONGLONG ResultSize = 0;
        for (size_t I = 0; I < After.size() && I < Before.size(); I++)
        {
            if (After[I].second == Before[I].second) continue;
            Changed++;
            // The three files differ only in their tag text, which has the same length.
            Check(ResultSize == 0 || After[I].second == ResultSize, L"a file is cut: " + After[I].first);
            ResultSize = After[I].second;
        }
        // The counts are read once the file the worker was in is finished.
        Check(Changed == Numbers[0],
              std::to_wstring(Changed) + L" files changed, the summary counts " + std::to_wstring(Numbers[0]));
        Check(Numbers[2] < 3, L"the cancel came too late to find the worker inside a file");
    }
    Finish(&Run);
}

// The files below Folder whose last write time is not the one in Before.
long FilesWrittenSince(const std::wstring& Folder, const std::vector<std::pair<std::wstring, ULONGLONG>>& Before)
{
    std::vector<std::pair<std::wstring, ULONGLONG>> After;
    ListFiles(Folder, L"", &After, WriteTimeOf);
    long Written = 0;
    for (const auto& File : After)
        for (const auto& Old : Before)
            if (Old.first == File.first)
            {
                Written += Old.second != File.second;
                break;
            }
    return Written;
}

// Cancels of the same job at many moments: each summary counts as rewritten
// exactly the files the run wrote, as the disk has them once the program has
// ended, also when the cancel lands while results are being put in place.
void CancelCountsMatchTheDisk()
{
    std::wstring Target = Tree(L"many");
    for (int Round = 0; Round < 12; Round++)
    {
        size_t Before = Failures.size();
        std::vector<std::pair<std::wstring, ULONGLONG>> Times;
        ListFiles(Target, L"", &Times, WriteTimeOf);
        Sleep(20);  // a write time of this run differs from every one before it
        Program Run = Start(Config.Plumora, Target);
        HWND Dialog = ProgressAfterYes(Run);
        if (Dialog)
        {
            Sleep(50 + 61 * Round);
            Press(Dialog, IDCANCEL);
            std::vector<long> Numbers = SummaryNumbers(TakeSummary(Run, true));
            ExpectEndsWithZero(&Run, 20000, L"after the cancelled summary");
            long Written = FilesWrittenSince(Target, Times);
            Check(Numbers[0] == Written, std::to_wstring(Written) + L" files written, the summary counts " +
                                             std::to_wstring(Numbers[0]));
            Check(Numbers[0] <= Numbers[1] && Numbers[1] <= Numbers[2], L"counts out of order");
        }
        Finish(&Run);
        ExpectNoTemporaryFiles(Target);
        for (size_t I = Before; I < Failures.size(); I++) Failures[I] = "round " + std::to_string(Round) + ": " + Failures[I];
    }
}

// The progress line of a long path of Japanese names: one line of the
// dialog's font, however wide the text is as that font draws it.
void JapaneseProgressLine()
{
    std::wstring Target = Tree(L"japanese");
    Program Run = Start(Config.Plumora, Target);
    HWND Dialog = ProgressAfterYes(Run);
    if (Dialog)
    {
        Sleep(300);
        HWND Text = GetDlgItem(Dialog, IDC_PROGRESS_TEXT);
        std::wstring Line = TextOf(Text);
        Check(!Line.empty() && Line.size() <= 54, L"progress text \"" + Line + L"\"");
        Check(Line.find(L" ... ") == 9, L"the path is not shortened as the walk shortens it: \"" + Line + L"\"");
        // The text is wider than the control as the control's font draws it:
        // without a style that keeps it on one line it would wrap.
        RECT Client;
        GetClientRect(Text, &Client);
        HDC Context = GetDC(Text);
        HGDIOBJ Old = SelectObject(Context, (HGDIOBJ)SendMessageW(Text, WM_GETFONT, 0, 0));
        SIZE Extent = {0, 0};
        GetTextExtentPoint32W(Context, Line.c_str(), (int)Line.size(), &Extent);
        SelectObject(Context, Old);
        ReleaseDC(Text, Context);
        Check(Extent.cx > Client.right, L"the text fits the line without help: " + std::to_wstring(Extent.cx) + L" of " +
                                            std::to_wstring(Client.right) + L" pixels");
        LONG_PTR Style = GetWindowLongPtrW(Text, GWL_STYLE);
        Check((Style & SS_ELLIPSISMASK) == SS_PATHELLIPSIS, L"the text line may wrap: style " + std::to_wstring(Style));
        Check((Style & SS_TYPEMASK) == SS_LEFT, L"the text line is no longer left-aligned text");
        Screenshot(L"progress-japanese");
        Press(Dialog, IDCANCEL);
        TakeSummary(Run, true);
    }
    ExpectEndsWithZero(&Run, 20000, L"after the cancelled summary");
    Finish(&Run);
}

// The environment of this process with PLUMORA_SHELL_FAULT=Step added, as
// a block for CreateProcessW.
std::wstring WithShellFault(const wchar_t* Step)
{
    std::wstring Block;
    wchar_t* Own = GetEnvironmentStringsW();
    for (wchar_t* At = Own; *At; At += wcslen(At) + 1)
        if (wcsncmp(At, L"PLUMORA_SHELL_FAULT=", 20) != 0) Block += std::wstring(At) + L'\0';
    FreeEnvironmentStringsW(Own);
    Block += std::wstring(L"PLUMORA_SHELL_FAULT=") + Step + L'\0';
    Block += L'\0';
    return Block;
}

// A buffer that cannot be had for a file that fits (the test build refuses
// it): its message, owned by the hidden main window, then the cancelled
// summary.
void MemoryFailure()
{
    std::wstring Target = Tree(L"memory");
    std::wstring Block = WithShellFault(L"buffer");
    Program Run = Start(Config.Faults, Target, Block.c_str());
    AnswerMessage(Run, Question, {IDYES, IDNO, IDCANCEL}, IDYES);
    HWND Box = WaitForDialog(Run, [](HWND D) { return IsMessageBox(D) && MessageTextOf(D).find(L"メモリ不足です") != std::wstring::npos; },
                             30000);
    Check(Box != nullptr, L"no memory message");
    if (Box)
    {
        Check(MessageTextOf(Box) == Target + L"\\small.mp3　\n\nメモリ不足です　", L"memory message \"" + OneLine(MessageTextOf(Box)) + L"\"");
        HWND Owner = GetWindow(Box, GW_OWNER);
        wchar_t OwnerClass[64] = {0};
        if (Owner) GetClassNameW(Owner, OwnerClass, 64);
        Check(Owner && std::wstring(OwnerClass) == L"Plumora", L"the memory message is not owned by the hidden main window");
        Press(Box, IDOK);
        WaitUntilGone(Box);
        TakeSummary(Run, true);
    }
    ExpectEndsWithZero(&Run, 20000, L"after the summary");
    Finish(&Run);
}

// Length bytes of the file at Path from At on; empty when they cannot be read.
static std::string BytesOfFileAt(const std::wstring& Path, ULONGLONG At, DWORD Length)
{
    std::string Bytes(Length, '\0');
    HANDLE File = CreateFileW(Path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (File == INVALID_HANDLE_VALUE) return std::string();
    LARGE_INTEGER Position;
    Position.QuadPart = (LONGLONG)At;
    DWORD Read = 0;
    if (!SetFilePointerEx(File, Position, nullptr, FILE_BEGIN) || !ReadFile(File, &Bytes[0], Length, &Read, nullptr) ||
        Read != Length)
        Bytes.clear();
    CloseHandle(File);
    return Bytes;
}

static ULONGLONG SizeOfFile(const std::wstring& Path)
{
    WIN32_FILE_ATTRIBUTE_DATA Data;
    if (!GetFileAttributesExW(Path.c_str(), GetFileExInfoStandard, &Data)) return 0;
    return (ULONGLONG)Data.nFileSizeHigh << 32 | Data.nFileSizeLow;
}

// A file past 4 GiB is read in parts and slimmed in place, with no message:
// its tag rebuilt, its audio copied to the end at its shift, one ID3v1
// block behind it.
void FilePastFourGigabytes()
{
    std::wstring Target = Tree(L"toolarge"), Huge = Target + L"\\huge.mp3";
    ULONGLONG Before = SizeOfFile(Huge);
    const DWORD TailAudio = 4096;
    std::string Audio = BytesOfFileAt(Huge, Before - 128 - TailAudio, TailAudio);
    Program Run = Start(Config.Plumora, Target);
    AnswerMessage(Run, Question, {IDYES, IDNO, IDCANCEL}, IDYES);
    std::wstring Summary = TakeSummary(Run, false);
    Check(SummaryNumbers(Summary) == std::vector<long>({1, 1, 1}), L"summary \"" + OneLine(Summary) + L"\"");
    ULONGLONG After = SizeOfFile(Huge);
    Check(After > (ULONGLONG)4 << 30 && After < Before, L"the large file's size " + std::to_wstring(After));
    Check(BytesOfFileAt(Huge, 0, 3) == "ID3", L"the large file's tag");
    Check(BytesOfFileAt(Huge, After - 128, 3) == "TAG", L"the large file's ID3v1 block");
    Check(!Audio.empty() && BytesOfFileAt(Huge, After - 128 - TailAudio, TailAudio) == Audio,
          L"the large file's last audio bytes");
    ExpectEndsWithZero(&Run, 60000, L"after the summary");
    Finish(&Run);
    DeleteFileW(Huge.c_str());  // no longer sparse
}

// The run phase's failures (a test build of the program): a message, then
// the end with 0, never a wait for ever.
void RunPhaseFailures()
{
    struct { const wchar_t* Step; const wchar_t* Text; } Cases[] = {
        {L"window", L"ウィンドウを作成できません　"},
        {L"dialog", L"進行状況ダイアログを作成できません　"},
        {L"thread", L"処理スレッドを開始できません　"},
    };
    for (const auto& Case : Cases)
    {
        size_t Before = Failures.size();
        std::wstring Block = WithShellFault(Case.Step);
        Program Run = Start(Config.Faults, Tree(L"faults"), Block.c_str());
        AnswerMessage(Run, Question, {IDYES, IDNO, IDCANCEL}, IDYES);
        AnswerMessage(Run, Case.Text, {IDOK}, IDOK);
        ExpectEndsWithZero(&Run, 10000, L"after the failure message");
        Finish(&Run);
        for (size_t I = Before; I < Failures.size(); I++) Failures[I] = Utf8(Case.Step) + ": " + Failures[I];
    }
}

// --- The resources, as the program file holds them ------------------------------------------

struct Reader
{
    const BYTE* At;
    const BYTE* End;
    bool Fits(size_t N) const { return (size_t)(End - At) >= N; }
    WORD Word() { WORD V = 0; if (Fits(2)) { memcpy(&V, At, 2); At += 2; } return V; }
    DWORD Dword() { DWORD V = 0; if (Fits(4)) { memcpy(&V, At, 4); At += 4; } return V; }
    std::wstring Text()
    {
        std::wstring T;
        for (WORD C; (C = Word()) != 0;) T += (wchar_t)C;
        return T;
    }
    // A name or ordinal: FFFF and a number, or a string; the ordinal is shown as "#n".
    std::wstring NameOrOrdinal()
    {
        if (Fits(2) && At[0] == 0xFF && At[1] == 0xFF)
        {
            Word();
            return L"#" + std::to_wstring(Word());
        }
        return Text();
    }
    void AlignTo4(const BYTE* Start) { while (((At - Start) & 3) != 0 && At < End) At++; }
};

void Resources()
{
    HMODULE Module = LoadLibraryExW(Config.Plumora.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    Check(Module != nullptr, L"the program file cannot be loaded as data");
    if (!Module) return;

    HRSRC Found = FindResourceExW(Module, RT_DIALOG, IDD_PROGRESS, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    Check(Found != nullptr, L"no dialog \"Dlg\" under language 1033");
    if (Found)
    {
        const BYTE* Start = static_cast<const BYTE*>(LockResource(LoadResource(Module, Found)));
        Reader R = {Start, Start + SizeofResource(Module, Found)};
        Check(R.Word() == 1 && R.Word() == 0xFFFF, L"not an extended dialog template");
        DWORD HelpId = R.Dword(), ExStyle = R.Dword(), Style = R.Dword();
        Check(HelpId == 0 && ExStyle == 0, L"help identifier or extended style not 0");
        Check(Style == (WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_SETFONT), L"dialog style " + std::to_wstring(Style));
        WORD Items = R.Word();
        short X = (short)R.Word(), Y = (short)R.Word(), Cx = (short)R.Word(), Cy = (short)R.Word();
        Check(Items == 2 && X == 0 && Y == 0 && Cx == 250 && Cy == 50, L"dialog items, position or size");
        Check(R.NameOrOrdinal().empty() && R.NameOrOrdinal().empty(), L"the dialog has a menu or a class");
        Check(R.Text() == L"Plumora 処理中...", L"dialog caption");
        WORD Points = R.Word(), Weight = R.Word();
        BYTE Italic = R.Fits(1) ? *R.At++ : 9, Charset = R.Fits(1) ? *R.At++ : 9;
        Check(Points == 10 && Weight == 0 && Italic == 0 && Charset == 1 && R.Text() == L"MS UI Gothic", L"dialog font");
        struct { DWORD Id; const wchar_t* Class; const wchar_t* Text; short X, Y, Cx, Cy; DWORD Style; } Expected[] = {
            {IDC_PROGRESS_TEXT, L"#130", L"", 15, 10, 230, 10, WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT},
            {IDCANCEL, L"#128", L"中止", 100, 30, 50, 12, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON},
        };
        for (const auto& Item : Expected)
        {
            R.AlignTo4(Start);
            DWORD ItemHelp = R.Dword(), ItemEx = R.Dword(), ItemStyle = R.Dword();
            short IX = (short)R.Word(), IY = (short)R.Word(), ICx = (short)R.Word(), ICy = (short)R.Word();
            DWORD Id = R.Dword();
            std::wstring Class = R.NameOrOrdinal(), Text = R.NameOrOrdinal();
            WORD Extra = R.Word();
            R.At += Extra;
            std::wstring Name = L"control " + std::to_wstring(Item.Id) + L": ";
            Check(ItemHelp == 0 && ItemEx == 0 && Extra == 0, Name + L"help, extended style or data");
            Check(Id == Item.Id && Class == Item.Class && Text == Item.Text,
                  Name + L"identifier " + std::to_wstring(Id) + L", class \"" + Class + L"\", text \"" + Text + L"\"");
            Check(IX == Item.X && IY == Item.Y && ICx == Item.Cx && ICy == Item.Cy, Name + L"position or size");
            Check(ItemStyle == Item.Style, Name + L"style " + std::to_wstring(ItemStyle));
        }
    }

    // The one icon group "ICON": one 32 x 32 image with 24-bit colour.
    int Groups = 0;
    EnumResourceNamesW(Module, RT_GROUP_ICON, [](HMODULE, LPCWSTR, LPWSTR, LONG_PTR Count) -> BOOL {
        ++*reinterpret_cast<int*>(Count);
        return TRUE;
    }, reinterpret_cast<LONG_PTR>(&Groups));
    Check(Groups == 1, L"icon groups: " + std::to_wstring(Groups));
    HRSRC Group = FindResourceW(Module, IDI_PLUMORA, RT_GROUP_ICON);
    Check(Group != nullptr, L"no icon group \"ICON\"");
    if (Group)
    {
        const BYTE* Start = static_cast<const BYTE*>(LockResource(LoadResource(Module, Group)));
        Reader R = {Start, Start + SizeofResource(Module, Group)};
        R.Word();
        Check(R.Word() == 1 && R.Word() == 1, L"the icon group does not hold one icon");
        BYTE Width = R.Fits(1) ? *R.At++ : 0, Height = R.Fits(1) ? *R.At++ : 0;
        R.At += 2;
        R.Word();
        WORD Bits = R.Word();
        Check(Width == 32 && Height == 32 && Bits == 24, L"the icon is not 32 x 32 with 24-bit colour");
    }

    // The manifest: visual styles, per-monitor DPI awareness, the system's code page.
    HRSRC Manifest = FindResourceW(Module, MAKEINTRESOURCEW(1), RT_MANIFEST);
    Check(Manifest != nullptr, L"no manifest");
    if (Manifest)
    {
        const char* Text = static_cast<const char*>(LockResource(LoadResource(Module, Manifest)));
        std::string Xml(Text, SizeofResource(Module, Manifest));
        Check(Xml.find("Microsoft.Windows.Common-Controls") != std::string::npos && Xml.find("\"6.0.0.0\"") != std::string::npos,
              L"the manifest does not ask for common controls 6");
        Check(Xml.find(">PerMonitorV2<") != std::string::npos, L"the manifest does not ask for PerMonitorV2");
        Check(Xml.find("<activeCodePage") == std::string::npos, L"the manifest sets a code page");
    }
    FreeLibrary(Module);

    // The version resource, as the file's properties show it.
    DWORD Ignored = 0, Size = GetFileVersionInfoSizeW(Config.Plumora.c_str(), &Ignored);
    std::vector<BYTE> Version(Size);
    Check(Size > 0 && GetFileVersionInfoW(Config.Plumora.c_str(), 0, Size, Version.data()), L"no version resource");
    if (Size > 0)
    {
        VS_FIXEDFILEINFO* Fixed = nullptr;
        UINT Length = 0;
        Check(VerQueryValueW(Version.data(), L"\\", reinterpret_cast<void**>(&Fixed), &Length) && Fixed &&
                  Fixed->dwFileVersionMS == 0x00010000 && Fixed->dwFileVersionLS == 0,
              L"file version is not 1.0.0.0");
        struct { WORD Language, CodePage; }* Translation = nullptr;
        Check(VerQueryValueW(Version.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&Translation), &Length) &&
                  Length >= 4,
              L"no translation");
        if (Translation)
        {
            wchar_t Key[64];
            swprintf(Key, 64, L"\\StringFileInfo\\%04x%04x\\ProductName", Translation->Language, Translation->CodePage);
            wchar_t* Product = nullptr;
            Check(VerQueryValueW(Version.data(), Key, reinterpret_cast<void**>(&Product), &Length) && Product &&
                      std::wstring(Product) == L"Plumora",
                  L"product name is not Plumora");
        }
    }
}

struct Case
{
    const char* Name;
    void (*Run)();
};
const Case Cases[] = {
    {"resources", Resources},
    {"folder-in-place", FolderInPlace},
    {"messages-that-end", MessagesThatEnd},
    {"long-command-line", LongCommandLine},
    {"text-outside-code-page", TextOutsideCodePage},
    {"cancelled-forms-and-second-start", CancelledForms},
    {"cancel-inside-a-large-file", CancelInsideLargeFile},
    {"cancel-counts-match-the-disk", CancelCountsMatchTheDisk},
    {"japanese-progress-line", JapaneseProgressLine},
    {"memory-failure", MemoryFailure},
    {"past-4-gib", FilePastFourGigabytes},
    {"run-phase-failures", RunPhaseFailures},
    {"output-folder-refusals", OutputFolderRefusals},
    {"picker-root-then-cancel", PickerRootThenCancel},
};

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 5)
    {
        Print("usage: Driver.exe PLUMORA.EXE FAULTS.EXE TREES-FOLDER SHOTS-FOLDER|- [CASE...]");
        return 2;
    }
    Config.Plumora = argv[1];
    Config.Faults = argv[2];
    Config.Trees = argv[3];
    Config.Shots = std::wstring(argv[4]) == L"-" ? L"" : argv[4];
    int Passed = 0, Failed = 0;
    for (const Case& One : Cases)
    {
        bool Chosen = argc == 5;
        for (int I = 5; I < argc; I++) Chosen = Chosen || Utf8(argv[I]) == One.Name;
        if (!Chosen) continue;
        Failures.clear();
        One.Run();
        if (Failures.empty())
        {
            Passed++;
            Print(std::string("ok   ") + One.Name);
        }
        else
        {
            Failed++;
            Print(std::string("FAIL ") + One.Name);
            for (const std::string& Failure : Failures) Print("     " + Failure);
        }
    }
    Print("e2e.win32: " + std::to_string(Passed) + " passed, " + std::to_string(Failed) + " failed");
    return Failed == 0 ? 0 : 1;
}
