// Reads and writes of open files, and the failures they run into: the one
// pair of helpers that every read and write of a file's bytes goes through
// (each retries an interrupted call and does all or nothing), the copy of a
// range between two files, the locks that hold a file, and the thread's last
// failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Platform.h"

// The error of the last failing call of this thread, kept before cleaning up
// after it can change errno.
extern thread_local int SavedError;

// Keeps errno as the thread's last failure; answers 0, for use in a return.
int Remember();

// FaultPlanHit, with the planned failure kept as an input/output error.
int PlannedFailure(int Op);

// Answers 1 for an error that says the process or the system ran out of
// descriptors or memory, not that anything is wrong with the file.
int IsOutOfResources(int Error);

// Closes Fd and keeps errno as it was.
void CloseKeepingError(int Fd);

inline int Descriptor(const PlatformFile* File) { return (int)File->Handle; }

// Answers 1 unless the contents of the open file Fd, of File's size, differ
// from what File's first read read, where that read kept their hash (see
// StartFileRead). A read that fails answers 0: what the file holds is not
// known.
int IsAsRead(int Fd, const PlatformFile* File);

// An offset that stands for where the descriptor is (at the end, for a file
// opened to append), in place of a place in the file.
constexpr uint64_t AtPosition = UINT64_MAX;

// Reads Length bytes at offset At of Fd, all of them: a file that ends first
// is a failure. With PlannedOp, the fault plan is asked before each call.
int ReadAt(int Fd, uint8_t* Data, size_t Length, uint64_t At, int PlannedOp = 0);

// Writes the pieces in order from offset At of Fd on, all of them. Where
// the descriptor stands (AtPosition), as many pieces as possible go in one
// call: written apart, a piece that ends inside a page makes the next write
// start in the middle of it, which costs the file system more; a new file is
// written so. At an offset, a piece a call. With PlannedOp, the fault plan
// is asked before each call; Written, when given, tells how many bytes were
// written, also on failure.
int WritePiecesAt(int Fd, const WritePiece* Pieces, int PieceCount, uint64_t At, int PlannedOp = 0,
                  uint64_t* Written = nullptr);

// Writes Length bytes at offset At of Fd, all of them, as WritePiecesAt.
int WriteAt(int Fd, const uint8_t* Data, size_t Length, uint64_t At, uint64_t* Written = nullptr);

// Appends what Fd holds from where it stands to its end to *Text. A file of
// the system, read for what it tells: a failure ends the text, and is not
// kept as the thread's last.
void ReadToEnd(int Fd, std::string* Text);

// A length that stands for everything up to the end of the file.
constexpr uint64_t UntilEnd = UINT64_MAX;

// Copies Length bytes (UntilEnd: up to the end of From) from offset FromAt
// of From to offset ToAt of To (or where To stands), a chunk at a time. Planned: the chunk comes
// from ObtainBuffer and the plan is asked before each write (OpWrite), as
// for a new file; else from the heap, and the plan is not asked, for the way
// back after a failure and for writes that the caller plans itself.
int CopyBytes(int From, uint64_t FromAt, int To, uint64_t ToAt, uint64_t Length, int Planned);


// Holds the file Fd for this program alone: both kinds of lock. Answers 0
// when another program holds either.
int HoldFile(int Fd);

// Opens the regular file at Path for reading only, as a source is opened (a
// link in its last component followed by the link rule, nothing but a
// regular file ever opened). Answers the descriptor, or -1 with the failure
// remembered (LinkOfOtherUser for a link of another user, NotARegularFile
// for no regular file).
int OpenSourceToCopy(const std::string& Path);

// How a file opened only to be read is held until it is read (PlatformFile's
// ReadHold): by a read lease, or, where none can be had, by locks alone, the
// read then checking that the file did not change meanwhile.
constexpr int ReadLeased = 1;
constexpr int ReadUnleased = 2;
