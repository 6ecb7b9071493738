// Paths as the wide file functions see them: the extended-length form
// ("\\?\") that lets a path be longer than MAX_PATH, made in one place
// (SystemPath) and taken off in one (PlainPath); roots; final paths; the
// names of a file.
#pragma once

#include "platform/win32/Calls.h"

#include <vector>

// Answers Path as the wide file functions are to see it: unchanged while it
// is short, else in the extended-length form.
std::u16string SystemPath(const std::u16string& Path);

// Answers Path without an extended-length prefix that the system put there.
std::u16string PlainPath(const std::u16string& Path);

// Answers the length of the root of an absolute path: 3 for "C:\", the
// length of "\\server\share\" for a UNC path, 0 when there is none.
size_t RootLength(const std::u16string& Path);

// Answers the path that names the open file itself, with every link on the
// way resolved, in the extended-length form; the empty string when the
// system does not tell.
std::u16string FinalPathOf(HANDLE Handle);

// Answers the path of every name of the open file Handle, in the
// extended-length form; none where the system does not list the names of a
// file (NTFS does; Wine does not).
std::vector<std::u16string> NamesOf(HANDLE Handle);

// Answers the final path of the existing file or folder at Path in the plain
// form, the empty string when it cannot be opened.
std::u16string FinalPathOfName(const std::u16string& Path);
