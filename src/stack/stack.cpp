#include "stack.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <new>
#include <utility>

#include "frame_record.h"
#include "ome_xml.h"
#include "output_names.h"

namespace frameburst {

// A part of the stack: its file, where its pages are placed, and the pages added.
struct StackPart {
    std::string name;
    PublishedFile file;
    StackPart* next = nullptr;  // the part after it, once there is one

    // Placement, in page order.
    std::uint64_t end = 0;         // where the next page goes
    std::uint64_t tail_bound = 0;  // the most bytes the placed pages' directories and labels take
    std::uint64_t placed = 0;      // pages placed

    // The pages added, at their turns.
    struct Page {
        std::uint64_t offset = 0;
        std::uint32_t rows_per_strip = 0;
        std::uint16_t compression = 1;
        std::size_t first_count = 0;  // in `counts`
        std::uint32_t strips = 0;
        std::size_t comment_at = 0;  // in `comments`
        std::size_t comment_size = 0;
    };
    std::vector<Page> pages;
    std::vector<std::uint32_t> counts;
    std::string comments;
    std::uint64_t data_end = 0;  // after the pages added
    bool complete = false;       // written whole, to be published at the end of the run
};

namespace {

// The description, padded, takes at most this much; the labels' header block and its size in the
// size table, and pads, 20 more.
constexpr std::uint64_t DESCRIPTION_BOUND = 160;
constexpr std::uint64_t FIXED_TAIL_BOUND = DESCRIPTION_BOUND + 20;

// ImageJ's header block: the magic number, then one metadata type ("labl") and its count; each as
// a 32-bit number in the file's byte order.
constexpr std::uint32_t IJ_MAGIC = 0x494a494a;   // "IJIJ"
constexpr std::uint32_t IJ_LABELS = 0x6c61626c;  // "labl"
constexpr std::uint32_t IJ_HEADER_BYTES = 12;

// The most bytes a page's strip tables, directory, label and label size take.
std::uint64_t page_tail_bound(TiffForm form, std::uint64_t strips, std::uint64_t comment_bytes) {
    // A comment's UTF-16 form takes at most two bytes for each of its bytes.
    return tiff_directory_bound(form, strips) + 4 + 2 * comment_bytes;
}

void pad_even(std::vector<std::uint8_t>& v, std::uint64_t start) {
    if ((start + v.size()) % 2 != 0) {
        v.push_back(0);
    }
}

Failure not_stored(const std::string& name) {
    return failure(Fault::not_stored, name);
}

}  // namespace

std::string stack_imagej_description(std::uint64_t images, double frame_interval) {
    std::string text = "ImageJ=1.11a\nimages=" + std::to_string(images) +
                       "\nframes=" + std::to_string(images) + "\nhyperstack=true\n";
    if (frame_interval > 0) {
        char number[64];
        const auto r = std::to_chars(number, number + sizeof number, frame_interval);
        text += "finterval=" + std::string(number, r.ptr) + "\n";
    }
    return text;
}

void stack_append_label(std::string_view comment, std::vector<std::uint8_t>& out) {
    const auto put = [&out](std::uint32_t unit) {
        out.push_back(static_cast<std::uint8_t>(unit));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    };
    record_comment_characters(comment, [&put](std::uint32_t code) {
        if (code >= 0x10000) {
            code -= 0x10000;
            put(0xD800 + (code >> 10));
            put(0xDC00 + (code & 0x3FF));
        } else {
            put(code);
        }
    });
}

Stack::Stack(StackSettings settings) : settings_(std::move(settings)) {}

Stack::~Stack() {
    discard();
}

const std::string& Stack::part_name(const StackPlace& place) {
    return place.part->name;
}

std::uint64_t Stack::ome_room(std::uint64_t bound) const {
    if (!settings_.ome || settings_.form == TiffForm::big) {
        return 0;
    }
    // The pages still to come, as the input announces them, each with a comment as long as the
    // longest so far, and as many parts as they may open: one each at the most.
    const std::uint64_t expected = settings_.expected_pages;
    if (expected > placed_ + 1) {
        const std::uint64_t more = expected - placed_ - 1;
        bound += more * (ome_plane_bound(ome_longest_comment_) +
                         ome_file_bound(name_component(settings_.name) + ".0000.tif"));
    }
    return bound;
}

Failure Stack::place(std::uint64_t bytes, std::uint64_t strips, std::uint64_t comment_bytes,
                     StackPlace& place) {
    const TiffForm form = settings_.form;
    const std::uint64_t limit =
        form == TiffForm::big ? ~std::uint64_t{0} >> 1 : settings_.part_bytes;
    const std::uint64_t page_bytes = bytes + bytes % 2;
    const std::uint64_t tail = page_tail_bound(form, strips, comment_bytes);
    // With --ome, the document grows with every page, and with every part.
    std::uint64_t ome_bound = 0;
    if (settings_.ome) {
        ome_longest_comment_ = std::max(ome_longest_comment_, comment_bytes);
        ome_bound = ome_bound_ + ome_plane_bound(comment_bytes) +
                    (parts_.empty() ? ome_fixed_bound(name_component(settings_.name)) : 0);
    }
    const auto fits = [&](const StackPart& p, std::uint64_t document) {
        return p.end + page_bytes + p.tail_bound + tail + ome_room(document) <= limit;
    };
    if (parts_.empty() || (parts_.back().placed > 0 && !fits(parts_.back(), ome_bound))) {
        StackPart* const previous = parts_.empty() ? nullptr : &parts_.back();
        StackPart& p = parts_.emplace_back();
        p.name = stack_part_name(settings_.name, parts_.size());
        p.end = std::max(tiff_header_bytes(form), settings_.pixels_at);
        p.data_end = p.end;
        p.tail_bound = FIXED_TAIL_BOUND;
        if (previous != nullptr) {
            previous->next = &p;
            if (settings_.ome && form == TiffForm::classic) {
                ome_closed_room_ =
                    std::min(ome_closed_room_,
                             limit - std::min(limit, previous->end + previous->tail_bound));
            }
        } else {
            oldest_ = &p;
        }
        if (settings_.ome) {
            ome_bound += ome_file_bound(name_component(p.name));
        }
        if (!p.file.create(p.name)) {
            return not_stored(p.name);
        }
    }
    StackPart& p = parts_.back();
    // An OME-TIFF's document that an earlier part has no room for is the whole stack's fault.
    const bool no_room = form == TiffForm::classic && ome_bound > ome_closed_room_;
    if (!fits(p, ome_bound) || no_room) {
        Failure failed = failure(Fault::page_too_large, no_room ? settings_.name : p.name);
        failed.values[0] = settings_.width;
        failed.values[1] = settings_.height;
        return failed;
    }
    place = StackPlace{&p, ++p.placed, p.end};
    p.end += page_bytes;
    p.tail_bound += tail;
    ome_bound_ = ome_bound;
    ++placed_;
    return {};
}

bool Stack::write(const StackPlace& place, std::uint64_t offset, const TiffBuffer* buffers,
                  std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!place.part->file.write_at(offset, buffers[i].data, buffers[i].size)) {
            broken_.store(true);
            return false;
        }
        offset += buffers[i].size;
    }
    return true;
}

Failure Stack::add_page(const StackPlace& place, std::uint32_t rows_per_strip,
                        std::uint16_t compression, const std::vector<std::uint32_t>& strip_counts,
                        std::string_view comment) {
    StackPart& p = *place.part;
    // The pages of the parts before it are all added: those parts are complete (an OME-TIFF's
    // once the document of every part is known, at the end).
    while (!settings_.ome && oldest_ != &p) {
        StackPart& done = *oldest_;
        oldest_ = done.next;
        if (Failure failed = complete_part(done)) {
            return failed;
        }
    }
    StackPart::Page page;
    page.offset = place.offset;
    page.rows_per_strip = rows_per_strip;
    page.compression = compression;
    page.first_count = p.counts.size();
    page.strips = static_cast<std::uint32_t>(strip_counts.size());
    page.comment_at = p.comments.size();
    page.comment_size = comment.size();
    try {
        p.counts.insert(p.counts.end(), strip_counts.begin(), strip_counts.end());
        p.comments.append(comment);
        p.pages.push_back(page);
    } catch (const std::bad_alloc&) {
        return failure(Fault::frame_memory);
    }
    std::uint64_t end = place.offset;
    for (const std::uint32_t count : strip_counts) {
        end += count + count % 2;
    }
    p.data_end = end;
    if (compression != 1) {
        p.end = end;  // placed with room for the most it could take
    }
    return {};
}

Failure Stack::complete_part(StackPart& p, const std::string* ome_description) {
    if (p.pages.empty()) {
        p.file.discard();
        return {};
    }
    const TiffForm form = settings_.form;
    const std::uint64_t N = p.pages.size();
    std::vector<std::uint8_t> tail;
    std::uint64_t written = p.data_end;  // where `tail` begins in the file
    const auto flush = [&]() {
        TiffBuffer b{tail.data(), tail.size()};
        StackPlace at{&p, 0, 0};
        const bool ok = write(at, written, &b, 1);
        written += tail.size();
        tail.clear();
        return ok;
    };
    try {
        // The description.
        const std::string imagej = ome_description != nullptr
                                       ? std::string()
                                       : stack_imagej_description(N, settings_.frame_interval);
        const std::string& description = ome_description != nullptr ? *ome_description : imagej;
        const std::uint64_t description_offset = written;
        if (description.size() < (std::size_t{1} << 20)) {
            tail.insert(tail.end(), description.begin(), description.end());
        } else {
            // An OME-XML document of many pages goes to the file as it is, not copied.
            const TiffBuffer b{description.data(), description.size()};
            if (!write(StackPlace{&p, 0, 0}, written, &b, 1)) {
                return not_stored(p.name);
            }
            written += description.size();
        }
        tail.push_back(0);
        pad_even(tail, written);

        // The labels, when some page has a comment.
        std::vector<std::uint32_t> ij_counts;
        std::uint64_t ij_counts_offset = 0;
        std::uint64_t ij_data_offset = 0;
        std::uint64_t ij_bytes = 0;
        std::vector<std::uint8_t> ij_inline;
        if (ome_description == nullptr && !p.comments.empty()) {
            std::vector<std::uint8_t> label;
            ij_counts.push_back(IJ_HEADER_BYTES);
            for (const StackPart::Page& page : p.pages) {
                label.clear();
                stack_append_label(
                    std::string_view(p.comments).substr(page.comment_at, page.comment_size), label);
                ij_counts.push_back(static_cast<std::uint32_t>(label.size()));
                ij_bytes += label.size();
            }
            ij_bytes += IJ_HEADER_BYTES;
            ij_counts_offset = written + tail.size();
            for (const std::uint32_t c : ij_counts) {
                tiff_put32(tail, c);
            }
            ij_data_offset = written + tail.size();
            tiff_put32(tail, IJ_MAGIC);
            tiff_put32(tail, IJ_LABELS);
            tiff_put32(tail, static_cast<std::uint32_t>(N));
            for (const StackPart::Page& page : p.pages) {
                stack_append_label(
                    std::string_view(p.comments).substr(page.comment_at, page.comment_size), tail);
                if (tail.size() >= (std::size_t{1} << 20) && !flush()) {
                    return not_stored(p.name);
                }
            }
            pad_even(tail, written);
        }

        // The directories, chained.
        std::vector<std::uint64_t> offsets;
        const auto make_page = [&](std::size_t i) {
            const StackPart::Page& e = p.pages[i];
            offsets.clear();
            std::uint64_t at = e.offset;
            for (std::uint32_t s = 0; s < e.strips; ++s) {
                const std::uint32_t c = p.counts[e.first_count + s];
                offsets.push_back(at);
                at += c + c % 2;
            }
            TiffPage page;
            page.form = form;
            page.width = static_cast<std::uint32_t>(settings_.width);
            page.height = static_cast<std::uint32_t>(settings_.height);
            page.compression = e.compression;
            page.rows_per_strip = e.rows_per_strip;
            page.strip_offsets = offsets.data();
            page.strip_counts = p.counts.data() + e.first_count;
            page.strip_count = e.strips;
            if (i == 0) {
                page.has_description = true;
                page.description = description;
                page.description_offset = description_offset;
                if (!ij_counts.empty()) {
                    page.ij_blocks = static_cast<std::uint32_t>(ij_counts.size());
                    page.ij_counts = ij_counts.data();
                    page.ij_counts_offset = ij_counts_offset;
                    page.ij_bytes = ij_bytes;
                    page.ij_data_offset = ij_data_offset;
                }
            }
            return page;
        };
        std::uint64_t first_directory = 0;
        for (std::size_t i = 0; i < N; ++i) {
            const TiffPage page = make_page(i);
            const std::uint64_t at = written + tail.size();
            const std::uint64_t next_strips = i + 1 < N ? p.pages[i + 1].strips : 0;
            const std::uint64_t directory = tiff_append_directory(page, at, next_strips, tail);
            if (i == 0) {
                first_directory = directory;
            }
            if (tail.size() >= (std::size_t{1} << 20) && !flush()) {
                return not_stored(p.name);
            }
        }
        const std::uint64_t file_end = written + tail.size();
        std::vector<std::uint8_t> header;
        tiff_append_header(form, first_directory, header);
        const bool stored = flush() && p.file.write_at(0, header.data(), header.size()) &&
                            p.file.resize(file_end) && p.file.finish(settings_.sync);
        if (!stored) {
            p.file.discard();
            return not_stored(p.name);
        }
    } catch (const std::bad_alloc&) {
        p.file.discard();
        return failure(Fault::frame_memory);
    }
    p.complete = true;
    // What was kept for the directories is needed no more.
    std::vector<StackPart::Page>().swap(p.pages);
    std::vector<std::uint32_t>().swap(p.counts);
    std::string().swap(p.comments);
    return {};
}

Failure Stack::complete_ome_parts() {
    // The parts that have pages, in order, and the number of the first plane of each.
    std::vector<StackPart*> parts;
    std::vector<std::uint64_t> first_planes;
    OmeImage image;
    image.name = name_component(settings_.name);
    image.width = static_cast<std::uint32_t>(settings_.width);
    image.height = static_cast<std::uint32_t>(settings_.height);
    image.first_frame = settings_.first_frame;
    image.every = settings_.every;
    image.frame_interval = settings_.sequence_interval;
    image.time_increment = settings_.frame_interval;
    for (StackPart* p = oldest_; p != nullptr && !p->pages.empty(); p = p->next) {
        parts.push_back(p);
        first_planes.push_back(image.planes);
        image.planes += p->pages.size();
    }
    if (parts.empty()) {
        return {};
    }
    image.comment = [&](std::uint64_t k) {
        const auto after = std::upper_bound(first_planes.begin(), first_planes.end(), k);
        const auto i = static_cast<std::size_t>(after - first_planes.begin()) - 1;
        const StackPart& p = *parts[i];
        const StackPart::Page& page = p.pages[k - first_planes[i]];
        return std::string_view(p.comments).substr(page.comment_at, page.comment_size);
    };
    try {
        if (parts.size() > 1) {
            for (std::size_t i = 0; i < parts.size(); ++i) {
                image.files.push_back(OmeFile{name_component(parts[i]->name), ome_random_uuid(),
                                              first_planes[i], parts[i]->pages.size()});
            }
        }
        // Each part's document is the first part's with the part's own UUID on the OME element,
        // the first UUID in it, put in its place. The comments are read from the parts, so the
        // document is made before any part is complete.
        std::string document = ome_xml(image, 0);
        const std::size_t own_uuid = parts.size() > 1 ? document.find(image.files[0].uuid) : 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) {
                document.replace(own_uuid, image.files[i].uuid.size(), image.files[i].uuid);
            }
            if (Failure failed = complete_part(*parts[i], &document)) {
                return failed;
            }
        }
    } catch (const std::bad_alloc&) {
        return failure(Fault::frame_memory);
    }
    oldest_ = parts.back()->next;
    return {};
}

void Stack::remove_parts_beyond(std::uint64_t parts) {
    for (std::uint64_t part = parts + 1; part <= settings_.last_part_standing; ++part) {
        const std::string name = stack_part_name(settings_.name, part);
        if (output_file_kind(name.c_str()) == OutputKind::regular) {
            output_file_remove(name.c_str());
        }
    }
}

Failure Stack::finish() {
    // A page's bytes that could not be written leave FILE not stored.
    Failure failed = broken_.load() ? not_stored(settings_.name) : Failure{};
    if (!failed && settings_.ome) {
        failed = complete_ome_parts();
    }
    while (!failed && oldest_ != nullptr) {
        StackPart& p = *oldest_;
        oldest_ = p.next;
        failed = complete_part(p);
    }
    if (failed) {
        discard();
        return failed;
    }
    // The parts after the first, then FILE itself, as one output: FILE stands only when every
    // part does, so that a run that ends before stands nothing under FILE, and --no-clobber finds
    // a whole stack there or none.
    std::vector<PublishedFile*> members;
    for (std::size_t i = 1; i < parts_.size() && parts_[i].complete; ++i) {
        members.push_back(&parts_[i].file);
    }
    if (parts_.empty() || !parts_[0].complete) {
        return {};  // no page
    }
    // The names were checked against the input before the run; a file system that takes two
    // names for one (letter case, a short form) may still lead a part's name to the input.
    for (const StackPart& p : parts_) {
        if (p.complete && output_file_identity(p.name.c_str()) == settings_.input) {
            discard();
            return not_stored(p.name);
        }
    }
    PublishedSet set;
    set.members = members.data();
    set.count = members.size();
    set.commit = &parts_[0].file;
    set.mode = settings_.mode;
    set.replacing = settings_.replacing;
    set.durable = settings_.sync;
    // Parts beyond the last are an earlier stack's under the same name: they go once FILE stands.
    set.after_commit = [this, parts = members.size() + 1]() noexcept {
        try {
            remove_parts_beyond(parts);
        } catch (const std::bad_alloc&) {
            // They stay for the next run on this stack, which replaces or removes them.
        }
    };
    std::string failed_name;
    switch (publish_set(set, failed_name)) {
        case PublishStatus::published:
            return {};
        case PublishStatus::kept:
            failed = failure(Fault::stack_taken, settings_.name);
            break;
        case PublishStatus::failed:
            failed = not_stored(failed_name);
            break;
    }
    discard();
    return failed;
}

void Stack::discard() noexcept {
    for (StackPart& p : parts_) {
        p.file.discard();
    }
    oldest_ = nullptr;
}

// ---- one worker's pages ----

Failure StackPageWriter::begin(const StackPlace* place, std::uint64_t comment_bytes,
                               const TiffCompression& compression,
                               std::function<bool()> wait_turn) {
    compressed_ = compression.deflater != nullptr;
    placed_ = place != nullptr;
    place_ = place != nullptr ? *place : StackPlace{};
    at_ = place_.offset;
    comment_bytes_ = comment_bytes;
    wait_turn_ = std::move(wait_turn);
    held_.clear();
    failed_ = Failure{};
    const StackSettings& s = stack_.settings();
    return encoder_.begin_page(*this, s.name.c_str(), s.width, s.height, 16, compression);
}

Failure StackPageWriter::write_rows(const std::uint16_t* const* rows, std::int32_t count) {
    Failure failed = encoder_.write_rows(rows, count);
    if (failed && failed_) {
        failed = failed_;  // what the stack found
    } else if (failed && placed_ && failed.fault != Fault::frame_memory) {
        failed = not_stored(Stack::part_name(place_));
    }
    return failed;
}

bool StackPageWriter::place_now(std::uint64_t bytes) {
    const std::uint32_t rows = encoder_.rows_per_strip();
    const auto height = static_cast<std::uint64_t>(stack_.settings().height);
    const std::uint64_t strips = rows == 0 ? 1 : (height + rows - 1) / rows;
    failed_ = stack_.place(bytes, strips, comment_bytes_, place_);
    if (failed_) {
        return false;
    }
    placed_ = true;
    at_ = place_.offset;
    return true;
}

bool StackPageWriter::write_held() {
    TiffBuffer b{held_.data(), held_.size()};
    const bool ok = held_.empty() || stack_.write(place_, at_, &b, 1);
    at_ += held_.size();
    held_.clear();
    return ok;
}

bool StackPageWriter::append(TiffBuffer* buffers, std::size_t count) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        total += buffers[i].size;
    }
    if (!placed_) {
        if (held_.size() + total <= HELD_BYTES) {
            try {
                for (std::size_t i = 0; i < count; ++i) {
                    const auto* b = static_cast<const std::uint8_t*>(buffers[i].data);
                    held_.insert(held_.end(), b, b + buffers[i].size);
                }
            } catch (const std::bad_alloc&) {
                failed_ = failure(Fault::frame_memory);
                return false;
            }
            return true;
        }
        // More than is held: the page is placed at its turn, with room for the most it can take.
        if (!wait_turn_() || !place_now(encoder_.bytes_bound()) || !write_held()) {
            return false;
        }
    }
    if (gather_) {
        // Pages placed in advance come in file order: they are gathered while they follow one
        // another in the same part.
        if (!gathered_.empty() &&
            (gathered_place_.part != place_.part || gathered_at_ + gathered_.size() != at_ ||
             gathered_.size() + total > GATHER_BYTES) &&
            !flush()) {
            return false;
        }
        if (total < GATHER_BYTES) {
            try {
                if (gathered_.empty()) {
                    gathered_.reserve(GATHER_BYTES);
                    gathered_place_ = place_;
                    gathered_at_ = at_;
                }
                for (std::size_t i = 0; i < count; ++i) {
                    const auto* b = static_cast<const std::uint8_t*>(buffers[i].data);
                    gathered_.insert(gathered_.end(), b, b + buffers[i].size);
                }
                at_ += total;
                return true;
            } catch (const std::bad_alloc&) {
                failed_ = failure(Fault::frame_memory);
                return false;
            }
        }
    }
    const bool ok = stack_.write(place_, at_, buffers, count);
    at_ += total;
    return ok;
}

bool StackPageWriter::flush() {
    TiffBuffer b{gathered_.data(), gathered_.size()};
    const bool ok = gathered_.empty() || stack_.write(gathered_place_, gathered_at_, &b, 1);
    gathered_.clear();
    return ok;
}

bool StackPageWriter::write_at(std::uint64_t, const void*, std::size_t) {
    return false;  // a page has no header of its own
}

Failure StackPageWriter::settle(std::string_view comment) {
    if (!encoder_.complete()) {
        return not_stored(stack_.settings().name);
    }
    // A page whose strips are all held is placed now, with its size known. Pages gathered for an
    // earlier part are written before that part is completed.
    bool ok = (placed_ || (place_now(held_.size()) && write_held())) &&
              (gathered_.empty() || gathered_place_.part == place_.part || flush());
    if (ok) {
        failed_ = stack_.add_page(place_, encoder_.rows_per_strip(), compressed_ ? 8 : 1,
                                  encoder_.strip_counts(), comment);
        ok = !failed_;
    }
    encoder_.stop();
    if (ok) {
        return {};
    }
    return failed_ ? failed_ : not_stored(Stack::part_name(place_));
}

void StackPageWriter::discard() noexcept {
    encoder_.stop();
    held_.clear();
}

}  // namespace frameburst
