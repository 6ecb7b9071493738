// Putting a complete new file in the place of a destination.
#pragma once

#include "platform/win32/Calls.h"

// Renames the closed temporary file over Destination in one step, flushed to
// the disk before the call returns.
int MoveOver(const std::u16string& TemporaryPath, const std::u16string& Destination);
