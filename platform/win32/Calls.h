// The one place where the Win32 layer meets the system's headers: the
// switches that choose the wide (UTF-16) functions and a lean windows.h, the
// headers themselves, and the names that older MinGW headers lack. Every file
// of platform/win32/ takes the system's calls from here and tests no switch
// of its own. char16_t and wchar_t are both UTF-16 units on Windows, so paths
// pass to the calls unchanged (Wide, FromWide).
#pragma once

#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>

// A quota reached on the disk.
#ifndef ERROR_DISK_QUOTA_EXCEEDED
#define ERROR_DISK_QUOTA_EXCEEDED 1295L
#endif

#include <cstddef>
#include <string>

static_assert(sizeof(wchar_t) == sizeof(char16_t), "wchar_t holds UTF-16 units on Windows");

inline const wchar_t* Wide(const std::u16string& Text) { return reinterpret_cast<const wchar_t*>(Text.c_str()); }

inline const wchar_t* Wide(const char16_t* Text) { return reinterpret_cast<const wchar_t*>(Text); }

inline std::u16string FromWide(const wchar_t* Text, size_t Length)
{
    return std::u16string(reinterpret_cast<const char16_t*>(Text), Length);
}
