// Files as handles: the open of a file that is to be rewritten, its reads,
// the writes of every new file, and the failure that each call leaves for
// LastFailureKind. Every read and write of this layer goes through ReadAt and
// WriteAt, which do all that they are asked or fail. Paths given to these
// functions are as the system is to see them (see SystemPath).
#pragma once

#include "platform/win32/Calls.h"

#include <cstdint>

#include "platform/Platform.h"

// Keeps the system's last error as the thread's last failure; answers 0.
int Remember();

// Keeps Error as the thread's last failure; answers 0.
int FailWith(DWORD Error);

// The error kept last, so that a way back after a failure can put it back
// (FailWith) once it has run.
DWORD RememberedError();

// FaultPlanHit, with the planned failure kept as a device error. Op 0 is
// never planned to fail.
int PlannedFailure(int Op);

HANDLE HandleOf(const PlatformFile* File);

// Opens the existing file at Path for Access, shared with no one. Answers the
// handle, or INVALID_HANDLE_VALUE with the system's last error.
HANDLE OpenUnshared(const std::u16string& Path, DWORD Access);

// Opens the existing file or folder at Path only to ask about it: no access,
// shared with everyone; a link or junction is followed.
HANDLE OpenToAsk(const std::u16string& Path);

// Cuts or extends the file Handle to Length bytes. The failure is the
// caller's to keep.
int CutAt(HANDLE Handle, uint64_t Length);

// Reads Length bytes at offset At of Handle into Data, all of them. With Op,
// each call of the system first asks the fault plan.
int ReadAt(HANDLE Handle, uint8_t* Data, size_t Length, uint64_t At, int Op);

// Writes Length bytes of Data at offset At of Handle, all of them; a write
// that takes nothing is a full disk. With Op, as ReadAt.
int WriteAt(HANDLE Handle, const uint8_t* Data, size_t Length, uint64_t At, int Op);


// Writes every piece in turn from offset At of Handle on, each call planned
// as a write (OpWrite).
int WritePieces(HANDLE Handle, uint64_t At, const WritePiece* Pieces, int PieceCount);

// Copies Length bytes at FromAt of From to ToAt of To, a chunk at a time; the
// writes ask the fault plan as WriteOp (0: not planned).
int CopyBytes(HANDLE From, uint64_t FromAt, HANDLE To, uint64_t ToAt, uint64_t Length, int WriteOp);

// Puts what was written to Handle on the disk; planned as OpFlush.
int FlushToDisk(HANDLE Handle);
