// What the two ways of a replace (a new file renamed over the source, or the
// write through it, ThroughCopy.h) share: where the source's name leads, and
// whether another program has the source open.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/Platform.h"

// What a begun replace holds (PendingReplace.State), from its first step to
// its last.
struct PendingState
{
    PlatformFile Source = {-1, 0, 0, 0, 0, 0, 0, -1, {}};  // the source, still open and locked
    int NewFile = -1;            // the new file, or the copy of the result, open; -1 once it is closed
    std::string NewPath;         // its temporary name; empty while it has none
    std::string Destination;     // the file it is to replace (a link's target)
    int ThroughSource = 0;       // 1: the result is to be written through the source, from the copy NewFile
    int Writing = 0;             // 1: that write may have begun: the copy stays, whatever becomes of the replace
    uint8_t* Old = nullptr;      // then the source's contents as read, put back when the write fails,
    int OldFd = -1;              // or a file without a name that holds them
    uint64_t OldSize = 0;
    uint64_t ResultAt = 0;       // where the result begins in the copy
    uint64_t ResultLength = 0;
    int KeepTimes = 0;
    int NewOnly = 0;             // 1: a new file of an output folder, to be named; Source.Folder is the caller's
    // After a rename in place: the old file, which only its second name Kept
    // leads to now, stays open in Source until it is settled.
    int Settling = 0;
    int Leased = 0;              // 1: others' opens of the old file wait meanwhile
    uid_t RunOwner = 0;          // the owner of the files this run makes
    int NewMarked = 0;           // 1: the new file bears a root run's mark (see MarkRootTemporary),
    int OldMarked = 0;           // and the old file
    std::string Kept;            // the old file's second name, given right before the rename; empty on a file
                                 // system without them
    FileIdentity OldFile = {0, 0};  // the old file
    FileIdentity New = {0, 0};   // the new file, which has the name now,
    uint64_t NewSize = 0;        // and its size (as written, until the rename) and modification time after it
    int64_t NewModified = 0;
    uint64_t CarriedTo = 0;      // the old file's bytes up to here are in the new file
    int64_t ReplacedAt = 0;      // when the rename was done, on the system's steady clock
};

// Answers the path of the file that SourcePath names, a link followed, in
// *Destination; ReplaceChanged when that is no longer the open file Fd,
// ReplacePending when it is. *Status, when given, is the status of Fd.
int FindDestination(int Fd, const std::string& SourcePath, std::string* Destination, struct stat* Status = nullptr);

// A program that has a file open when a result takes its place goes on
// writing to the old file, which no name leads to any more: what it writes
// then is lost. Linux tells whether one has: a write lease on a file is
// granted only while no other open file description of it exists, and while
// it is held every other open of the file waits (up to the system's
// lease-break time) until it is given up, which closing the descriptor
// does; the holder can see that an open waits. The kernel announces such an
// open with a signal, SIGURG here, which is ignored where no handler is set,
// and nothing in this program sets one.
enum OpenersState
{
    OpenersKeptOut = 0,  // none has the file open, and none can open it until the descriptor is closed
    OpenersThere = 1,    // another program has the file open
    OpenersUnknown = 2   // the system does not tell (another owner's file, a file system without leases)
};
int KeepOpenersOut(int Fd);

// Moves the open Source and the new file NewFd, of the temporary name NewPath
// (empty while it has none), that is to take Destination's place, into a new
// state of the empty Pending: the source belongs to it now. Answers that
// state; null, with Source and NewFd as they were, when there is no memory
// for it.
PendingState* HandOverToPending(PlatformFile* Source, int NewFd, const std::string& NewPath,
                                const std::string& Destination, PendingReplace* Pending);

// Closes what State still holds and lets it go; Pending is empty then.
void EndPending(PendingReplace* Pending);
