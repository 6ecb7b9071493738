// What a file is besides its bytes: its times, permission bits, owner and
// extended attributes (POSIX ACLs and security labels among them), read from
// an open file and carried over to the new file that takes its place.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "platform/Platform.h"

int64_t Nanoseconds(const struct timespec& Time);

// What identifies the file of Status on its volume.
inline FileIdentity IdentityOf(const struct stat& Status) { return {(uint64_t)Status.st_dev, (uint64_t)Status.st_ino}; }

// Answers 1 when A and B are the status of one file.
inline int SameFile(const struct stat& A, const struct stat& B) { return SameIdentity(IdentityOf(A), IdentityOf(B)); }

// Fills what File knows of the file from its status.
void DescribeOpenFile(PlatformFile* File, const struct stat& Status);

// Answers 1 when the open file Fd is still what File says it was when it was
// opened: the same size, modification time and change time. The second as
// the status Status of the file shows it.
int IsUnchanged(int Fd, const PlatformFile* File);
int IsStatusUnchanged(const struct stat& Status, const PlatformFile* File);

// Answers 1 when the contents of the open file Fd are still as File says they
// were: the same size and modification time. Its change time is left out:
// a rename changes it too.
int IsUnwritten(int Fd, const PlatformFile* File);

// Gives the open file Fd the access and modification times Accessed and
// Modified.
int SetTimes(int Fd, int64_t Accessed, int64_t Modified);

// Gives the open file Fd the modification and access times of Source.
int KeepTimesOf(int Fd, const PlatformFile* Source);

// The process's umask, which a mode given to open is masked by and one given
// to fchmod is not.
mode_t CurrentUmask();

// The new file of a result into an output folder gets the source's
// permission bits, masked by the umask: never execute or set-id bits, never
// wider than the source.
inline mode_t OutputMode(uint32_t SourceMode) { return (mode_t)(SourceMode & 0666); }

// Reads every extended attribute of the open file Fd into *Packed, each as
// its zero-ended name, the length of its value in 4 bytes and the value.
// Answers 0 when they cannot be read; a file system without them has none.
int PackAttributes(int Fd, std::string* Packed);

// Gives the new file NewFd of an output folder the attributes Packed (see
// PackAttributes) of its source, but the mark of a write through a file,
// takes away those it has that the source lacks (an ACL its folder passed
// on), and then the permission bits Mode masked by the umask, which set the
// mask of an ACL. An
// ACL that cannot be given, or one passed on that cannot be taken away,
// leaves only the owner's bits of Mode: the new file is never wider than its
// source. Other attributes the file system refuses are left out. Answers 0
// when the permission bits cannot be given.
int GiveOutputAttributes(int NewFd, const std::string& Packed, mode_t Mode);

// Answers 1 when the open file has extended attributes.
int HasAttributes(int Fd);

// What CarryFileIdentity did.
enum CarryOutcome
{
    CarriedAll = 0,
    CarryImpossible = 1,  // the new file cannot carry the owner or an extended attribute
    CarryFailed = 2       // the permission bits could not be given
};

// Gives the new file NewFd the owner, group and permission bits that the
// open of Source found, and the extended attributes it has. A file system
// that keeps none of a kind (FAT and exFAT keep no owner, permission bits or
// extended attributes per file) refuses to give them, and the source has
// none of its own either: only what the source has and the new file cannot
// get counts. Answers a CarryOutcome; *RunOwner is the owner the new file
// was made with, the run's user, and *Marked 1 when the file was marked as
// a root run's temporary file (see MarkRootTemporary) before it was given
// another owner.
int CarryFileIdentity(const PlatformFile* Source, int NewFd, uid_t* RunOwner, int* Marked);

// A run as root gives the new file of a replace the source's owner before
// the file takes its name, and keeps the old file under a second name after
// the rename (see Replace.cpp): a run stopped meanwhile leaves a temporary
// file of another owner. Such files bear a mark that only a process with
// CAP_SYS_ADMIN can set or read (Linux's trusted namespace), so that the
// sweep of a later root run knows them as its own whoever owns them, and no
// other user can make a file look like one. The mark goes once the file is
// in place, or has its name back. A run of another user marks nothing, nor
// does a root run mark a file of root's own, which its sweep knows as its
// own by the owner; where the file system or the system keeps no such mark,
// nothing is marked. RunOwner is the owner of the files the run makes (see
// CarryFileIdentity), Owner the one that the file Fd has or is to have.
// Answers 1 when it marked the file; Unmark is for a file so marked.
int MarkRootTemporary(int Fd, uid_t RunOwner, uid_t Owner);
void UnmarkRootTemporary(int Fd);
// Answers 1 when the run is root's and the file Fd bears the mark.
int IsRootTemporary(int Fd);
