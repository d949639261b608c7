// Every frame converted as a page of one stack (see stack.h), in frame order.
#pragma once

#include <cstdint>
#include <memory>

#include "frame_output.h"
#include "stack.h"

namespace frameburst {

// Where an uncompressed stack's pixel data begins: on a page of memory of its own. Each frame's
// pixel bytes are then copied into whole pages of the file; at offset 8, right after the header,
// 2000 frames of 256 x 256 samples took 1.07 to 1.10 times as long on tmpfs.
inline constexpr std::uint64_t STACK_PIXELS_AT = 4096;

// The pages of a stack of `settings` (its pixels_at aside, which follows the compression):
// compressed at `compress_level` (0: not), their strips of COMPRESSED_STRIP_BYTES. With `gather`,
// for one worker alone, uncompressed pages are gathered into large writes.
std::unique_ptr<FrameOutput> make_stack_pages(StackSettings settings, int compress_level,
                                              bool gather);

}  // namespace frameburst
