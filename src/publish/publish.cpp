#include "publish.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <new>

namespace frameburst {
namespace {

// The temporary names of the files being written, kept where a signal handler can read them
// (publish_discard_unfinished) while other threads go on writing. A registration is claimed
// before its file is created and given up once the file is renamed or removed. Every field is a
// lock-free atomic, so the handler reads them without a data race and without locks; the name's
// version is odd while the name changes, so the handler can tell a name read whole from one read
// while a new file took over the registration.
constexpr std::size_t UNFINISHED_NAME_BYTES = 4096;
enum : int { SLOT_FREE = 0, SLOT_CLAIMED = 1, SLOT_NAMED = 2 };

struct UnfinishedSlot {
    std::atomic<int> state{SLOT_FREE};
    std::atomic<const void*> creator{nullptr};  // the thread creating the file right now
    std::atomic<unsigned> version{0};
    std::atomic<char> name[UNFINISHED_NAME_BYTES];
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free &&
                  std::atomic<char>::is_always_lock_free &&
                  std::atomic<const void*>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

UnfinishedSlot g_unfinished[PUBLISH_MAX_UNFINISHED];
std::atomic<int> g_terminating{0};  // set by publish_discard_unfinished: no new files

// A mark that tells threads apart: its address differs from thread to thread.
thread_local char t_thread_mark;

// How long the signal handler waits at most for a file being created by another thread (spins:
// seconds, far longer than creating a file takes on a busy machine).
constexpr long long CREATE_WAIT_SPINS = 2'000'000'000;
// How often it reads a name again that changed while it was read.
constexpr int NAME_READ_ATTEMPTS = 64;

// Registers `temp`; returns the registration or -1 when none is free or the name is too long.
int register_unfinished(const std::string& temp) {
    if (temp.size() >= UNFINISHED_NAME_BYTES) {
        return -1;
    }
    for (int i = 0; i < PUBLISH_MAX_UNFINISHED; ++i) {
        UnfinishedSlot& slot = g_unfinished[i];
        int expected = SLOT_FREE;
        if (!slot.state.compare_exchange_strong(expected, SLOT_CLAIMED)) {
            continue;
        }
        slot.version.fetch_add(1);
        for (std::size_t c = 0; c <= temp.size(); ++c) {  // with the NUL
            slot.name[c].store(temp.c_str()[c], std::memory_order_relaxed);
        }
        slot.version.fetch_add(1);
        slot.state.store(SLOT_NAMED);
        return i;
    }
    return -1;
}

void unregister_unfinished(int index) {
    if (index >= 0) {
        g_unfinished[index].state.store(SLOT_FREE);
    }
}

// Where the last component of `name` begins.
std::size_t last_component(const std::string& name) {
#ifdef _WIN32
    const std::size_t slash = name.find_last_of("/\\");
#else
    const std::size_t slash = name.rfind('/');
#endif
    return slash == std::string::npos ? 0 : slash + 1;
}

}  // namespace

std::string publish_temporary_name(const std::string& name) {
    static constexpr char SUFFIX[] = ".part";
    constexpr std::size_t suffix_bytes = sizeof SUFFIX - 1;
    const std::size_t start = last_component(name);
    const std::size_t component = name.size() - start;
    if (component + suffix_bytes <= PUBLISH_MAX_NAME_BYTES) {
        return name + SUFFIX;
    }
    // FNV-1a of the whole component tells apart names whose kept ends are the same.
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = start; i < name.size(); ++i) {
        hash = (hash ^ static_cast<unsigned char>(name[i])) * 16777619u;
    }
    char hex[10];
    std::snprintf(hex, sizeof hex, "%08x-", static_cast<unsigned>(hash));
    constexpr std::size_t kept = PUBLISH_MAX_NAME_BYTES - suffix_bytes - 9;
    std::size_t from = name.size() - kept;
    // Never begin in the middle of a UTF-8 sequence (bytes 10xxxxxx continue one).
    while (from < name.size() && (static_cast<unsigned char>(name[from]) & 0xC0) == 0x80) {
        ++from;
    }
    return name.substr(0, start) + hex + name.substr(from) + SUFFIX;
}

struct PublishedFile::State {
    std::string name;
    std::string temp;
    NativeOutputFile file;
    bool open = false;     // created, and not yet closed
    bool closed = false;   // closed by finish(), not yet renamed
    bool created = false;  // the temporary file exists, as far as this writer knows
    int slot = -1;

    // Removes the temporary file and gives up its registration.
    void drop() noexcept {
        if (open) {
            file.close();
            open = false;
        }
        closed = false;
        if (created) {
            output_file_remove(temp.c_str());
            created = false;
        }
        unregister_unfinished(slot);
        slot = -1;
    }
};

PublishedFile::PublishedFile() : state_(std::make_unique<State>()) {}

PublishedFile::~PublishedFile() {
    discard();
}

void PublishedFile::discard() noexcept {
    state_->drop();
}

bool PublishedFile::is_open() const {
    return state_->open || state_->closed;
}

bool PublishedFile::create(const std::string& name) {
    State& s = *state_;
    s.drop();
    try {
        s.name = name;
        s.temp = publish_temporary_name(name);
    } catch (const std::bad_alloc&) {
        return false;
    }
    s.slot = register_unfinished(s.temp);
    if (s.slot >= 0) {
        g_unfinished[s.slot].creator.store(&t_thread_mark);
    }
    // The flag is read after the slot is marked as creating: a signal handler either is seen
    // here, or sees this thread creating and waits for the file to exist before removing it.
    if (g_terminating.load() == 0) {
        s.created = s.file.create_new(s.temp.c_str());
    }
    if (s.slot >= 0) {
        g_unfinished[s.slot].creator.store(nullptr);
    }
    s.open = s.created;
    if (!s.created) {
        unregister_unfinished(s.slot);
        s.slot = -1;
    }
    return s.created;
}

bool PublishedFile::write(OutputBuffer* buffers, std::size_t count) {
    return state_->open && state_->file.write_all(buffers, count);
}

bool PublishedFile::finish(bool sync) {
    State& s = *state_;
    if (!s.open) {
        return s.closed;
    }
    s.open = false;
    const bool synced = !sync || s.file.sync();
    if (!s.file.close() || !synced) {
        s.drop();
        return false;
    }
    s.closed = true;
    return true;
}

PublishStatus PublishedFile::publish(PublishMode mode, bool durable) {
    State& s = *state_;
    if (!finish(false)) {
        s.drop();
        return PublishStatus::failed;
    }
    s.closed = false;
    if (mode == PublishMode::replace) {
        if (!output_file_replace(s.temp.c_str(), s.name.c_str(), durable)) {
            s.drop();
            return PublishStatus::failed;
        }
    } else {
        const OutputRename renamed =
            output_file_rename_new(s.temp.c_str(), s.name.c_str(), durable);
        if (renamed != OutputRename::done) {
            s.drop();
            return renamed == OutputRename::name_taken ? PublishStatus::kept
                                                       : PublishStatus::failed;
        }
    }
    s.created = false;
    unregister_unfinished(s.slot);
    s.slot = -1;
    return PublishStatus::published;
}

bool publish_name_taken(const std::string& name) {
    return output_file_name_taken(name.c_str());
}

void publish_remove_leftover(const std::string& name) {
    output_file_remove(publish_temporary_name(name).c_str());
}

bool publish_same_file(const std::string& a, const std::string& b) {
    return output_file_same(a.c_str(), b.c_str());
}

bool publish_sync_directory(const std::string& name) {
    return output_file_sync_directory(name.c_str());
}

void publish_discard_unfinished() noexcept {
    // From here on no thread creates a file (create() checks the flag after marking its slot as
    // creating, so a thread either sees the flag or is seen creating below), and on systems where
    // the end comes on a thread of its own, no file is created or renamed into place any more.
    g_terminating.store(1);
    const void* const self = &t_thread_mark;
    for (UnfinishedSlot& slot : g_unfinished) {
        // A file another thread is creating now will exist in a moment: wait for it. (A file this
        // thread was creating when the signal came will never be created, or exists already.)
        // This comes before output_file_stop_all, which may hold up a thread in the middle of
        // creating a file.
        for (long long spin = 0; spin < CREATE_WAIT_SPINS; ++spin) {
            const void* creator = slot.creator.load();
            if (creator == nullptr || creator == self) {
                break;
            }
        }
    }
    output_file_stop_all();
    for (UnfinishedSlot& slot : g_unfinished) {
        char name[UNFINISHED_NAME_BYTES];
        for (int attempt = 0; attempt < NAME_READ_ATTEMPTS; ++attempt) {
            const unsigned before = slot.version.load();
            if (slot.state.load() != SLOT_NAMED) {
                break;
            }
            if (before % 2 != 0) {
                continue;
            }
            std::size_t c = 0;
            for (; c + 1 < sizeof name; ++c) {
                name[c] = slot.name[c].load(std::memory_order_relaxed);
                if (name[c] == '\0') {
                    break;
                }
            }
            name[c] = '\0';
            if (slot.version.load() == before) {
                output_file_discard(name);
                break;
            }
        }
    }
}

}  // namespace frameburst
