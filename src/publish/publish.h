// Publishing output files: a file appears under its name only when it is complete.
//
// A PublishedFile belongs to its run alone from its creation on, and nothing else can see it
// before it is complete. Where the file system allows, it is created unnamed in the directory of
// its final name and publish() gives it that name (Linux: O_TMPFILE, then linkat): a run that ends
// however it ends leaves nothing. To replace a file that stands under the name, the complete file
// is first linked under a temporary name of its own and renamed over it, so that the name always
// holds the old file or the new one. Elsewhere the file is written under a temporary name of its
// own, created exclusively and held by its run (see NativeOutputFile), and renamed into place.
// Until publish() nothing stands under the final name but what stood there before; a file that is
// discarded, or whose writer is destroyed first, is gone. A run never removes, writes or publishes
// a file another run created: temporary names are unique to one write, and the temporary files
// that runs which could not clean up left (SIGKILL, a crash) are removed only when no process
// holds them (publish_remove_stray).
//
// Every temporary name is registered from just before its creation until it is renamed or
// removed, so that publish_discard_unfinished() can remove all of them when the process is about
// to end in the middle of writes (a signal, a console event). The registry lives in this module
// alone; writers of file formats never see it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The temporary name of one write of `name`: its stem (see publish_temporary_stem), a dot, the
// write's `unique` number as 12 lowercase hexadecimal digits and ".part", in the directory of
// `name`.
std::string publish_temporary_name(const std::string& name, std::uint64_t unique);

// The stem of the temporary names of `component`, the last component of a name: the component
// itself, unless a temporary name would then be longer than a file name may be (255 bytes); then
// an 8-digit hash of the whole component, a "-" and as many of its last bytes as fit.
std::string publish_temporary_stem(std::string_view component);

// Whether `entry`, a directory entry, has the form of a temporary name; its stem goes to `stem`.
bool publish_temporary_parts(std::string_view entry, std::string_view& stem);

// The longest name of a directory entry, in bytes.
inline constexpr std::size_t PUBLISH_MAX_NAME_BYTES = 255;

// The characters that end a directory's part of a name.
#ifdef _WIN32
inline constexpr const char* PUBLISH_DIRECTORY_SEPARATORS = "/\\";
#else
inline constexpr const char* PUBLISH_DIRECTORY_SEPARATORS = "/";
#endif

class PublishedFile {
  public:
    PublishedFile();
    ~PublishedFile();
    PublishedFile(const PublishedFile&) = delete;
    PublishedFile& operator=(const PublishedFile&) = delete;

    // Creates the new file for `name`. False when it cannot be created, or when the process has
    // begun to end (publish_discard_unfinished).
    bool create(const std::string& name);

    // Appends `count` buffers to the file, in order. May change the array's entries.
    bool write(OutputBuffer* buffers, std::size_t count);

    // Writes `size` bytes at `offset`, over what the file holds there (see NativeOutputFile).
    bool write_at(std::uint64_t offset, const void* data, std::size_t size);

    // Makes the file `size` bytes long (see NativeOutputFile).
    bool resize(std::uint64_t size);

    // Ends the writing; with `sync` the data is put on stable storage first. Done by publish()
    // when not called before it; a worker calls it early to overlap the wait for the disk with
    // other work. False when the system reports that the data did not make it (the file is then
    // gone).
    bool finish(bool sync);

    // Finishes the file, if finish() has not, and gives it its name. With `durable` the name
    // itself is on stable storage when the call returns, where the system can do that per
    // rename (elsewhere publish_sync_directory does it for a whole directory).
    PublishStatus publish(PublishMode mode, bool durable = false);

    // Removes the temporary file, if there is one.
    void discard() noexcept;

    // Whether a file is created and neither published nor discarded.
    bool is_open() const;

    // The name it was created for.
    const std::string& name() const;

    // The identity of the file while it is open (see FileIdentity), which its name, once given,
    // reaches too.
    FileIdentity identity() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// Whether new files are created unnamed where the file system allows (the default); off, every
// file is written under a temporary name of its own, as on file systems without unnamed files.
void publish_use_unnamed_files(bool use);

// Removes `name`, a temporary file of some run, when no process holds it: that run ended
// without cleaning up. True when it was removed.
bool publish_remove_stray(const std::string& name);

// A set of final names in one directory: names given whole, and numbered names (a start, four
// digits or more, ".tif").
struct FinalNames {
    std::string directory;  // as it begins a name: empty for the current one, else ending in "/"
    std::vector<std::string> exact;     // last components
    std::vector<std::string> numbered;  // the starts of numbered names' last components
};

// Whether `entry`, a last component, is a numbered name of `start`: `start`, four digits or more,
// ".tif" (letter case aside on Windows).
bool publish_numbered_name(std::string_view entry, std::string_view start);

// Removes the temporary files of the names in `names` that no process holds, from their
// directory: the files of runs that ended without cleaning up (SIGKILL, a crash, a power cut).
void publish_remove_strays(const FinalNames& names);

// Removes the temporary files of `name` that no process holds, from the directory of `name`.
void publish_remove_strays(const std::string& name);

// An output of several files published as one (a stack in parts; chunks and their metadata):
// its members first, then its commit file, whose presence says the whole output stands.
struct PublishedSet {
    PublishedFile* const* members = nullptr;
    std::size_t count = 0;
    PublishedFile* commit = nullptr;
    // How the commit file is published: PublishMode::keep_existing leaves a commit file that
    // stands by then (another run's, which appeared during this one) alone.
    PublishMode mode = PublishMode::replace;
    // With PublishMode::replace, when known: the commit file this output replaces, as it stood
    // when the run judged it. Another file standing there by then is left alone.
    FileIdentity replacing;
    bool durable = false;
    // Runs once the commit file stands, still under the directory's lock: to remove what earlier
    // versions of the output left beside it.
    std::function<void()> after_commit;
};

// Publishes `set` as one output:
//
// - Members replace whatever stands under their names: members standing without their commit
//   file are the leftovers of a run that ended between the publications.
// - A commit file this output replaces goes first when there are members, so that a run ended
//   among the publications leaves members without a commit file, never an earlier commit file
//   with this output's members.
// - When the commit file must be left alone (kept), nothing of the output is published.
// - When the commit file cannot be published (failed, or kept), the files this call published
//   are removed again, each only while its name still holds the file published, so that nothing
//   of the output stands without its commit file.
// - Runs of this program publish such outputs in one directory one at a time (a lock on the
//   directory, where the system and the file system have one), so two runs on one name leave all
//   of one output or all of the other, never a mix.
//
// Every file is discarded when the call returns without publishing it. On `failed`, `failed_name`
// is the name that could not be published.
PublishStatus publish_set(const PublishedSet& set, std::string& failed_name);

// Whether `entry`, a directory entry, is a temporary file of one of `names` (a stray when no
// process holds it: see publish_remove_stray).
bool publish_is_temporary_of(std::string_view entry, const FinalNames& names);

// Puts the names published in the directory that holds `name` on stable storage; false when the
// system reports that they did not make it.
bool publish_sync_directory(const std::string& name);

// The number of temporary files publish_discard_unfinished() can know of at one time: a stack's
// parts are held until the end of the run (4 GiB each). A file created while all are taken is
// still written, unregistered.
inline constexpr int PUBLISH_MAX_UNFINISHED = 1024;

// Removes the temporary files of all writes in progress, and keeps new ones from being created.
// Safe to call from a signal handler, for a process that is about to end in the middle of writes,
// while other threads go on writing.
void publish_discard_unfinished() noexcept;

}  // namespace frameburst
