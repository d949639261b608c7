#include "input_file.h"

namespace frameburst {

std::FILE* his_open_input(const char* name) {
    return std::fopen(name, "rb");
}

}  // namespace frameburst
