// What a rewritten file carries over on Windows: its times and the
// attributes a new file can be given. Its security (owner, access list) is
// carried by ReplaceFileW itself (see Replace.cpp); here it is only read, to
// tell the temporary files of the running user.
#include "platform/win32/Attributes.h"

#include <vector>

#include "platform/win32/Io.h"
#include "platform/win32/Paths.h"

int64_t TimeValue(const FILETIME& Time) { return (int64_t)((uint64_t)Time.dwHighDateTime << 32 | Time.dwLowDateTime); }

static FILETIME FileTimeOf(int64_t Value)
{
    FILETIME Time;
    Time.dwLowDateTime = (DWORD)(uint64_t)Value;
    Time.dwHighDateTime = (DWORD)((uint64_t)Value >> 32);
    return Time;
}

int SetTimes(HANDLE Handle, int64_t Accessed, int64_t Modified)
{
    FILETIME AccessTime = FileTimeOf(Accessed), ModifyTime = FileTimeOf(Modified);
    return SetFileTime(Handle, nullptr, &AccessTime, &ModifyTime) != 0 || Remember();
}

int KeepTimesOf(HANDLE Handle, const PlatformFile* Source) { return SetTimes(Handle, Source->Accessed, Source->Modified); }

uint64_t FileSizeOf(const BY_HANDLE_FILE_INFORMATION& Information)
{
    return (uint64_t)Information.nFileSizeHigh << 32 | Information.nFileSizeLow;
}

uint64_t FileIndexOf(const BY_HANDLE_FILE_INFORMATION& Information)
{
    return (uint64_t)Information.nFileIndexHigh << 32 | Information.nFileIndexLow;
}

// The attributes a rewritten file keeps from the file it replaces; the
// others (read-only, compressed, sparse, ...) cannot be given at creation or
// do not apply to a new file.
static const DWORD KeptAttributes =
    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

DWORD AttributesOfNewFile(const BY_HANDLE_FILE_INFORMATION& Information)
{
    DWORD Attributes = Information.dwFileAttributes & KeptAttributes;
    return Attributes ? Attributes : FILE_ATTRIBUTE_NORMAL;
}

uint32_t GetPathAttributes(const std::u16string& Path)
{
    DWORD Attributes = GetFileAttributesW(Wide(SystemPath(Path)));
    if (Attributes == INVALID_FILE_ATTRIBUTES) return NO_PATH_ATTRIBUTES;
    return Attributes;
}

// Answers 1 when Sid is the token's user (Class TokenUser) or the owner of
// the objects it makes (TokenOwner).
static int IsTokenSid(HANDLE Token, TOKEN_INFORMATION_CLASS Class, PSID Sid)
{
    DWORD Length = 0;
    GetTokenInformation(Token, Class, nullptr, 0, &Length);
    if (Length == 0) return 0;
    std::vector<uint8_t> Information(Length);
    if (!GetTokenInformation(Token, Class, Information.data(), Length, &Length)) return 0;
    PSID Held = Class == TokenUser ? reinterpret_cast<TOKEN_USER*>(Information.data())->User.Sid
                                   : reinterpret_cast<TOKEN_OWNER*>(Information.data())->Owner;
    return EqualSid(Held, Sid) != 0;
}

int IsOwnedByRunningUser(HANDLE File)
{
    PSID Owner = nullptr;
    PSECURITY_DESCRIPTOR Descriptor = nullptr;
    if (GetSecurityInfo(File, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &Owner, nullptr, nullptr, nullptr, &Descriptor) !=
        ERROR_SUCCESS)
        return 0;
    int Own = 0;
    HANDLE Token;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &Token))
    {
        // The user, or the owner the user's new files get (the
        // Administrators group, for an elevated administrator).
        Own = IsTokenSid(Token, TokenUser, Owner) || IsTokenSid(Token, TokenOwner, Owner);
        CloseHandle(Token);
    }
    LocalFree(Descriptor);
    return Own;
}
