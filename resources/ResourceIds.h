// The names and numbers by which Plumora.rc declares its resources and
// Plumora.exe and its end-to-end driver find them. Only #define lines, so that
// windres reads this file as well as the C++ compiler.
#pragma once

// The progress dialog's template. A resource name is stored in capitals and
// matched without regard to case: the template is stored as "DLG", and the
// program asks for it as "Dlg".
#define IDD_PROGRESS L"Dlg"

// The text line of the progress dialog; its button is IDCANCEL (中止).
#define IDC_PROGRESS_TEXT 1001

// The program's only icon group.
#define IDI_PLUMORA L"ICON"
