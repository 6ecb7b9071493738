// What the file system keeps of a file beside its bytes, as far as a
// rewrite carries it over: its times, the attributes a new file keeps, its
// size and index as the system reports them, and its owner.
#pragma once

#include "platform/win32/Calls.h"

#include <cstdint>

#include "platform/Platform.h"

// A time of the system (FILETIME units) as one number, as PlatformFile keeps it.
int64_t TimeValue(const FILETIME& Time);

// Gives the open file Handle these access and modification times.
int SetTimes(HANDLE Handle, int64_t Accessed, int64_t Modified);

// Gives the open file Handle the modification and access times of Source.
int KeepTimesOf(HANDLE Handle, const PlatformFile* Source);

uint64_t FileSizeOf(const BY_HANDLE_FILE_INFORMATION& Information);

// The file's index on its volume: with the volume's serial number, what
// identifies it.
uint64_t FileIndexOf(const BY_HANDLE_FILE_INFORMATION& Information);

// What identifies the file of Information: its volume's serial number and
// its index there.
inline FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& Information)
{
    return {Information.dwVolumeSerialNumber, FileIndexOf(Information)};
}

// The attributes that a new file made in place of the file of Information
// is created with.
DWORD AttributesOfNewFile(const BY_HANDLE_FILE_INFORMATION& Information);

// Answers 1 when the open file File is owned by the running user, or by the
// owner that the user's new files get.
int IsOwnedByRunningUser(HANDLE File);

// The error remembered for a reparse point that is not followed (see
// IsReparsePointOfAnotherUser): an error of this program's own, as the
// system marks those (bit 29).
constexpr DWORD ErrorLinkOfOtherUser = 0x20000001;

// Answers 1 when the entry at Path, in the system's form, is a reparse point
// (a symbolic link, a junction) that is not to be followed: its owner is
// neither the running user (or the owner the user's new files get), nor the
// Administrators group or the system, nor the owner of what it leads to.
// Where an owner cannot be read (file systems without owners), it is
// followed. The entry is asked by its path, a moment before it is opened.
int IsReparsePointOfAnotherUser(const std::u16string& Path);
