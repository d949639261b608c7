// The system's file operations behind publishing: a new file written from a list of buffers,
// renaming into place, removing. output_file_posix.cpp and output_file_win32.cpp hold
// the two implementations; names are UTF-8 on every system.
#pragma once

#include <cstddef>
#include <cstdint>

namespace frameburst {

// One piece of a file's contents.
struct OutputBuffer {
    const void* data;
    std::size_t size;
};

// A file open for writing; closed by close() or, failing that, by the destructor.
class NativeOutputFile {
  public:
    NativeOutputFile() = default;
    NativeOutputFile(const NativeOutputFile&) = delete;
    NativeOutputFile& operator=(const NativeOutputFile&) = delete;
    ~NativeOutputFile();

    // Creates `name` as a new, empty file. Whatever stands under the name (the leftover of an
    // interrupted run, a link of any kind) is removed first and never written through.
    bool create_new(const char* name);

    // Writes all of `count` buffers in order, going on after short writes and interruptions.
    // May change the array's entries.
    bool write_all(OutputBuffer* buffers, std::size_t count);

    // Puts the file's data on stable storage; false when the system reports that it did not.
    bool sync();

    // Closes the file; false when the system reports that the data did not make it.
    bool close();

  private:
    std::intptr_t handle_ = -1;  // a file descriptor, or a HANDLE
};

// Renames `from` to `to`, replacing a file that stands under `to`. With `durable`, the rename is
// on stable storage when the call returns where the system can do that per rename (Windows);
// elsewhere output_file_sync_directory makes it so.
bool output_file_replace(const char* from, const char* to, bool durable = false);

enum class OutputRename { done, name_taken, failed };

// Renames `from` to `to` unless something stands under `to`, which is then left alone. The test
// and the rename are one step where the file system allows it.
OutputRename output_file_rename_new(const char* from, const char* to, bool durable = false);

// Puts the entries of the directory that holds `name` (the names created and renamed in it) on
// stable storage; false when the system reports that they did not make it.
bool output_file_sync_directory(const char* name);

// Whether anything (a file, a directory, a link, even a dangling one) stands under `name`.
bool output_file_name_taken(const char* name);

// Whether `a` and `b` both name one existing file or directory (links followed).
bool output_file_same(const char* a, const char* b);

// Removes the file `name`.
void output_file_remove(const char* name) noexcept;

// For a process that is about to end in the middle of a write: from the first call on, no file
// is created or renamed into place any more, so that what output_file_discard removes stays
// removed. On POSIX systems this runs in a signal handler on the interrupted thread and has
// nothing to stop; on Windows it runs on the thread the system starts for a console control
// event, and the writing threads wait at their next creation or rename until the process ends.
void output_file_stop_all() noexcept;

// Removes the file `name`, which may still be open for writing. Safe in a signal handler.
void output_file_discard(const char* name) noexcept;

}  // namespace frameburst
