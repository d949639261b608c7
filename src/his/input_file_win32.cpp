#include <new>
#include <string>

#include "input_file.h"
#include "wide_path.h"

namespace frameburst {

std::FILE* his_open_input(const char* name) {
    try {
        return ::_wfopen(win32_file_name(name).c_str(), L"rb");
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace frameburst
