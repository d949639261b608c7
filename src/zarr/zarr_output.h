// Every frame converted as a plane of the array of a Zarr store (see zarr_store.h).
#pragma once

#include <cstdint>
#include <memory>

#include "frame_output.h"
#include "zarr_store.h"

namespace frameburst {

// The planes of `store`: frame k (from 0) of the input is its plane (k + 1 - first) / every along
// t, the selection being the conversion's.
std::unique_ptr<FrameOutput> make_zarr_planes(std::unique_ptr<ZarrStore> store);

}  // namespace frameburst
