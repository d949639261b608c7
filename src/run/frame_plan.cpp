/*
 * Decides, per frame, whether it is converted, how its file is published and whether the record
 * lists it, and checks what already stands under a frame's name for --no-clobber. plan_frame forms
 * the name only where it is needed, and calls output_standing only for selected frames with
 * --no-clobber outside a stack or store.
 */
#include "frame_plan.h"

#include <cstdio>
#include <memory>

#include "input_file.h"
#include "tiff_check.h"

namespace frameburst {

Standing output_standing(const std::string& name, const HIS_Header& header) {
    // Only a regular file is opened and checked; a directory, stream or other kind counts as
    // taken.
    switch (output_file_kind(name.c_str())) {
        case OutputKind::none:
            return Standing::none;
        case OutputKind::regular:
            break;
        case OutputKind::directory:
        case OutputKind::stream:
        case OutputKind::other:
            return Standing::taken;
    }
    return his_visit_file_at(
        name.c_str(), Standing::taken, [&](const auto& read, std::uint64_t size) {
            switch (tiff_check_structure(read, size, header.width, header.height)) {
                case TiffStanding::complete:
                    return Standing::complete;
                case TiffStanding::cut:
                    return Standing::cut;
                case TiffStanding::foreign:
                    break;
            }
            return Standing::taken;
        });
}

FramePlan plan_frame(const Options& o, bool converting, bool recording, std::uint32_t frame_count,
                     std::uint64_t k, const HIS_Header& header, std::string& name) {
    FramePlan plan;
    // selects counts frames from 1, hence k + 1; with --info, converting is false and no frame is
    // selected.
    const bool selected = converting && o.selects(k + 1);
    // A stack's pages and a store's planes have no names of their own.
    const bool stacking = !o.stack.empty() || !o.zarr.empty();
    if (!stacking && (selected || (recording && !converting))) {
        frame_name(o.prefix, frame_count, k, name);
    }
    Standing standing = Standing::none;
    if (selected && o.no_clobber && !stacking) {
        standing = output_standing(name, header);
    }
    // With --no-clobber, complete is listed but not converted, cut is converted with replace, and
    // taken is neither converted nor listed.
    plan.convert = selected && (standing == Standing::none || standing == Standing::cut);
    // keep_existing only when nothing stood at planning, so a name filled after the check is not
    // overwritten.
    plan.mode = standing == Standing::none && o.no_clobber && !stacking ? PublishMode::keep_existing
                                                                        : PublishMode::replace;
    // The record lists every frame whose file stands at the end (with --no-clobber, those found
    // there too), and with --info every frame present.
    plan.taken = standing == Standing::taken;
    plan.listed = recording && (selected || !converting) && !plan.taken;
    return plan;
}

}  // namespace frameburst
