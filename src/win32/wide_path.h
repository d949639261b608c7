// Names for the wide (UTF-16) file API of Windows. The program handles every name as UTF-8, as
// the command line gave it; these turn them into the system's form and back.
#pragma once

#include <string>

namespace frameburst {

// The UTF-16 form of the UTF-8 text `utf8`.
std::wstring win32_wide(const char* utf8);

// The UTF-8 form of the UTF-16 text `wide`.
std::string win32_utf8(const wchar_t* wide);

// The name to hand to the wide file API for the UTF-8 name `utf8`. A name that is too long for
// the classic 260-character limit once made absolute is given as an extended-length path
// (\\?\C:\..., \\?\UNC\server\share\...), which the system takes as it stands: it is made
// absolute first, which also turns '/' into '\' and resolves "." and "..". Other names are passed
// as given. Throws std::bad_alloc.
std::wstring win32_file_name(const char* utf8);

}  // namespace frameburst
