// What the two ways of a replace (a new file renamed over the source, or the
// write through it, ThroughCopy.h) share: where the source's name leads, and
// whether another program has the source open.
#pragma once

#include <string>

#include "platform/Platform.h"

// Answers the path of the file that SourcePath names, a link followed, in
// *Destination; ReplaceChanged when that is no longer the open file Fd,
// ReplacePending when it is.
int FindDestination(int Fd, const std::u16string& SourcePath, std::string* Destination);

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
// (empty while it has none), that is to take Destination's place, into the
// empty Pending: the source belongs to it now.
void HandOverToPending(PlatformFile* Source, int NewFd, const std::string& NewPath, const std::string& Destination,
                       PendingReplace* Pending);
