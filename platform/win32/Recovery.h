// What a stopped run left behind: a write through a file that a copy beside
// it can complete, and temporary files.
#pragma once

#include "platform/win32/Calls.h"

// Before the file Handle, of Information and opened as Path, is read:
// completes a write through it that a stopped run left unfinished, from the
// copy beside whichever of its names the run wrote through. Answers an
// OpenRefusal: none when nothing was pending or it is complete now
// (Information is then the file's after it), in use when a copy is there
// that could not be used.
int FinishInterruptedWrite(HANDLE Handle, const std::u16string& Path, BY_HANDLE_FILE_INFORMATION* Information);
