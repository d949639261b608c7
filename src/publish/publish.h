// Publishing output files: a file appears under its name only when it is complete.
//
// A PublishedFile is created under a temporary name beside its final name, written, and renamed
// into place by publish(). Until then nothing stands under the final name but what stood there
// before; a file that is discarded, or whose writer is destroyed first, is removed.
//
// Every temporary file is registered from just before its creation until it is renamed or
// removed, so that publish_discard_unfinished() can remove all of them when the process is about
// to end in the middle of writes (a signal, a console event). The registry lives in this module
// alone; writers of file formats never see it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "output_file.h"

namespace frameburst {

// What to do when something already stands under the final name at publishing time.
enum class PublishMode {
    replace,        // a file under the name is replaced
    keep_existing,  // anything under the name stays, and the new file is removed instead
};

enum class PublishStatus {
    published,  // the file stands under its name
    kept,       // PublishMode::keep_existing found the name taken; the new file is gone
    failed,     // the file could not be closed or renamed; it is gone
};

// The name a file is written under before it is renamed to `name`: `name` with ".part" appended,
// unless that makes the last component longer than a file name may be (255 bytes); then the
// last component becomes an 8-digit hash of the whole component, a "-" and as many of its last
// bytes as fit, then ".part". Either way the name depends on `name` alone, so a run repeated
// after a kill writes, and replaces, the same temporary files.
std::string publish_temporary_name(const std::string& name);

// The longest name of a directory entry, in bytes.
inline constexpr std::size_t PUBLISH_MAX_NAME_BYTES = 255;

class PublishedFile {
  public:
    PublishedFile();
    ~PublishedFile();
    PublishedFile(const PublishedFile&) = delete;
    PublishedFile& operator=(const PublishedFile&) = delete;

    // Creates the temporary file for `name` (a file already standing under the temporary name,
    // the leftover of an interrupted run, is replaced, never written through). False when it
    // cannot be created, or when the process has begun to end (publish_discard_unfinished).
    bool create(const std::string& name);

    // Appends `count` buffers to the file, in order. May change the array's entries.
    bool write(OutputBuffer* buffers, std::size_t count);

    // Closes the file; with `sync` its data is put on stable storage first. Done by publish()
    // when not called before it; a worker calls it early to overlap the wait for the disk with
    // other work. False when the system reports that the data did not make it (the file is then
    // removed).
    bool finish(bool sync);

    // Closes the file, if finish() has not, and renames it to its name. With `durable` the
    // rename itself is on stable storage when the call returns, where the system can do that per
    // rename (elsewhere publish_sync_directory does it for a whole directory).
    PublishStatus publish(PublishMode mode, bool durable = false);

    // Removes the temporary file, if there is one.
    void discard() noexcept;

    // Whether a file is created and neither published nor discarded.
    bool is_open() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// Whether anything (a file, a directory, a link of any kind) stands under `name`.
bool publish_name_taken(const std::string& name);

// Removes a file a killed run may have left under the temporary name of `name`, for a run that
// leaves `name` itself as it stands.
void publish_remove_leftover(const std::string& name);

// Whether `a` and `b` both name one existing file or directory.
bool publish_same_file(const std::string& a, const std::string& b);

// Puts the names published in the directory that holds `name` on stable storage; false when the
// system reports that they did not make it.
bool publish_sync_directory(const std::string& name);

// The number of temporary files publish_discard_unfinished() can know of at one time; a file
// created while all are taken is still written, unregistered.
inline constexpr int PUBLISH_MAX_UNFINISHED = 16;

// Removes the temporary files of all writes in progress, and keeps new ones from being created.
// Safe to call from a signal handler, for a process that is about to end in the middle of writes,
// while other threads go on writing.
void publish_discard_unfinished() noexcept;

}  // namespace frameburst
