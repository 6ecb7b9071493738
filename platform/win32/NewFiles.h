// New files beside a destination, under temporary names: made without
// sharing, named for their own identity, written, and removed when they are
// not to be used.
#pragma once

#include "platform/win32/Calls.h"

#include <cstdint>

// The temporary path beside Destination whose number is bound to the file of
// Information (see BoundTemporaryNumber), as the system is to see it.
std::u16string BoundTemporaryPath(const std::u16string& Destination, const BY_HANDLE_FILE_INFORMATION& Information,
                                  int Kind, int Attempt);

// A file that is to get a temporary name: a new one, created under it, or an
// open one, renamed to it.
struct NameTaking
{
    HANDLE Handle;      // the open file; a new one's once it is created
    int Create;         // 1: create the file under the name, with Access and Attributes; 0: rename Handle
    DWORD Access;       // for a new file
    DWORD Attributes;
};

// Gives the file of Taking the first free one of the names beside Destination
// bound to the identity of Information with Kind. Answers 1 with *Path set;
// 0 with the system's last error when a name is refused for another reason
// than that it is taken, or every one is taken.
int TakeBoundName(NameTaking* Taking, const std::u16string& Destination,
                  const BY_HANDLE_FILE_INFORMATION& Information, int Kind, std::u16string* Path);

// Creates a new temporary file beside Destination with the given attributes,
// shared with no one, so that another run cannot take it for a stale one and
// delete it while it is written, under the name bound to its own volume and
// index. Answers the handle, or INVALID_HANDLE_VALUE.
HANDLE CreateTemporaryFile(const std::u16string& Destination, DWORD Attributes, std::u16string* TemporaryPath);

// Creates a file beside Destination under a random temporary name, read and
// written, shared with no one and gone when it is closed, whatever becomes
// of the program. Answers the handle, or INVALID_HANDLE_VALUE.
HANDLE CreateScratchFile(const std::u16string& Destination);

// Closes (when Handle is open) and removes a temporary file that is not to
// be used.
void DiscardTemporaryFile(HANDLE Handle, const std::u16string& TemporaryPath);
