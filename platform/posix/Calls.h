// The system's switches, all in this one block: which calls this system has,
// and the stand-ins taken where it lacks them. Linux has calls that other
// POSIX systems (macOS among them) lack; a build with PLUMORA_PORTABLE_POSIX
// takes the stand-ins on Linux too, so that they are tested here. macOS
// spells a few things its own way. The other files of this folder call the
// names defined here and test no system themselves.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>

#if defined(__linux__)
#include <sys/vfs.h>
#elif defined(__APPLE__)
#include <sys/mount.h>
#include <sys/param.h>
#endif

#if defined(__linux__) && !defined(PLUMORA_PORTABLE_POSIX)
#define PLUMORA_LINUX_CALLS 1
#else
#define PLUMORA_LINUX_CALLS 0
#endif

#if defined(__linux__) || defined(__APPLE__)
#include <sys/xattr.h>
#define PLUMORA_EXTENDED_ATTRIBUTES 1
#else
#define PLUMORA_EXTENDED_ATTRIBUTES 0
#endif

// Under AddressSanitizer buffers come from malloc, which it guards.
#if defined(__SANITIZE_ADDRESS__)
#define PLUMORA_GUARDED_BUFFERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLUMORA_GUARDED_BUFFERS 1
#endif
#endif
#ifndef PLUMORA_GUARDED_BUFFERS
#define PLUMORA_GUARDED_BUFFERS 0
#endif
constexpr int GuardedBuffers = PLUMORA_GUARDED_BUFFERS;

// Linux tells a process its umask in /proc/self/status, and which mount a
// folder is the root of; these are Linux's own, not calls that other systems
// lack, so the portable build keeps them.
#if defined(__linux__)
constexpr int SystemShowsUmask = 1;
// Answers 1 with *MountId when the folder Fd is the root of a mount.
inline int MountRootOf(int Fd, uint64_t* MountId)
{
    struct statx Extended;
    if (statx(Fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &Extended) != 0) return 0;
    if (!(Extended.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) || !(Extended.stx_attributes & STATX_ATTR_MOUNT_ROOT) ||
        !(Extended.stx_mask & STATX_MNT_ID))
        return 0;
    *MountId = Extended.stx_mnt_id;
    return 1;
}
#else
constexpr int SystemShowsUmask = 0;
inline int MountRootOf(int, uint64_t*) { return 0; }  // no bind mounts
#endif

// Answers 1 when the file system of Fd may show a file changed right after
// it was read with the size and times it had: FAT and exFAT keep times in
// steps of 10 ms or more, and on file systems in user space (FUSE) and
// network file systems another machine or the server may write, where the
// times are what the server says and no lease keeps others out. Then the
// contents themselves are compared before a replace.
#if defined(__linux__)
inline int TimesMayHideChanges(int Fd)
{
    static const unsigned long Coarse[] = {
        0x4d44,      // FAT (vfat, msdos)
        0x2011BAB0,  // exFAT
        0x65735546,  // FUSE (exfat-fuse, fusefat, sshfs, ...)
        0x6969,      // NFS
        0x517B,      // SMB
        0xFE534D42,  // SMB2
        0xFF534D42,  // CIFS
        0x01021997,  // 9P
    };
    struct statfs System;
    if (fstatfs(Fd, &System) != 0) return 1;
    for (unsigned long Type : Coarse)
        if ((unsigned long)System.f_type == Type) return 1;
    return 0;
}
#elif defined(__APPLE__)
inline int TimesMayHideChanges(int Fd)
{
    static const char* const Coarse[] = {"msdos", "exfat", "nfs", "smbfs", "afpfs", "webdav", "macfuse", "osxfuse"};
    struct statfs System;
    if (fstatfs(Fd, &System) != 0) return 1;
    for (const char* Type : Coarse)
        if (std::strncmp(System.f_fstypename, Type, sizeof System.f_fstypename) == 0) return 1;
    return 0;
}
#else
inline int TimesMayHideChanges(int) { return 1; }
#endif

#if PLUMORA_LINUX_CALLS
// Puts the file's data on the disk; answers 0 when that is done.
inline int FlushFileData(int Fd) { return fdatasync(Fd); }
// Starts putting the file's data on the disk and returns without waiting:
// only a hint, the flush decides.
inline void StartFileWriteOut(int Fd) { sync_file_range(Fd, 0, 0, SYNC_FILE_RANGE_WRITE); }
// Opens a folder only to name it: reads nothing.
constexpr int FolderOnlyFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
// A record lock held by the descriptor, not by the process.
constexpr int SetRecordLock = F_OFD_SETLK;
// A file made without a name (O_TMPFILE), named later by linkat.
constexpr int HasUnnamedFiles = 1;
constexpr int UnnamedFileFlag = O_TMPFILE;
constexpr int LinkEmptyPath = AT_EMPTY_PATH;
// Leases: while a write lease is held, others' opens of the file wait, and
// the kernel announces one with the signal set here.
inline int AnnounceLeaseBreaks(int Fd) { return fcntl(Fd, F_SETSIG, SIGURG); }
inline int TakeWriteLease(int Fd) { return fcntl(Fd, F_SETLEASE, F_WRLCK); }
// A read lease, on a descriptor open for reading only: others' opens of the
// file for writing wait while it is held. Refused (EAGAIN) while the file is
// open for writing anywhere.
inline int TakeReadLease(int Fd) { return fcntl(Fd, F_SETLEASE, F_RDLCK); }
inline int GiveUpLease(int Fd) { return fcntl(Fd, F_SETLEASE, F_UNLCK); }
inline int IsLeaseBroken(int Fd) { return fcntl(Fd, F_GETLEASE) != F_WRLCK; }
// Makes a mapping longer, moving it when it must; MAP_FAILED when it cannot.
inline void* LengthenMapping(void* Base, size_t Length, size_t NewLength)
{
    return mremap(Base, Length, NewLength, MREMAP_MAYMOVE);
}
// The flags of an open only to look at a file: nothing of a device, pipe or
// socket is opened by it.
constexpr int LookOnlyFlags = O_PATH | O_CLOEXEC;
// Looks at the entry Name of Folder itself: a link named Name is looked at
// as a link.
inline int OpenToLookHere(int Folder, const char* Name) { return openat(Folder, Name, LookOnlyFlags | O_NOFOLLOW); }
// Opens the very file that Looked (opened with LookOnlyFlags) holds with Flags, not its
// name again; -1 with ENOENT where /proc is not mounted.
inline int ReopenLooked(int Looked, int Flags)
{
    char Link[40];
    std::snprintf(Link, sizeof Link, "/proc/self/fd/%d", Looked);
    return open(Link, Flags);
}
// Opens the entry Name of Folder itself, a link as the link, only to look at
// it; the text of a link so held is read through it, so that both are of
// the one link, whatever takes its name meanwhile.
inline int OpenEntryItself(int Folder, const char* Name)
{
    return openat(Folder, Name, LookOnlyFlags | O_NOFOLLOW);
}
inline ssize_t ReadLinkOf(int Entry, int, const char*, char* Text, size_t Size)
{
    return readlinkat(Entry, "", Text, Size);
}
#else
inline int FlushFileData(int Fd) { return fsync(Fd); }
inline void StartFileWriteOut(int) {}
constexpr int FolderOnlyFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int SetRecordLock = F_SETLK;
constexpr int HasUnnamedFiles = 0;
constexpr int UnnamedFileFlag = 0;
constexpr int LinkEmptyPath = 0;
inline int AnnounceLeaseBreaks(int)
{
    errno = EOPNOTSUPP;
    return -1;
}
inline int TakeWriteLease(int)
{
    errno = EOPNOTSUPP;
    return -1;
}
inline int TakeReadLease(int)
{
    errno = EOPNOTSUPP;
    return -1;
}
inline int GiveUpLease(int)
{
    errno = EOPNOTSUPP;
    return -1;
}
inline int IsLeaseBroken(int) { return 0; }
inline void* LengthenMapping(void*, size_t, size_t) { return MAP_FAILED; }
// No descriptor that only looks (-1): the name is looked at, then opened.
constexpr int LookOnlyFlags = -1;
inline int OpenToLookHere(int, const char*)
{
    errno = ENOSYS;
    return -1;
}
inline int ReopenLooked(int, int)
{
    errno = ENOSYS;
    return -1;
}
// The entry is looked at by its name, and its text read by its name again.
inline int OpenEntryItself(int, const char*)
{
    errno = ENOSYS;
    return -1;
}
inline ssize_t ReadLinkOf(int, int Folder, const char* Name, char* Text, size_t Size)
{
    return readlinkat(Folder, Name, Text, Size);
}
#endif

// The times of a status; macOS names its fields otherwise.
#if defined(__APPLE__)
inline const struct timespec& ModifiedTimeOf(const struct stat& Status) { return Status.st_mtimespec; }
inline const struct timespec& ChangedTimeOf(const struct stat& Status) { return Status.st_ctimespec; }
inline const struct timespec& AccessedTimeOf(const struct stat& Status) { return Status.st_atimespec; }
#else
inline const struct timespec& ModifiedTimeOf(const struct stat& Status) { return Status.st_mtim; }
inline const struct timespec& ChangedTimeOf(const struct stat& Status) { return Status.st_ctim; }
inline const struct timespec& AccessedTimeOf(const struct stat& Status) { return Status.st_atim; }
#endif

// Extended attributes of an open file; macOS takes a position and options,
// and names the attribute that marks a file with its copy without the
// namespace Linux puts before a user's attributes.
#if PLUMORA_EXTENDED_ATTRIBUTES && defined(__APPLE__)
inline ssize_t ListAttributes(int Fd, char* Names, size_t Size) { return flistxattr(Fd, Names, Size, 0); }
inline ssize_t GetAttribute(int Fd, const char* Name, void* Value, size_t Size)
{
    return fgetxattr(Fd, Name, Value, Size, 0, 0);
}
inline int SetAttribute(int Fd, const char* Name, const void* Value, size_t Size)
{
    return fsetxattr(Fd, Name, Value, Size, 0, 0);
}
inline int RemoveAttribute(int Fd, const char* Name) { return fremovexattr(Fd, Name, 0); }
constexpr int NoSuchAttribute = ENOATTR;
constexpr const char* CopyMarkName = "plumora.copy";
constexpr const char* RootTemporaryMarkName = nullptr;  // no namespace that only root may write
#elif PLUMORA_EXTENDED_ATTRIBUTES
inline ssize_t ListAttributes(int Fd, char* Names, size_t Size) { return flistxattr(Fd, Names, Size); }
inline ssize_t GetAttribute(int Fd, const char* Name, void* Value, size_t Size)
{
    return fgetxattr(Fd, Name, Value, Size);
}
inline int SetAttribute(int Fd, const char* Name, const void* Value, size_t Size)
{
    return fsetxattr(Fd, Name, Value, Size, 0);
}
inline int RemoveAttribute(int Fd, const char* Name) { return fremovexattr(Fd, Name); }
constexpr int NoSuchAttribute = ENODATA;
constexpr const char* CopyMarkName = "user.plumora.copy";
// The trusted namespace: only a process with CAP_SYS_ADMIN sets or reads it.
constexpr const char* RootTemporaryMarkName = "trusted.plumora.temporary";
#else
// A system without them: every file has none, and none can be given.
inline ssize_t ListAttributes(int, char*, size_t)
{
    errno = ENOTSUP;
    return -1;
}
inline ssize_t GetAttribute(int, const char*, void*, size_t)
{
    errno = ENOTSUP;
    return -1;
}
inline int SetAttribute(int, const char*, const void*, size_t)
{
    errno = ENOTSUP;
    return -1;
}
inline int RemoveAttribute(int, const char*)
{
    errno = ENOTSUP;
    return -1;
}
constexpr int NoSuchAttribute = ENOTSUP;
constexpr const char* CopyMarkName = "plumora.copy";
constexpr const char* RootTemporaryMarkName = nullptr;
#endif
