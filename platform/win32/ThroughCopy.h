// The write through a file of more than one name, by way of a copy of its
// result beside it (see ResultCopy.h).
#pragma once

#include "platform/win32/Calls.h"

#include <string>

#include "platform/Platform.h"

// Rewrites the source, a file of more than one name that must stay one file,
// through itself. Destination is its path as the system is to see it and
// Information what the system tells of it. Answers a ReplaceResult; the
// source stays open.
int ReplaceThroughCopy(PlatformFile* Source, const std::u16string& Destination,
                       const BY_HANDLE_FILE_INFORMATION& Information, const WritePiece* Pieces, int PieceCount,
                       int KeepTimes);

// Answers the name that the bytes of a copy's header keep (UTF-16LE), and
// whether it is one component.
int NameOfBytes(const std::string& Bytes, std::u16string* Name);
