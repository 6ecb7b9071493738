// The lock that stands for a job running on one target: a file named for the
// target's device and inode, held by a POSIX record lock, whose holder the
// system names. It lives in a folder of the running user's that no other
// user can write (root's /run/plumora, else plumora-UID in the system's lock
// folder /run/lock, /var/lock or /tmp, made 0700), so two runs of one user on
// one target meet, and no other user can hold the lock of a run, put a file
// in its place or lead its name elsewhere. Runs on different targets do not
// meet, nor do runs of different users. The holder removes the file when it
// lets the lock go.
#pragma once

#include <string>

struct TargetLock
{
    int Descriptor;    // -1: no lock held
    int Folder;        // the folder of the lock file while it is held, else -1
    std::string Name;  // the lock file's name in it
};

enum TargetLockState
{
    LockTaken = 0,        // the lock is held now
    LockHeld = 1,         // another process holds it
    LockNotPossible = 2,  // no lock file can be had here: the job runs without one
    LockNoResources = 3   // out of descriptors or memory
};

// Opens the folder of the running user's lock files, making it when it is
// not there. Answers its descriptor, or -1 when no folder that only this user
// can write is to be had: a folder of that name that is a link, another
// user's, or open to others is never used.
int OpenLockFolder();

// Opens the folder at Path as OpenLockFolder does: made 0700 when missing,
// used only when it is a folder, not a link, of the running user, with no
// permission bit for its group or others. Answers its descriptor or -1.
int OpenOwnFolder(const std::string& Path);

// Takes the lock of Target (a file or folder, links followed). Answers a
// TargetLockState; for LockHeld, *Holder is the holder's process id (0 when
// the system does not tell it).
int TakeTargetLock(const std::u16string& Target, TargetLock* Lock, long* Holder);

// Answers 1 with *Holder set when another process holds the lock of Target;
// takes nothing.
int FindTargetLockHolder(const std::u16string& Target, long* Holder);

// Removes the lock file and lets the lock go; a lock not held is left alone.
void ReleaseTargetLock(TargetLock* Lock);
