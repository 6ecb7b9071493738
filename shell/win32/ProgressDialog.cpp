// The run phase's windows: the hidden main window that opens the progress
// dialog, the dialog itself, the worker thread and the two hooks through
// which the engine reaches the user.
#include "shell/win32/Win32Shell.h"

#include "platform/Platform.h"
#include "resources/ResourceIds.h"
#include "walk/JobState.h"
#include "walk/WalkPath.h"

const wchar_t MainWindowClass[] = L"Plumora";
const wchar_t MessageCaption[] = L"Plumora";

static const wchar_t* Wide(const std::u16string& Text) { return reinterpret_cast<const wchar_t*>(Text.c_str()); }

// Moves the dialog to the centre of the primary screen, computed from the
// desktop window's right and bottom edges and the dialog's own size, and to
// the top of the Z order.
static void CentreDialog(HWND Dialog)
{
    RECT Desktop, Own;
    GetWindowRect(GetDesktopWindow(), &Desktop);
    GetWindowRect(Dialog, &Own);
    int X = (Desktop.right - (Own.right - Own.left)) / 2;
    int Y = (Desktop.bottom - (Own.bottom - Own.top)) / 2;
    SetWindowPos(Dialog, HWND_TOP, X, Y, 0, 0, SWP_NOSIZE);
}

// The text line is one line of the dialog's font: a path wider than the
// control, as the font draws it (Japanese names take about twice the width
// of Latin letters), would wrap onto a second line that the control has no
// room for, cut in half. The control draws it on one line, with "..." in
// place of the middle of what does not fit, the file's name kept.
static void KeepTextOnOneLine(HWND Text)
{
    if (!Text) return;
    LONG_PTR Style = GetWindowLongPtrW(Text, GWL_STYLE);
    SetWindowLongPtrW(Text, GWL_STYLE, (Style & ~(LONG_PTR)SS_ELLIPSISMASK) | SS_PATHELLIPSIS);
}

LRESULT CALLBACK MainWindowProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
{
    if (Message == WM_CREATE)
    {
        HWND Dialog = ShellFaultPlanned(L"dialog")
                          ? nullptr
                          : CreateDialogParamW(Windows.Instance, IDD_PROGRESS, Window, ProgressDialogProc, 0);
        Windows.ProgressDialog = Dialog;
        Job.ShowsProgress = Dialog != nullptr;
        if (Dialog)
        {
            KeepTextOnOneLine(GetDlgItem(Dialog, IDC_PROGRESS_TEXT));
            CentreDialog(Dialog);
        }
        return 0;
    }
    return DefWindowProcW(Window, Message, WParam, LParam);
}

INT_PTR CALLBACK ProgressDialogProc(HWND Dialog, UINT Message, WPARAM WParam, LPARAM)
{
    switch (Message)
    {
    case WM_COMMAND:
        // 中止, and Esc, Enter (中止 is the default button) and the close button.
        if (LOWORD(WParam) != IDCANCEL) return FALSE;
        Job.AbortRequested = 1;
        DestroyWindow(Dialog);
        return TRUE;
    case WM_JOBDONE:
        DestroyWindow(Dialog);
        return TRUE;
    case WM_DESTROY:
        PostQuitMessage(0);
        return FALSE;
    default:
        return FALSE;
    }
}

DWORD WINAPI WorkerThread(LPVOID)
{
    WalkPath(Job.SourceAttributes, Job.SourcePath, std::u16string());
    PostMessageW(Windows.ProgressDialog, WM_JOBDONE, 0, 0);
    return 0;
}

void ShowUserMessage(const std::u16string& Text, uint32_t Flags)
{
    MessageBoxW(Windows.MainWindow, Wide(Text), MessageCaption, Flags);
}

void SetProgressText(const std::u16string& Text)
{
    // Sent to the user-interface thread, which owns the dialog; once the
    // dialog is gone the call fails and changes nothing.
    SetDlgItemTextW(Windows.ProgressDialog, IDC_PROGRESS_TEXT, Wide(Text));
}
