// frameburst with a stack's parts of at most BYTES each instead of 4 GiB, so that a stack in parts
// can be made of a small input, for the readers' checks of multi-file stacks:
//
//   stack-parts BYTES frameburst-arguments...
//
// The exit status is frameburst's; 2 for a BYTES that is no number or a command line frameburst
// would not run.
#include <cstdio>
#include <cstdlib>

#include "conversion.h"
#include "options.h"

int main(int argc, char** argv) {
    char* end = nullptr;
    const unsigned long long bytes = argc > 2 ? std::strtoull(argv[1], &end, 10) : 0;
    if (bytes == 0 || *end != '\0') {
        std::fputs("usage: stack-parts BYTES frameburst-arguments...\n", stderr);
        return 2;
    }
    // argv[1], BYTES, stands where the program's name stands for the parser.
    frameburst::CommandLine command = frameburst::parse_command_line(argc - 1, argv + 1);
    if (command.kind != frameburst::CommandLine::Kind::run) {
        std::fputs("stack-parts: not a command line frameburst runs\n", stderr);
        return 2;
    }
    command.options.stack_part_bytes = bytes;
    return frameburst::run_frameburst(command.options) & 0xFF;
}
