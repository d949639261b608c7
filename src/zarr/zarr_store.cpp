#include "zarr_store.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "deflate.h"
#include "input_file.h"
#include "output_file.h"

namespace frameburst {

namespace {

constexpr const char* MARKER = ".frameburst";

// The complete bands that may wait to be written until a frame's turn has passed.
constexpr std::size_t READY_BANDS = 2;

// Appends `count` 16-bit samples to `out` as little-endian bytes, whatever the host.
void put_samples(const std::uint16_t* samples, std::uint64_t count, std::uint8_t* out) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, samples, static_cast<std::size_t>(count) * 2);
    } else {
        for (std::uint64_t i = 0; i < count; ++i) {
            out[2 * i] = static_cast<std::uint8_t>(samples[i] & 0xff);
            out[2 * i + 1] = static_cast<std::uint8_t>(samples[i] >> 8);
        }
    }
}

bool is_number(std::string_view entry) {
    return !entry.empty() && entry.size() <= 19 &&
           std::all_of(entry.begin(), entry.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `name` is a directory itself, not a link to one.
bool is_directory_entry(const std::string& name) {
    return output_file_kind(name.c_str()) == OutputKind::directory &&
           output_file_entry_identity(name.c_str()) == output_file_identity(name.c_str());
}

void remove_tree(const std::string& name);

// Removes everything in the directory `name`; links are removed, never followed.
void remove_entries(const std::string& name) {
    std::vector<std::string> entries;
    output_file_list(name.c_str(),
                     [&](const char* entry, std::uint64_t) { entries.emplace_back(entry); });
    for (const std::string& entry : entries) {
        const std::string path = name + "/" + entry;
        if (is_directory_entry(path)) {
            remove_tree(path);
        } else {
            output_file_remove(path.c_str());
        }
    }
}

// Removes the directory `name` and everything in it.
void remove_tree(const std::string& name) {
    remove_entries(name);
    output_file_remove_directory(name.c_str());
}

// Removes the temporary files under `name` that no process holds: what runs that could not clean
// up (SIGKILL, a crash) left where files are not created unnamed.
void remove_strays(const std::string& name) {
    std::vector<std::string> entries;
    output_file_list(name.c_str(),
                     [&](const char* entry, std::uint64_t) { entries.emplace_back(entry); });
    for (const std::string& entry : entries) {
        const std::string path = name + "/" + entry;
        std::string_view stem;
        if (publish_temporary_parts(entry, stem)) {
            publish_remove_stray(path);
        } else if (is_directory_entry(path)) {
            remove_strays(path);
        }
    }
}

// The text of a small file; false when it cannot be read or is larger than `most` bytes.
bool read_small_file(const std::string& name, std::size_t most, std::string& text) {
    std::FILE* const f = his_open_input(name.c_str());
    if (f == nullptr) {
        return false;
    }
    text.assign(most + 1, '\0');
    const std::size_t got = std::fread(text.data(), 1, text.size(), f);
    const bool ok = std::ferror(f) == 0 && got <= most;
    std::fclose(f);
    text.resize(got);
    return ok;
}

}  // namespace

// The samples of one row of chunks along t and y. Uncompressed chunks that hold whole rows are
// written straight into their file (unnamed until the band is complete) at each row's place, while
// the rows are in the processor's cache; the others are gathered in memory and written at the end.
struct ZarrStoreBand {
    std::uint64_t ti = 0;
    std::uint64_t yj = 0;
    std::vector<std::uint8_t> bytes;  // chunks x frames x rows x width samples, little-endian
    std::uint64_t filled = 0;         // frames whose rows of the band are all in
    bool direct = false;              // written into `file`, not gathered in `bytes`
    bool kept = false;                // direct, and the chunk stands already: nothing to write
    bool mended = false;              // direct, over a chunk file cut short that stood there
    PublishedFile file;
};

ZarrStanding zarr_standing(const std::string& directory, const ZarrConversion& conversion) {
    switch (output_file_kind(directory.c_str())) {
        case OutputKind::none:
            return ZarrStanding::none;
        case OutputKind::directory:
            break;
        case OutputKind::regular:
        case OutputKind::stream:
        case OutputKind::other:
            return ZarrStanding::not_directory;
    }
    // Temporary files of runs that could not clean up are nobody's files.
    bool empty = true;
    output_file_list(directory.c_str(), [&](const char* entry, std::uint64_t) {
        std::string_view stem;
        empty = empty && publish_temporary_parts(entry, stem);
    });
    if (empty) {
        return ZarrStanding::none;
    }
    const std::string base = directory + "/";
    const bool marked = output_file_kind((base + MARKER).c_str()) == OutputKind::regular;
    const bool finished = output_file_kind((base + "0/.zarray").c_str()) == OutputKind::regular;
    const bool grouped = output_file_kind((base + ".zgroup").c_str()) == OutputKind::regular ||
                         output_file_kind((base + ".zattrs").c_str()) == OutputKind::regular;
    if (!marked && !finished && !grouped) {
        return ZarrStanding::not_store;
    }
    std::string text;
    ZarrConversion found;
    const bool ours = marked && conversion.input_bytes != 0 &&
                      read_small_file(base + MARKER, 4096, text) &&
                      zarr_parse_conversion(text, found) && found == conversion;
    return !ours      ? ZarrStanding::foreign
           : finished ? ZarrStanding::finished
                      : ZarrStanding::unfinished;
}

ZarrFiller::ZarrFiller(ZarrStore& store) : store_(store) {
    if (store.settings().level > 0) {
        deflater_ = std::make_unique<Deflater>(store.settings().level);
        if (!deflater_->usable()) {
            throw std::bad_alloc();
        }
    }
}

ZarrFiller::~ZarrFiller() = default;

void ZarrFiller::begin(std::uint64_t t) {
    t_ = t;
    row_ = 0;
}

Failure ZarrFiller::write_rows(const std::uint16_t* const* rows, std::uint64_t count) {
    const ZarrSettings& s = store_.settings();
    const std::uint64_t ct = s.chunks.t;
    const std::uint64_t cy = s.chunks.y;
    const std::size_t row_bytes = static_cast<std::size_t>(s.width * 2);
    for (std::uint64_t i = 0; i < count;) {
        const std::uint64_t ti = t_ / ct;
        const std::uint64_t yj = row_ / cy;
        if (band_ == nullptr || band_ti_ != ti || band_yj_ != yj) {
            band_ = nullptr;
            if (Failure f = store_.band_for(t_, row_, band_)) {
                return f;
            }
            band_ti_ = ti;
            band_yj_ = yj;
        }
        const std::uint64_t band_end = std::min(s.height, (yj + 1) * cy);
        const std::uint64_t n = std::min(count - i, band_end - row_);
        const std::uint64_t at = ((t_ % ct) * cy + row_ % cy) * row_bytes;
        if (!band_->direct) {
            for (std::uint64_t r = 0; r < n; ++r) {
                put_samples(rows[i + r], s.width, band_->bytes.data() + at + r * row_bytes);
            }
        } else if (!band_->kept) {
            // One write for the rows: as they lie when they follow each other in memory as
            // little-endian samples, else gathered.
            bool adjacent = std::endian::native == std::endian::little;
            const auto first = reinterpret_cast<std::uintptr_t>(rows[i]);
            for (std::uint64_t r = 1; adjacent && r < n; ++r) {
                adjacent = reinterpret_cast<std::uintptr_t>(rows[i + r]) == first + r * row_bytes;
            }
            const void* data = rows[i];
            if (!adjacent) {
                rows_.resize(static_cast<std::size_t>(n) * row_bytes);
                for (std::uint64_t r = 0; r < n; ++r) {
                    put_samples(rows[i + r], s.width, rows_.data() + r * row_bytes);
                }
                data = rows_.data();
            }
            if (!band_->file.write_at(at, data, static_cast<std::size_t>(n) * row_bytes)) {
                return store_.not_stored();
            }
        }
        i += n;
        row_ += n;
        if (row_ == band_end) {
            band_ = nullptr;  // the band may be written and gone once its frames are all in
            // Complete bands wait for the frame's turn to pass, but no more than a few: a frame
            // split into many chunks writes them as it goes.
            if (store_.row_done(t_, row_ - 1)) {
                if (Failure f = store_.write_ready_bands(*this)) {
                    return f;
                }
            }
        }
    }
    return {};
}

ZarrStore::ZarrStore(ZarrSettings settings) : settings_(std::move(settings)) {
    array_ = settings_.directory + "/0/";
    band_bytes_ = settings_.chunks.t * settings_.chunks.y * settings_.width * 2;
    settled_end_ = settings_.first_t;
}

ZarrStore::~ZarrStore() = default;

std::string ZarrStore::chunk_name(std::uint64_t i, std::uint64_t j, std::uint64_t k) const {
    return array_ + zarr_chunk_key(i, j, k);
}

Failure ZarrStore::not_stored() const {
    Failure f = failure(Fault::not_stored, settings_.given);
    return f;
}

Failure ZarrStore::band_for(std::uint64_t t, std::uint64_t row, Band*& out) {
    const std::uint64_t ti = t / settings_.chunks.t;
    const std::uint64_t yj = row / settings_.chunks.y;
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const std::unique_ptr<Band>& b : bands_) {
        if (b->ti == ti && b->yj == yj) {
            out = b.get();
            return {};
        }
    }
    auto band = std::make_unique<Band>();
    band->ti = ti;
    band->yj = yj;
    const ZarrExtent& c = settings_.chunks;
    // Written straight into its file once the directory is the run's. Where nothing stood, the
    // first band claims it; an earlier store is replaced only by the first chunk written whole,
    // so that a fault before it leaves that store as it stands.
    band->direct = settings_.level == 0 && c.x == settings_.width;
    if (band->direct && !claimed_ && settings_.start == ZarrStart::fresh) {
        if (Failure f = claim_locked()) {
            return f;
        }
    }
    band->direct = band->direct && claimed_;
    if (band->direct) {
        const std::string name = chunk_name(ti, yj, 0);
        const bool keep = settings_.start == ZarrStart::resume || settings_.shared;
        if (!make_directories_locked(ti, yj)) {
            return not_stored();
        }
        bool found = false;
        if (keep && chunk_stands(name, found)) {
            band->kept = true;  // published whole by an earlier run of this conversion
        } else if (!band->file.create(name) || !band->file.resize(band_bytes_)) {
            return not_stored();
        }
        band->mended = found;
    } else {
        if (!spare_.empty()) {
            band->bytes = std::move(spare_.back());
            spare_.pop_back();
        }
        // Every sample of a band is written before it is, or zeroed at the end for frames that
        // do not stand (finish), except rows beyond the array's last.
        if (band->bytes.size() != band_bytes_ || (yj + 1) * c.y > settings_.height) {
            band->bytes.assign(static_cast<std::size_t>(band_bytes_), 0);
        }
    }
    bands_.push_back(std::move(band));
    out = bands_.back().get();
    return {};
}

bool ZarrStore::row_done(std::uint64_t t, std::uint64_t row) {
    const std::uint64_t ti = t / settings_.chunks.t;
    const std::uint64_t yj = row / settings_.chunks.y;
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = bands_.begin(); it != bands_.end(); ++it) {
        Band& b = **it;
        if (b.ti == ti && b.yj == yj) {
            // A band is complete when its every frame is in. The last band of the frames, which
            // holds fewer, is completed at the end, when the frames are known to have ended (an
            // input may grow while it is read).
            if (++b.filled == settings_.chunks.t) {
                ready_.push_back(std::move(*it));
                bands_.erase(it);
            }
            break;
        }
    }
    return ready_.size() > READY_BANDS;
}

Failure ZarrStore::write_ready_bands(ZarrFiller& filler) {
    for (;;) {
        std::unique_ptr<Band> band;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (ready_.empty() || deferred_) {
                return {};
            }
            band = std::move(ready_.front());
            ready_.erase(ready_.begin());
        }
        if (Failure f = band->direct ? publish_direct(*band) : write_band(filler, *band)) {
            return f;
        }
    }
}

void ZarrStore::write_ready(ZarrFiller& filler) noexcept {
    Failure f;
    try {
        f = write_ready_bands(filler);
    } catch (const std::bad_alloc&) {
        f.fault = Fault::frame_memory;
    }
    if (f) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!deferred_) {
            deferred_ = std::move(f);
        }
    }
}

Failure ZarrStore::deferred() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return deferred_;
}

Failure ZarrStore::publish_direct(Band& band) {
    if (band.kept) {
        return {};
    }
    const bool keep = (settings_.start == ZarrStart::resume || settings_.shared) && !band.mended;
    if (!band.file.finish(settings_.sync) ||
        band.file.publish(keep ? PublishMode::keep_existing : PublishMode::replace,
                          settings_.sync) == PublishStatus::failed) {
        return not_stored();
    }
    return {};
}

bool ZarrStore::make_directories(std::uint64_t ti, std::uint64_t yj) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return make_directories_locked(ti, yj);
}

bool ZarrStore::make_directories_locked(std::uint64_t ti, std::uint64_t yj) {
    const std::string outer = array_ + std::to_string(ti);
    const std::string inner = outer + "/" + std::to_string(yj);
    if (std::find(made_.begin(), made_.end(), inner) != made_.end()) {
        return true;
    }
    if (!output_file_make_directory(outer.c_str()) || !output_file_make_directory(inner.c_str())) {
        return false;
    }
    // Only the latest few are remembered: bands come in order along t.
    if (made_.size() >= 64) {
        made_.erase(made_.begin());
    }
    made_.push_back(inner);
    return true;
}

Failure ZarrStore::publish_text(const std::string& name, const std::string& text,
                                PublishMode mode) {
    PublishedFile file;
    OutputBuffer buffer{text.data(), text.size()};
    if (!file.create(name) || !file.write(&buffer, 1) || !file.finish(settings_.sync) ||
        file.publish(mode, settings_.sync) == PublishStatus::failed) {
        return not_stored();
    }
    return {};
}

Failure ZarrStore::claim() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return claim_locked();
}

Failure ZarrStore::claim_locked() {
    if (claimed_) {
        return claim_failure_;
    }
    claimed_ = true;
    const std::string& dir = settings_.directory;
    if (settings_.start == ZarrStart::replace) {
        // The commit file first: what remains of the old store is no longer one. Then all of it,
        // other arrays and groups too: the store is replaced as a whole.
        output_file_remove((array_ + ".zarray").c_str());
        remove_entries(dir);
    }
    if (output_file_kind(dir.c_str()) == OutputKind::none) {
        created_directory_ = output_file_make_directory(dir.c_str());
    } else {
        remove_strays(dir);
    }
    if (settings_.start != ZarrStart::resume && !settings_.shared) {
        claim_failure_ = publish_text(
            dir + "/" + MARKER, zarr_conversion_text(settings_.conversion), PublishMode::replace);
    }
    if (!claim_failure_ && !output_file_make_directory((dir + "/0").c_str())) {
        claim_failure_ = not_stored();
    }
    return claim_failure_;
}

Failure ZarrStore::join() {
    const std::string& dir = settings_.directory;
    if (!output_file_make_directory(dir.c_str())) {
        return not_stored();
    }
    remove_strays(dir);
    const std::string marker = dir + "/" + MARKER;
    const std::string text = zarr_conversion_text(settings_.conversion);
    PublishedFile file;
    OutputBuffer buffer{text.data(), text.size()};
    if (!file.create(marker) || !file.write(&buffer, 1) || !file.finish(settings_.sync)) {
        return not_stored();
    }
    switch (file.publish(PublishMode::keep_existing, settings_.sync)) {
        case PublishStatus::published:
            break;
        case PublishStatus::failed:
            return not_stored();
        case PublishStatus::kept: {
            // Another process of the conversion came first, or another conversion stands.
            std::string found_text;
            ZarrConversion found;
            if (!read_small_file(marker, 4096, found_text) ||
                !zarr_parse_conversion(found_text, found) || !(found == settings_.conversion)) {
                Failure f = failure(Fault::part_store_foreign, settings_.given);
                return f;
            }
            break;
        }
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    claimed_ = true;
    if (!output_file_make_directory((dir + "/0").c_str())) {
        claim_failure_ = not_stored();
    }
    return claim_failure_;
}

Failure ZarrStore::write_band(ZarrFiller& filler, Band& band) {
    if (Failure f = claim()) {
        return f;
    }
    if (!make_directories(band.ti, band.yj)) {
        return not_stored();
    }
    const ZarrSettings& s = settings_;
    const std::uint64_t ct = s.chunks.t;
    const std::uint64_t cy = s.chunks.y;
    const std::uint64_t cx = s.chunks.x;
    const std::uint64_t chunk_bytes = ct * cy * cx * 2;
    const bool keep = s.start == ZarrStart::resume || s.shared;
    for (std::uint64_t k = 0; k < zarr_chunk_count(s.width, cx); ++k) {
        const std::string name = chunk_name(band.ti, band.yj, k);
        bool found = false;
        if (keep && chunk_stands(name, found)) {
            continue;  // published whole by an earlier run of this conversion
        }
        const std::uint8_t* data = band.bytes.data();
        std::size_t size = static_cast<std::size_t>(chunk_bytes);
        if (cx != s.width) {
            // Gathered from the band's rows; columns beyond the array's are zeros.
            filler.chunk_.assign(size, 0);
            const std::uint64_t x0 = k * cx;
            const std::uint64_t columns = std::min(cx, s.width - x0);
            for (std::uint64_t r = 0; r < ct * cy; ++r) {
                std::memcpy(filler.chunk_.data() + r * cx * 2, data + (r * s.width + x0) * 2,
                            static_cast<std::size_t>(columns * 2));
            }
            data = filler.chunk_.data();
        }
        if (filler.deflater_) {
            filler.compressed_.resize(filler.deflater_->bound(size));
            const std::size_t packed = filler.deflater_->compress(
                data, size, filler.compressed_.data(), filler.compressed_.size());
            if (packed == 0) {
                return not_stored();
            }
            data = filler.compressed_.data();
            size = packed;
        }
        PublishedFile file;
        OutputBuffer buffer{data, size};
        if (!file.create(name) || !file.write(&buffer, 1) || !file.finish(s.sync) ||
            file.publish(keep && !found ? PublishMode::keep_existing : PublishMode::replace,
                         s.sync) == PublishStatus::failed) {
            return not_stored();
        }
    }
    // The bytes serve the next band.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (spare_.empty()) {
        spare_.push_back(std::move(band.bytes));
    }
    return {};
}

void ZarrStore::settle(std::uint64_t t) {
    settled_end_ = t + 1;
}

bool ZarrStore::chunk_stands(const std::string& name, bool& found) const {
    std::uint64_t size = 0;
    found = output_file_regular_size(name.c_str(), size);
    // A chunk published whole has all its bytes: uncompressed, all its samples; compressed, at
    // least the smallest zlib stream. A file cut short (a power cut after it got its name, its
    // data not yet on the disk) is written again.
    const ZarrExtent& c = settings_.chunks;
    return found && (settings_.level == 0 ? size == c.t * c.y * c.x * 2 : size >= 8);
}

bool ZarrStore::every_chunk_stands(std::uint64_t frames) const {
    const ZarrExtent& c = settings_.chunks;
    for (std::uint64_t i = 0; i < zarr_chunk_count(frames, c.t); ++i) {
        for (std::uint64_t j = 0; j < zarr_chunk_count(settings_.height, c.y); ++j) {
            for (std::uint64_t k = 0; k < zarr_chunk_count(settings_.width, c.x); ++k) {
                bool found = false;
                if (!chunk_stands(chunk_name(i, j, k), found)) {
                    return false;
                }
            }
        }
    }
    return true;
}

void ZarrStore::remove_chunks_from(std::uint64_t ti) {
    std::vector<std::string> beyond;
    output_file_list((settings_.directory + "/0").c_str(), [&](const char* entry, std::uint64_t) {
        if (is_number(entry) && std::stoull(entry) >= ti) {
            beyond.emplace_back(entry);
        }
    });
    for (const std::string& entry : beyond) {
        remove_tree(array_ + entry);
    }
}

Failure ZarrStore::finish(bool& committed) {
    committed = false;
    const std::uint64_t end = settled_end_;
    const std::uint64_t ct = settings_.chunks.t;
    // The bands of frames that stand, completed with zeros where no frame stands (frames after
    // the end that workers had begun, a frame cut short).
    if (deferred_) {
        return deferred_;  // a chunk could not be written: no array
    }
    std::vector<std::unique_ptr<Band>> left = std::move(ready_);
    ready_.clear();
    for (std::unique_ptr<Band>& band : bands_) {
        left.push_back(std::move(band));
    }
    bands_.clear();
    ZarrFiller filler(*this);
    for (const std::unique_ptr<Band>& band : left) {
        if (band->ti * ct >= end) {
            continue;
        }
        const std::uint64_t standing = end - band->ti * ct;
        const std::uint64_t frame_bytes = settings_.chunks.y * settings_.width * 2;
        if (band->direct) {
            // Whatever workers wrote for frames that do not stand becomes zeros.
            if (standing < ct && !band->kept &&
                (!band->file.resize(standing * frame_bytes) || !band->file.resize(band_bytes_))) {
                return not_stored();
            }
            if (Failure f = publish_direct(*band)) {
                return f;
            }
            continue;
        }
        if (standing < ct) {
            std::fill(band->bytes.begin() + static_cast<std::ptrdiff_t>(standing * frame_bytes),
                      band->bytes.end(), std::uint8_t{0});
        }
        if (Failure f = write_band(filler, *band)) {
            return f;
        }
    }
    left.clear();
    if (settings_.shared) {
        // The store is the conversion's: whichever process finds every chunk standing after its
        // own publishes the metadata.
        const std::uint64_t frames = settings_.conversion.shape.t;
        if (!claimed_ || !every_chunk_stands(frames)) {
            return {};
        }
        return commit(frames, committed);
    }
    if (end == settings_.first_t) {
        // No frame stands: no store either.
        if (claimed_) {
            remove_tree(settings_.directory + "/0");
            output_file_remove((settings_.directory + "/" + MARKER).c_str());
            if (created_directory_) {
                output_file_remove_directory(settings_.directory.c_str());
            }
        }
        return {};
    }
    if (Failure f = claim()) {
        return f;
    }
    // Chunks of frames that do not stand (a frame cut short whose first rows made whole chunks),
    // or of an earlier store's later frames.
    remove_chunks_from(zarr_chunk_count(end, ct));
    return commit(end, committed);
}

Failure ZarrStore::sync_directories() {
    // Every directory's entries: the chunks' under the array's, the array's, the store's.
    std::vector<std::string> directories = {array_ + "."};
    for (std::size_t i = 0; i < directories.size(); ++i) {
        const std::string dir = directories[i].substr(0, directories[i].size() - 1);
        output_file_list(dir.c_str(), [&](const char* entry, std::uint64_t) {
            const std::string path = dir + "/" + entry;
            if (is_number(entry) && is_directory_entry(path)) {
                directories.push_back(path + "/.");
            }
        });
    }
    directories.push_back(settings_.directory + "/.");
    for (const std::string& name : directories) {
        if (!publish_sync_directory(name)) {
            return failure(Fault::directory_not_synced, name.substr(0, name.size() - 2));
        }
    }
    return {};
}

Failure ZarrStore::commit(std::uint64_t frames, bool& committed) {
    const std::string& dir = settings_.directory;
    const ZarrExtent shape{frames, settings_.height, settings_.width};
    const std::string texts[3] = {zarr_group_text(), zarr_attributes_text(settings_.frame_interval),
                                  zarr_array_text(shape, settings_.chunks, settings_.level)};
    const std::string names[3] = {dir + "/.zgroup", dir + "/.zattrs", array_ + ".zarray"};
    PublishedFile files[3];
    for (int i = 0; i < 3; ++i) {
        OutputBuffer buffer{texts[i].data(), texts[i].size()};
        if (!files[i].create(names[i]) || !files[i].write(&buffer, 1) ||
            !files[i].finish(settings_.sync)) {
            return not_stored();
        }
    }
    PublishedFile* members[2] = {&files[0], &files[1]};
    PublishedSet set;
    set.members = members;
    set.count = 2;
    set.commit = &files[2];
    set.mode = settings_.commit_mode;
    set.durable = settings_.sync;
    std::string failed_name;
    switch (publish_set(set, failed_name)) {
        case PublishStatus::published:
            committed = true;
            return settings_.sync ? sync_directories() : Failure{};
        case PublishStatus::kept:
            return failure(Fault::store_taken, settings_.given);
        case PublishStatus::failed:
            break;
    }
    return not_stored();
}

}  // namespace frameburst
