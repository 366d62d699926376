// Names between the layer's UTF-8 bytes and the wide-character services of Windows.
// Internal to qlib/os/win32.
#pragma once

#include <string>

// The layer's own error code (the system leaves codes with bit 29 to applications) for a
// name refused by os_is_reserved_name before the system sees it.
const unsigned long OS_ERROR_RESERVED_NAME = 0x20000000ul | 0x51ul;

// Text in UTF-16: UTF-8 where it is valid UTF-8, else read in the ANSI code page. False only
// when it cannot be converted at all (the reason set as the last error).
bool os_wide_text(const char* text, std::wstring* out);

// The system's spelling of a UTF-8 path: UTF-16, and a path too long for the plain form
// made absolute in the "\\?\" (or "\\?\UNC\" for a share) form. A path that is not valid
// UTF-8 (a name stored in a code page) is read in the ANSI code page. False only when the
// path cannot be converted at all (the reason set as the last error).
bool os_wide_path(const char* path, std::wstring* out);

// path made absolute by the system's full-path rules ('/' and "." and ".." resolved) after
// prefix (the "\\?\" or the "\??\" form), a share's "\\server" as "UNC\server"; false when it cannot.
bool os_prefixed_absolute_path(const std::wstring& path, const wchar_t* prefix, std::wstring* out);

// A name the system gave in UTF-16, as the layer's UTF-8 bytes.
std::string os_utf8_name(const wchar_t* name);

// True when the last component of a path is a name Windows reserves for a device ("COM1",
// "aux.tga") or one it cannot keep as spelled (ending in a dot or a space).
bool os_is_reserved_name(const char* path);
