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

// Copies the owner of the open file Handle into *Owner.
static int OwnerOf(HANDLE Handle, std::vector<uint8_t>* Owner)
{
    PSID Sid = nullptr;
    PSECURITY_DESCRIPTOR Descriptor = nullptr;
    if (GetSecurityInfo(Handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &Sid, nullptr, nullptr, nullptr,
                        &Descriptor) != ERROR_SUCCESS)
        return 0;
    int Copied = Sid && IsValidSid(Sid);
    if (Copied)
    {
        Owner->resize(GetLengthSid(Sid));
        Copied = CopySid((DWORD)Owner->size(), Owner->data(), Sid) != 0;
    }
    LocalFree(Descriptor);
    return Copied;
}

// Copies the owner of the file or folder at Path into *Owner; the reparse
// point itself with FILE_FLAG_OPEN_REPARSE_POINT in Flags.
static int OwnerAt(const std::u16string& Path, DWORD Flags, std::vector<uint8_t>* Owner)
{
    HANDLE Handle = CreateFileW(Wide(Path), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | Flags, nullptr);
    if (Handle == INVALID_HANDLE_VALUE) return 0;
    int Known = OwnerOf(Handle, Owner);
    CloseHandle(Handle);
    return Known;
}

int IsReparsePointOfAnotherUser(const std::u16string& Path)
{
    DWORD Attributes = GetFileAttributesW(Wide(Path));
    if (Attributes == INVALID_FILE_ATTRIBUTES || !(Attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return 0;
    std::vector<uint8_t> LinkOwner, TargetOwner;
    if (!OwnerAt(Path, FILE_FLAG_OPEN_REPARSE_POINT, &LinkOwner)) return 0;
    PSID Sid = LinkOwner.data();
    if (IsWellKnownSid(Sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(Sid, WinLocalSystemSid)) return 0;
    HANDLE Token;
    int Own = 0;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &Token))
    {
        Own = IsTokenSid(Token, TokenUser, Sid) || IsTokenSid(Token, TokenOwner, Sid);
        CloseHandle(Token);
    }
    // A link that leads nowhere is not followed anyway: the open fails.
    if (Own || !OwnerAt(Path, 0, &TargetOwner)) return 0;
    return EqualSid(Sid, TargetOwner.data()) == 0;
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
