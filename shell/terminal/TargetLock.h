// The lock that stands for a job running on one target: a file named for the
// target's device and inode in the system's lock folder (/run/lock, else
// /var/lock, else /tmp), held by a POSIX record lock, which every user can
// take and whose holder the system names. Runs on different targets do not
// meet; two runs on one target, of any users, do. The holder removes the file
// when it lets the lock go.
#pragma once

#include <string>

struct TargetLock
{
    int Descriptor;    // -1: no lock held
    std::string Path;  // the lock file
};

enum TargetLockState
{
    LockTaken = 0,        // the lock is held now
    LockHeld = 1,         // another process holds it
    LockNotPossible = 2,  // no lock file can be had here: the job runs without one
    LockNoResources = 3   // out of descriptors or memory
};

// Answers the folder the lock files live in.
std::string LockFolder();

// Takes the lock of Target (a file or folder, links followed). Answers a
// TargetLockState; for LockHeld, *Holder is the holder's process id (0 when
// the system does not tell it).
int TakeTargetLock(const std::u16string& Target, TargetLock* Lock, long* Holder);

// Answers 1 with *Holder set when another process holds the lock of Target;
// takes nothing.
int FindTargetLockHolder(const std::u16string& Target, long* Holder);

// Removes the lock file and lets the lock go; a lock not held is left alone.
void ReleaseTargetLock(TargetLock* Lock);
