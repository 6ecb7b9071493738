// The write of a result through its own file, by way of a complete copy
// beside it (see ResultCopy.h): for a file with more than one name, which
// keeps its inode so, and for one whose owner or extended attributes a new
// file cannot carry.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Platform.h"
#include "platform/ResultCopy.h"

// Reads the header of the copy Fd into *Header (see ReadCopyHeader) and
// checks the target's name: one component.
int ReadCopyHeaderOf(int Fd, CopyHeader* Header);

// ReadAt in the form the shared copy code reads with.
int ReadAtDescriptor(intptr_t File, uint8_t* Data, size_t Length, uint64_t At);

// While a result is written through its file, the file carries the path of
// the copy in an extended attribute: a later run that meets the file under
// another of its names, in another folder, finds the copy from there. The
// attribute goes before the copy does. A file system without extended
// attributes keeps no mark.
// Answers 1 with *CopyPath set when the file Fd is marked with a copy.
int ReadCopyMark(int Fd, std::string* CopyPath);
void RemoveCopyMark(int Fd);

// A write of the result at ResultAt in the copy CopyFd through the target
// TargetFd (see WriteThroughFromCopy).
struct ThroughOrder
{
    int TargetFd;
    int CopyFd;
    uint64_t ResultAt;
    uint64_t ResultLength;
    uint64_t OldSize;               // the target's length before the write
    const uint8_t* Old;             // its old contents, put back when the write fails; null: not at hand
    int OldFd;                      // or a file that holds them from its offset 0; -1: none
    const int64_t* Times;           // access and modification times to give it, or null
    int Planned;                    // 1: the fault plan may fail the write (OpReplace) and the flush
    const PlatformFile* Unchanged;  // what the target must still be right before the write, or null
    const std::string* Mark;        // the copy's path, to mark the target with, or null
};

// How a write of a result through its file ended.
enum ThroughWrite
{
    ThroughDone = 0,     // the file is the result, on the disk
    ThroughChanged = 1,  // another program appended meanwhile: the file is as it was, with the appended bytes
    ThroughFailed = 2,   // the file is as it was
    ThroughBroken = 3    // the file is partly written: only the copy can complete it
};

// Writes the result through the target: first its part past the target's
// old end, so that a disk too full for a longer result fails before an old
// byte changes, then the rest from offset 0; the file is then cut to the
// result's length, given the times and flushed. Answers a ThroughWrite.
int WriteThroughFromCopy(const ThroughOrder& Order);

// The first step of a replace whose result is written through the source
// (see BeginReplaceFileContents): the source's contents are read and kept,
// the copy of the result is written beside Destination and its write-out
// started.
int BeginThroughSource(PlatformFile* Source, const std::string& Destination, const WritePiece* Pieces, int PieceCount,
                       int KeepTimes, PendingReplace* Pending);

// The second step: the copy is put on the disk and named, the source
// checked, the result written through it from the copy, and the copy
// removed. The caller then ends Pending.
int FinishThroughSource(PendingState* Pending);
