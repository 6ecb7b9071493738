// The shell's folder browse dialog, rooted at the computer's drives.
#include "shell/win32/Win32Shell.h"

#include <objbase.h>
#include <shlobj.h>

#include <vector>

#include "walk/JobState.h"
#include "shell/Setup.h"

// The target: a file or a folder of the file system, with no button that
// makes a new folder.
static const UINT TargetFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE | BIF_NONEWFOLDERBUTTON | BIF_BROWSEINCLUDEFILES;
// The output folder: folders of the file system only, with the button that
// makes a new one.
static const UINT OutputFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
static_assert(TargetFlags == 0x4241 && OutputFlags == 0x41, "the browse dialog's flags");

// The longest path the shell hands out (the extended-length limit), so that
// a choice beyond MAX_PATH is not cut.
static const DWORD LongestPath = 32768;

int BrowseForPath(std::u16string* Path, int Mode)
{
    CoInitialize(nullptr);  // for this thread, on every call; never undone
    PIDLIST_ABSOLUTE Drives = nullptr;
    SHGetSpecialFolderLocation(Windows.MainWindow, CSIDL_DRIVES, &Drives);
    Path->clear();

    wchar_t DisplayName[MAX_PATH] = {0};
    BROWSEINFOW Info;
    ZeroMemory(&Info, sizeof Info);
    Info.hwndOwner = Windows.MainWindow;  // null during the setup: no owner
    Info.pidlRoot = Drives;
    Info.pszDisplayName = DisplayName;
    Info.lpszTitle = reinterpret_cast<const wchar_t*>(BrowseTitle(Mode));
    Info.ulFlags = Mode == BrowseTarget ? TargetFlags : OutputFlags;
    PIDLIST_ABSOLUTE Chosen = SHBrowseForFolderW(&Info);
    if (!Chosen)
    {
        CoTaskMemFree(Drives);
        return 0;
    }

    std::vector<wchar_t> Buffer(LongestPath, 0);
    int Converted = SHGetPathFromIDListEx(Chosen, Buffer.data(), LongestPath, GPFIDL_DEFAULT) ? 1 : 0;
    CoTaskMemFree(Chosen);
    CoTaskMemFree(Drives);
    if (!Converted) return 0;
    *Path = reinterpret_cast<const char16_t*>(Buffer.data());
    // A drive root comes as "D:\": its backslash goes, so it has 2 characters.
    if (!Path->empty() && Path->back() == u'\\') Path->pop_back();
    return 1;
}
