// The Windows front end: the pieces that wWinMain ties together.
#pragma once

#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#include <windows.h>

#include <string>

// Posted by the worker to the progress dialog when the walk is over.
#define WM_JOBDONE (WM_USER + 1)

// The windows of the run and the program's module, for its resources: set
// by the user-interface thread before the worker starts, read by both.
struct Win32Windows
{
    HWND MainWindow;      // null during the setup, then the hidden main window; owner of the message boxes
    HWND ProgressDialog;  // the progress dialog; keeps its value after the dialog is gone
    HINSTANCE Instance;
};
extern Win32Windows Windows;

// The class of the hidden main window, which is also what a second start
// looks for.
extern const wchar_t MainWindowClass[];
// The caption of every message box.
extern const wchar_t MessageCaption[];

// Lets the user choose a path with the shell's browse dialog, rooted at the
// computer's drives: a file or folder to process (mode 0) or the output
// folder (mode 1). Answers 1 with *Path set; 0 when the user cancelled (Path
// empty) or the choice is no file-system path.
int BrowseForPath(std::u16string* Path, int Mode);

// The procedure of the hidden main window: its WM_CREATE opens the progress
// dialog and centres it on the primary screen.
LRESULT CALLBACK MainWindowProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam);

// The procedure of the progress dialog: 中止 (and Esc, Enter, the close
// button) cancels the job, WM_JOBDONE ends it; its destruction ends the
// message loop.
INT_PTR CALLBACK ProgressDialogProc(HWND Dialog, UINT Message, WPARAM WParam, LPARAM LParam);

// The worker thread: walks the job's target, then posts WM_JOBDONE. Answers 0.
DWORD WINAPI WorkerThread(LPVOID Parameter);

// Answers 1 when the run phase is to fail at the step named (a test build
// only; the product never fails on purpose): window, dialog, thread, or
// buffer (the walk's first buffer).
int ShellFaultPlanned(const wchar_t* Step);
