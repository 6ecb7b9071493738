// Paths on Windows: the extended-length form ("\\?\") for paths too long for
// the plain functions, full paths, the root rule, final paths with links
// resolved for the checks of the setup, and names compared as the file
// system compares them.
#include "platform/win32/Paths.h"

#include <vector>

#include "platform/Platform.h"
#include "platform/win32/Io.h"

const char16_t PathSeparator = u'\\';

// A folder path longer than this cannot be created by CreateDirectoryW in the
// plain form (MAX_PATH less room for an 8.3 name); every path from this
// length on takes the extended-length form, so one threshold serves all calls.
static const size_t PlainPathLimit = 248;

static int StartsWith(const std::u16string& Text, const char16_t* Prefix)
{
    return Text.compare(0, std::char_traits<char16_t>::length(Prefix), Prefix) == 0;
}

// Answers the absolute form of Path from GetFullPathNameW (any length), or the
// empty string when it has none.
static std::u16string FullPathName(const std::u16string& Path)
{
    DWORD Needed = GetFullPathNameW(Wide(Path), 0, nullptr, nullptr);
    if (Needed == 0) return std::u16string();
    std::vector<wchar_t> Buffer(Needed + 1);
    DWORD Length = GetFullPathNameW(Wide(Path), (DWORD)Buffer.size(), Buffer.data(), nullptr);
    if (Length == 0 || Length >= Buffer.size()) return std::u16string();
    return FromWide(Buffer.data(), Length);
}

// The extended-length form is "\\?\C:\..." or "\\?\UNC\server\share\...": no
// component in it is interpreted and no length limit of MAX_PATH applies.
std::u16string SystemPath(const std::u16string& Path)
{
    if (Path.size() < PlainPathLimit || StartsWith(Path, u"\\\\?\\") || StartsWith(Path, u"\\\\.\\")) return Path;
    std::u16string Full = Path;
    for (char16_t& C : Full)
        if (C == u'/') C = u'\\';
    int Absolute = (Full.size() >= 3 && Full[1] == u':' && Full[2] == u'\\') || StartsWith(Full, u"\\\\");
    if (!Absolute)
    {
        Full = FullPathName(Path);
        if (Full.empty()) return Path;
    }
    if (StartsWith(Full, u"\\\\")) return u"\\\\?\\UNC\\" + Full.substr(2);
    return u"\\\\?\\" + Full;
}

// "\\?\C:\x" becomes "C:\x", "\\?\UNC\server\x" becomes "\\server\x".
std::u16string PlainPath(const std::u16string& Path)
{
    if (StartsWith(Path, u"\\\\?\\UNC\\")) return u"\\\\" + Path.substr(8);
    if (StartsWith(Path, u"\\\\?\\") && Path.size() >= 6 && Path[5] == u':') return Path.substr(4);
    return Path;
}

size_t RootLength(const std::u16string& Path)
{
    if (Path.size() >= 3 && Path[1] == u':' && Path[2] == u'\\') return 3;
    if (StartsWith(Path, u"\\\\"))
    {
        size_t Server = Path.find(u'\\', 2);
        if (Server == std::u16string::npos) return Path.size();
        size_t Share = Path.find(u'\\', Server + 1);
        return Share == std::u16string::npos ? Path.size() : Share + 1;
    }
    return 0;
}

// Takes the trailing separators off Path, but for the one of a root.
static void DropTrailingSeparators(std::u16string* Path)
{
    size_t Root = RootLength(*Path);
    while (Path->size() > Root && Path->size() > 1 && Path->back() == u'\\') Path->pop_back();
}

int MakeFullPath(const std::u16string& Path, std::u16string* Full)
{
    if (Path.empty()) return 0;
    // A drive letter and colon alone names that drive's root here, not the
    // current folder of that drive, which the user cannot see.
    int BareDrive = Path.size() == 2 && Path[1] == u':' &&
                    ((Path[0] >= u'A' && Path[0] <= u'Z') || (Path[0] >= u'a' && Path[0] <= u'z'));
    std::u16string Result = FullPathName(BareDrive ? Path + u"\\" : Path);
    if (Result.empty()) return 0;
    DropTrailingSeparators(&Result);
    *Full = Result;
    return 1;
}

// The final path of the open file Handle with its volume named as VolumeForm
// says (VOLUME_NAME_DOS, VOLUME_NAME_NONE); the empty string when the system
// does not tell.
static std::u16string FinalPathWith(HANDLE Handle, DWORD VolumeForm)
{
    DWORD Needed = GetFinalPathNameByHandleW(Handle, nullptr, 0, FILE_NAME_NORMALIZED | VolumeForm);
    if (Needed == 0) return std::u16string();
    std::vector<wchar_t> Buffer(Needed + 1);
    DWORD Length =
        GetFinalPathNameByHandleW(Handle, Buffer.data(), (DWORD)Buffer.size(), FILE_NAME_NORMALIZED | VolumeForm);
    if (Length == 0 || Length >= Buffer.size()) return std::u16string();
    return FromWide(Buffer.data(), Length);
}

std::u16string FinalPathOf(HANDLE Handle) { return FinalPathWith(Handle, VOLUME_NAME_DOS); }

// The calls that list the names of a file, looked up when they are needed:
// Wine (8.0) has neither, and stops a program that imports them when it calls
// one. A null call is one the system lacks.
struct NameListCalls
{
    decltype(&FindFirstFileNameW) First;
    decltype(&FindNextFileNameW) Next;
};

static NameListCalls NameListCallsOfSystem()
{
    NameListCalls Calls = {nullptr, nullptr};
    HMODULE Kernel = GetModuleHandleW(L"kernel32.dll");
    if (!Kernel) return Calls;
    // Through void*: a pointer to one kind of function is not cast to another directly.
    Calls.First = reinterpret_cast<decltype(&FindFirstFileNameW)>(
        reinterpret_cast<void*>(GetProcAddress(Kernel, "FindFirstFileNameW")));
    Calls.Next = reinterpret_cast<decltype(&FindNextFileNameW)>(
        reinterpret_cast<void*>(GetProcAddress(Kernel, "FindNextFileNameW")));
    return Calls;
}

std::vector<std::u16string> NamesOf(HANDLE Handle)
{
    std::vector<std::u16string> Names;
    NameListCalls Calls = NameListCallsOfSystem();
    if (!Calls.First || !Calls.Next) return Names;
    // The system lists each name from the root of the file's volume; the
    // final path less its part from that root is the volume as a path names
    // it: "\\?\C:", or the folder a volume is mounted on.
    std::u16string Final = FinalPathOf(Handle), OnVolume = FinalPathWith(Handle, VOLUME_NAME_NONE);
    if (OnVolume.empty() || Final.size() <= OnVolume.size() ||
        Final.compare(Final.size() - OnVolume.size(), OnVolume.size(), OnVolume) != 0)
        return Names;
    std::u16string Volume = Final.substr(0, Final.size() - OnVolume.size());
    std::vector<wchar_t> Name(32768);  // the longest name any path can hold, and its end
    DWORD Length = (DWORD)Name.size();
    HANDLE Search = Calls.First(Wide(Final), 0, &Length, Name.data());
    if (Search == INVALID_HANDLE_VALUE) return Names;
    do
    {
        Name.back() = 0;
        size_t NameLength = std::char_traits<wchar_t>::length(Name.data());
        if (Name[0] == L'\\') Names.push_back(Volume + FromWide(Name.data(), NameLength));
        Length = (DWORD)Name.size();
    } while (Calls.Next(Search, &Length, Name.data()));
    FindClose(Search);
    return Names;
}

std::u16string FinalPathOfName(const std::u16string& Path)
{
    HANDLE Handle = OpenToAsk(SystemPath(Path));
    if (Handle == INVALID_HANDLE_VALUE) return std::u16string();
    std::u16string Final = FinalPathOf(Handle);
    CloseHandle(Handle);
    return PlainPath(Final);
}

int ResolvePathForCheck(const std::u16string& Path, std::u16string* Resolved)
{
    std::u16string Full;
    if (!MakeFullPath(Path, &Full)) return 0;
    // The path is resolved as far as it exists; what follows, not yet
    // created, is appended as it stands.
    size_t Root = RootLength(Full);
    std::u16string Existing = Full, Rest;
    for (;;)
    {
        std::u16string Final = FinalPathOfName(Existing);
        if (!Final.empty())
        {
            DropTrailingSeparators(&Final);
            if (Rest.empty())
                *Resolved = Final;
            else
                *Resolved = Final.back() == u'\\' ? Final + Rest.substr(1) : Final + Rest;
            return 1;
        }
        if (Existing.size() <= Root) break;
        size_t Cut = Existing.rfind(u'\\');
        if (Cut == std::u16string::npos) break;
        Rest = Existing.substr(Cut) + Rest;
        Existing.resize(Cut + 1 == Root ? Root : Cut);  // a root keeps its separator
    }
    *Resolved = Full;
    return 1;
}

// Any path of 3 characters or fewer, a drive root among them.
int FallsUnderRootRule(const std::u16string& Path) { return Path.size() <= 3; }

int SamePathUnits(const char16_t* A, const char16_t* B, size_t Length)
{
    if (Length == 0) return 1;
    if (Length > 0x7FFFFFFF) return 0;
    // Names compare as the file system compares them: without regard to case.
    return CompareStringOrdinal(Wide(A), (int)Length, Wide(B), (int)Length, TRUE) == CSTR_EQUAL;
}
