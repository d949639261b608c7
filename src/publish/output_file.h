// The system's file operations behind publishing: a new file that nothing else can see or take
// while it is written, its name given once it is complete, the entries of a directory, the
// identity of files. output_file_posix.cpp and output_file_win32.cpp hold the two
// implementations; names are UTF-8 on every system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace frameburst {

// One piece of a file's contents.
struct OutputBuffer {
    const void* data;
    std::size_t size;
};

enum class OutputLink { done, name_taken, failed };

// The identity of a file on this system; `known` is false when it could not be had.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool known = false;
    bool operator==(const FileIdentity& o) const {
        return known && o.known && volume == o.volume && index == o.index;
    }
};

// A file being written. It is created either unnamed, in the directory of its final name (only
// the system's handle reaches it, so nothing is left when the process ends before it is named),
// or under a temporary name of its own, created exclusively and held by this process until it
// is renamed or removed: another run never mistakes it for a stray (output_file_remove_stale).
// Closed by close() or, failing that, by the destructor.
class NativeOutputFile {
  public:
    NativeOutputFile() = default;
    NativeOutputFile(const NativeOutputFile&) = delete;
    NativeOutputFile& operator=(const NativeOutputFile&) = delete;
    ~NativeOutputFile();

    // Creates an unnamed file in the directory that holds `name`. False when the system or the
    // file system has no unnamed files (then create_named is the way) or it cannot be created;
    // `unsupported` tells the two apart.
    bool create_unnamed(const char* name, bool& unsupported);

    // Creates the new file `temp`, which must not exist, and holds it. name_taken when something
    // stands under the name.
    OutputLink create_named(const char* temp);

    // Writes all of `count` buffers in order, going on after short writes and interruptions.
    // May change the array's entries.
    bool write_all(OutputBuffer* buffers, std::size_t count);

    // Writes `size` bytes at `offset` of the file, over what is there; the next write_all still
    // appends. For a detail known only once the rest is written (an offset in a header).
    bool write_at(std::uint64_t offset, const void* data, std::size_t size);

    // Makes the file `size` bytes long: what lies beyond is dropped, and zeros fill up to it.
    bool resize(std::uint64_t size);

    // Puts the file's data on stable storage; false when the system reports that it did not.
    bool sync();

    // Ends the writing: the system reports what it held back (a network file system reports
    // write errors when a file is closed). The file stays held, and an unnamed file stays
    // reachable, until close(). False when the data did not make it.
    bool end_writes();

    // Gives an unnamed file the name `name`, unless something stands there (name_taken).
    OutputLink link(const char* name);

    // Holds an unnamed file as create_named does, before it is linked under a temporary name.
    bool hold();

    // Closes the file; false when the system reports that the data did not make it. An unnamed
    // file that was never linked is gone.
    bool close();

    // The identity of the open file (see FileIdentity).
    FileIdentity identity() const;

  private:
    std::intptr_t handle_ = -1;  // a file descriptor, or a HANDLE
    std::intptr_t hold_ = -1;    // POSIX: a second descriptor that keeps the lock after end_writes
};

// Renames `from` to `to`, replacing a file that stands under `to`. With `durable`, the rename is
// on stable storage when the call returns where the system can do that per rename (Windows);
// elsewhere output_file_sync_directory makes it so.
bool output_file_replace(const char* from, const char* to, bool durable = false);

// Renames `from` to `to` unless something stands under `to`, which is then left alone. The test
// and the rename are one step where the file system allows it.
OutputLink output_file_rename_new(const char* from, const char* to, bool durable = false);

// Puts the entries of the directory that holds `name` (the names created and renamed in it) on
// stable storage; false when the system reports that they did not make it.
bool output_file_sync_directory(const char* name);

// Whether two components of names name the same entry of a directory: letter case aside on
// Windows, whose file systems ignore it.
inline bool output_file_same_component(std::string_view a, std::string_view b) {
#ifdef _WIN32
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
#else
    return a == b;
#endif
}

// What stands under a name.
enum class OutputKind {
    none,       // nothing
    regular,    // a regular file, links followed
    directory,  // a directory, links followed
    stream,     // a FIFO, a character device or a socket, links followed: written straight into
    other,      // anything else: a dangling link, a link loop, a block device
};
OutputKind output_file_kind(const char* name);

// Whether `name` is a regular file, and then its size in `size`.
bool output_file_regular_size(const char* name, std::uint64_t& size);

// Of the file or directory `name` names, links followed.
FileIdentity output_file_identity(const char* name);
// Of the directory entry `name` itself: a link is not followed.
FileIdentity output_file_entry_identity(const char* name);
// Of the file behind an open stream.
FileIdentity output_file_identity(std::FILE* stream);

// Calls `visit` with the name of every entry of the directory `directory` (not "." and ".."),
// and a hint of the entry's identity (its index, 0 when the listing does not give it). False when
// the directory cannot be read.
bool output_file_list(const char* directory,
                      const std::function<void(const char* entry, std::uint64_t index)>& visit);

// Removes the file `name` if no process holds it (see NativeOutputFile): the system lets go of
// what a process holds when it ends, however it ends. True when it was removed.
bool output_file_remove_stale(const char* name);

// The target of the symbolic link `name` as a name to write to (relative targets resolved
// against the link's directory), following a chain of links; `name` itself when it is none.
// A name on the chain that stands for one of the process's descriptors (/dev/stdout, /dev/fd/N,
// /proc/self/fd/N) ends it: what such a name leads to is written through the descriptor, never
// replaced. False when the chain does not end (a loop) or cannot be read.
bool output_file_resolve_links(const char* name, std::string& target);

// The directory `directory` as the system reaches it: an absolute name without links, "." or
// ".." (POSIX realpath; the final name on Windows). False when it cannot be reached.
bool output_file_resolve_directory(const char* directory, std::string& resolved);

// Holds the lock of the directory that holds `name` against other processes that ask for it, so
// that they publish one output of several files at a time there; waits for it. A handle for
// output_file_unlock_directory, or -1 when the system or file system has no such lock (the
// caller goes on without it).
std::intptr_t output_file_lock_directory(const char* name);
void output_file_unlock_directory(std::intptr_t lock) noexcept;

// Opens `name`, a FIFO, a device or a socket, for writing straight into; -1 when it cannot be.
std::intptr_t output_file_open_stream(const char* name);
// Writes all of `size` bytes to a handle output_file_open_stream gave.
bool output_file_stream_write(std::intptr_t handle, const void* data, std::size_t size);
// Closes a handle output_file_open_stream gave; false when the system reports a failure.
bool output_file_stream_close(std::intptr_t handle);

// A number that tells this process's temporary files from those of every other process: the
// process's identity mixed with time and randomness.
std::uint64_t output_file_process_salt();

// Removes the file `name`.
void output_file_remove(const char* name) noexcept;

// Creates the directory `name`; true when it was made or a directory stands there already.
bool output_file_make_directory(const char* name);

// Removes the directory `name`, which must be empty; true when it is gone.
bool output_file_remove_directory(const char* name) noexcept;

// For a process that is about to end in the middle of a write: from the first call on, no file
// is created or renamed into place any more, so that what output_file_discard removes stays
// removed. On POSIX systems this runs in a signal handler on the interrupted thread and has
// nothing to stop; on Windows it runs on the thread the system starts for a console control
// event, and the writing threads wait at their next creation or rename until the process ends.
void output_file_stop_all() noexcept;

// Removes the file `name`, which may still be open for writing. Safe in a signal handler.
void output_file_discard(const char* name) noexcept;

}  // namespace frameburst
