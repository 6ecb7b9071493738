// The search of a folder's entries that every listing of this layer uses.
#pragma once

#include "platform/win32/Calls.h"

#include "platform/Platform.h"

// Starts the search of Pattern (a folder's path with "\*.*", as the system is
// to see it) and delivers its first entry. Answers the search, or
// INVALID_HANDLE_VALUE with the system's last error; FindClose ends it.
HANDLE FindFirstEntry(const std::u16string& Pattern, FolderEntry* First);

// Delivers the next entry of Search; answers 0 at the end and on any error.
int FindNextEntry(HANDLE Search, FolderEntry* Entry);
