#include "publish.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string_view>
#include <vector>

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
std::atomic<bool> g_unnamed_files{true};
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
    const std::size_t slash = name.find_last_of(PUBLISH_DIRECTORY_SEPARATORS);
    return slash == std::string::npos ? 0 : slash + 1;
}

}  // namespace

namespace {

constexpr char TEMP_SUFFIX[] = ".part";
constexpr std::size_t UNIQUE_DIGITS = 12;
// ".", the unique digits and ".part".
constexpr std::size_t TEMP_TAIL_BYTES = 1 + UNIQUE_DIGITS + sizeof TEMP_SUFFIX - 1;

// The number of the next write of this process: unique among the process's writes, and mixed
// with the process's salt so that two processes' numbers differ.
std::uint64_t next_unique() {
    static const std::uint64_t salt = output_file_process_salt();
    static std::atomic<std::uint64_t> count{0};
    // A 64-bit mix (splitmix64) spreads the count over all digits.
    std::uint64_t z = salt + 0x9E3779B97F4A7C15ull * (count.fetch_add(1) + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

std::string publish_temporary_stem(std::string_view component) {
    if (component.size() + TEMP_TAIL_BYTES <= PUBLISH_MAX_NAME_BYTES) {
        return std::string(component);
    }
    // FNV-1a of the whole component tells apart names whose kept ends are the same.
    std::uint32_t hash = 2166136261u;
    for (const char c : component) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    char hex[10];
    std::snprintf(hex, sizeof hex, "%08x-", static_cast<unsigned>(hash));
    constexpr std::size_t kept = PUBLISH_MAX_NAME_BYTES - TEMP_TAIL_BYTES - 9;
    std::size_t from = component.size() - kept;
    // Never begin in the middle of a UTF-8 sequence (bytes 10xxxxxx continue one).
    while (from < component.size() &&
           (static_cast<unsigned char>(component[from]) & 0xC0) == 0x80) {
        ++from;
    }
    return hex + std::string(component.substr(from));
}

std::string publish_temporary_name(const std::string& name, std::uint64_t unique) {
    const std::size_t start = last_component(name);
    char tail[TEMP_TAIL_BYTES + 1];
    std::snprintf(tail, sizeof tail, ".%012llx%s",
                  static_cast<unsigned long long>(unique & 0xFFFFFFFFFFFFull), TEMP_SUFFIX);
    return name.substr(0, start) + publish_temporary_stem(std::string_view(name).substr(start)) +
           tail;
}

bool publish_temporary_parts(std::string_view entry, std::string_view& stem) {
    if (entry.size() <= TEMP_TAIL_BYTES) {
        return false;
    }
    const std::string_view tail = entry.substr(entry.size() - TEMP_TAIL_BYTES);
    if (tail[0] != '.' || tail.substr(1 + UNIQUE_DIGITS) != TEMP_SUFFIX) {
        return false;
    }
    for (std::size_t i = 1; i <= UNIQUE_DIGITS; ++i) {
        const char c = tail[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    stem = entry.substr(0, entry.size() - TEMP_TAIL_BYTES);
    return true;
}

struct PublishedFile::State {
    std::string name;
    std::string temp;  // the temporary name, while the file stands under it
    NativeOutputFile file;
    bool open = false;     // created, neither published nor dropped
    bool ended = false;    // finish() ended the writing
    bool unnamed = false;  // created unnamed: it has no name until publish()
    int slot = -1;

    // Registers a temporary name for the file and gives it to `make`, which creates the name
    // (a new file, or a link to the unnamed one) and says how it went. A name another file took
    // meanwhile is tried again with another number.
    template <typename Make>
    OutputLink make_temporary(Make make) {
        for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
            try {
                temp = publish_temporary_name(name, next_unique());
            } catch (const std::bad_alloc&) {
                return OutputLink::failed;
            }
            slot = register_unfinished(temp);
            if (slot >= 0) {
                g_unfinished[slot].creator.store(&t_thread_mark);
            }
            // The flag is read after the slot is marked as creating: a signal handler either is
            // seen here, or sees this thread creating and waits for the name to exist before
            // removing it.
            OutputLink made = OutputLink::failed;
            if (g_terminating.load() == 0) {
                made = make(temp.c_str());
            }
            if (slot >= 0) {
                g_unfinished[slot].creator.store(nullptr);
            }
            if (made == OutputLink::done) {
                return made;
            }
            unregister_unfinished(slot);
            slot = -1;
            temp.clear();
            if (made == OutputLink::failed) {
                return made;
            }
        }
        return OutputLink::failed;
    }

    // Gives up the temporary name's registration once the name is gone.
    void forget_temporary() noexcept {
        temp.clear();
        unregister_unfinished(slot);
        slot = -1;
    }

    // Removes the file: its temporary name while the file is still held, then the file itself.
    void drop() noexcept {
        if (!temp.empty()) {
            output_file_remove(temp.c_str());
        }
        forget_temporary();
        if (open) {
            file.close();
        }
        open = false;
        ended = false;
        unnamed = false;
    }

    // Closes the file once it has its name. A failure is reported, but the name stays: what it
    // replaced is gone already, and the system reported the data written.
    bool close_published() {
        open = false;
        ended = false;
        return file.close();
    }

    static constexpr int TEMP_NAME_ATTEMPTS = 64;
};

PublishedFile::PublishedFile() : state_(std::make_unique<State>()) {}

PublishedFile::~PublishedFile() {
    discard();
}

void PublishedFile::discard() noexcept {
    state_->drop();
}

bool PublishedFile::is_open() const {
    return state_->open;
}

const std::string& PublishedFile::name() const {
    return state_->name;
}

FileIdentity PublishedFile::identity() const {
    return state_->open ? state_->file.identity() : FileIdentity{};
}

bool PublishedFile::create(const std::string& name) {
    State& s = *state_;
    s.drop();
    try {
        s.name = name;
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (g_terminating.load() != 0) {
        return false;
    }
    bool unsupported = !g_unnamed_files.load(std::memory_order_relaxed);
    if (!unsupported && s.file.create_unnamed(name.c_str(), unsupported)) {
        s.open = true;
        s.unnamed = true;
        return true;
    }
    if (!unsupported) {
        return false;
    }
    const OutputLink made =
        s.make_temporary([&](const char* temp) { return s.file.create_named(temp); });
    s.open = made == OutputLink::done;
    return s.open;
}

bool PublishedFile::write(OutputBuffer* buffers, std::size_t count) {
    return state_->open && !state_->ended && state_->file.write_all(buffers, count);
}

bool PublishedFile::write_at(std::uint64_t offset, const void* data, std::size_t size) {
    return state_->open && !state_->ended && state_->file.write_at(offset, data, size);
}

bool PublishedFile::resize(std::uint64_t size) {
    return state_->open && !state_->ended && state_->file.resize(size);
}

bool PublishedFile::finish(bool sync) {
    State& s = *state_;
    if (!s.open) {
        return false;
    }
    if (s.ended) {
        return true;
    }
    const bool synced = !sync || s.file.sync();
    if (!s.file.end_writes() || !synced) {
        s.drop();
        return false;
    }
    s.ended = true;
    return true;
}

PublishStatus PublishedFile::publish(PublishMode mode, bool durable) {
    State& s = *state_;
    if (!finish(false)) {
        s.drop();
        return PublishStatus::failed;
    }
    if (s.unnamed) {
        if (g_terminating.load() != 0) {
            s.drop();
            return PublishStatus::failed;
        }
        switch (s.file.link(s.name.c_str())) {
            case OutputLink::done:
                return s.close_published() ? PublishStatus::published : PublishStatus::failed;
            case OutputLink::failed:
                s.drop();
                return PublishStatus::failed;
            case OutputLink::name_taken:
                if (mode == PublishMode::keep_existing) {
                    s.drop();
                    return PublishStatus::kept;
                }
                break;
        }
        // Replacing: the file gets a temporary name of its own first, held against other runs.
        if (!s.file.hold() || s.make_temporary([&](const char* temp) {
                return s.file.link(temp);
            }) != OutputLink::done) {
            s.drop();
            return PublishStatus::failed;
        }
    }
    if (mode == PublishMode::replace) {
        if (!output_file_replace(s.temp.c_str(), s.name.c_str(), durable)) {
            s.drop();
            return PublishStatus::failed;
        }
    } else {
        const OutputLink renamed = output_file_rename_new(s.temp.c_str(), s.name.c_str(), durable);
        if (renamed != OutputLink::done) {
            s.drop();
            return renamed == OutputLink::name_taken ? PublishStatus::kept : PublishStatus::failed;
        }
    }
    s.forget_temporary();
    return s.close_published() ? PublishStatus::published : PublishStatus::failed;
}

void publish_use_unnamed_files(bool use) {
    g_unnamed_files.store(use);
}

bool publish_remove_stray(const std::string& name) {
    return output_file_remove_stale(name.c_str());
}

bool publish_numbered_name(std::string_view entry, std::string_view start) {
    if (entry.size() < start.size() + 8 ||
        !output_file_same_component(entry.substr(0, start.size()), start) ||
        !output_file_same_component(entry.substr(entry.size() - 4), ".tif")) {
        return false;
    }
    for (std::size_t i = start.size(); i < entry.size() - 4; ++i) {
        if (entry[i] < '0' || entry[i] > '9') {
            return false;
        }
    }
    return true;
}

namespace {

// Whether `stem`, of a temporary name, is the stem of a numbered name of `start`.
bool is_numbered_stem(std::string_view stem, std::string_view start) {
    if (publish_numbered_name(stem, start) && publish_temporary_stem(stem) == stem) {
        return true;
    }
    // A hashed stem (a long name) ends with the name's end: its digits give the name. The start
    // may end with digits too: every split that leaves a number of 4 digits or more is tried.
    if (stem.size() < 13 || stem[8] != '-' ||
        !output_file_same_component(stem.substr(stem.size() - 4), ".tif")) {
        return false;
    }
    const std::size_t end = stem.size() - 4;
    for (std::size_t from = end; from > 9 && stem[from - 1] >= '0' && stem[from - 1] <= '9';) {
        --from;
        if (end - from >= 4) {
            const std::string name =
                std::string(start) + std::string(stem.substr(from, end - from)) + ".tif";
            if (publish_temporary_stem(name) == stem) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

bool publish_is_temporary_of(std::string_view entry, const FinalNames& names) {
    std::string_view stem;
    if (!publish_temporary_parts(entry, stem)) {
        return false;
    }
    for (const std::string& name : names.exact) {
        if (output_file_same_component(publish_temporary_stem(name), stem)) {
            return true;
        }
    }
    for (const std::string& start : names.numbered) {
        if (is_numbered_stem(stem, start)) {
            return true;
        }
    }
    return false;
}

void publish_remove_strays(const FinalNames& names) {
    try {
        std::vector<std::string> strays;
        const std::string directory = names.directory.empty() ? "." : names.directory;
        output_file_list(directory.c_str(), [&](const char* entry, std::uint64_t) {
            if (publish_is_temporary_of(entry, names)) {
                strays.push_back(names.directory + entry);
            }
        });
        for (const std::string& stray : strays) {
            output_file_remove_stale(stray.c_str());
        }
    } catch (const std::bad_alloc&) {
        // Strays stay for another run.
    }
}

void publish_remove_strays(const std::string& name) {
    try {
        const std::size_t start = last_component(name);
        FinalNames names;
        names.directory = name.substr(0, start);
        names.exact.push_back(name.substr(start));
        publish_remove_strays(names);
    } catch (const std::bad_alloc&) {
        // Strays stay for another run.
    }
}

namespace {

// The lock of a directory, held while an output of several files is published there.
class DirectoryLock {
  public:
    explicit DirectoryLock(const std::string& name)
        : lock_(output_file_lock_directory(name.c_str())) {}
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    ~DirectoryLock() { output_file_unlock_directory(lock_); }

  private:
    std::intptr_t lock_;
};

}  // namespace

namespace {

// Removes the name of `file` while it holds the file of identity `identity`: the file this
// output put there, and nothing else.
void remove_own(const PublishedFile& file, const FileIdentity& identity) {
    if (identity.known && output_file_entry_identity(file.name().c_str()) == identity) {
        output_file_remove(file.name().c_str());
    }
}

}  // namespace

PublishStatus publish_set(const PublishedSet& set, std::string& failed_name) {
    PublishedFile& commit = *set.commit;
    const auto discard_all = [&] {
        for (std::size_t i = 0; i < set.count; ++i) {
            set.members[i]->discard();
        }
        commit.discard();
    };
    // Ended before the lock is asked for: a file that cannot be ended is not published at all.
    for (std::size_t i = 0; i < set.count; ++i) {
        if (!set.members[i]->finish(false)) {
            failed_name = set.members[i]->name();
            discard_all();
            return PublishStatus::failed;
        }
    }
    if (!commit.finish(false)) {
        failed_name = commit.name();
        discard_all();
        return PublishStatus::failed;
    }
    // Their identities, taken while they are open: what a rollback may remove.
    std::vector<FileIdentity> identities;
    try {
        for (std::size_t i = 0; i < set.count; ++i) {
            identities.push_back(set.members[i]->identity());
        }
    } catch (const std::bad_alloc&) {
        failed_name = commit.name();
        discard_all();
        return PublishStatus::failed;
    }
    const FileIdentity commit_identity = commit.identity();
    const DirectoryLock lock(commit.name());
    const char* const commit_name = commit.name().c_str();
    const OutputKind standing = output_file_kind(commit_name);
    if (standing != OutputKind::none &&
        (set.mode == PublishMode::keep_existing ||
         (set.replacing.known && output_file_entry_identity(commit_name) != set.replacing))) {
        discard_all();
        return PublishStatus::kept;
    }
    if (set.count > 0 && standing == OutputKind::regular) {
        output_file_remove(commit_name);
    }
    std::size_t published = 0;
    PublishStatus status = PublishStatus::published;
    for (; published < set.count; ++published) {
        if (set.members[published]->publish(PublishMode::replace, set.durable) !=
            PublishStatus::published) {
            failed_name = set.members[published]->name();
            status = PublishStatus::failed;
            break;
        }
    }
    if (status == PublishStatus::published) {
        status = commit.publish(set.mode, set.durable);
        if (status == PublishStatus::failed) {
            failed_name = commit.name();
        }
    }
    if (status != PublishStatus::published) {
        // Nothing of the output stands without its commit file: what this call published goes
        // again (a file whose name was given but whose closing failed included).
        for (std::size_t i = 0; i <= published && i < set.count; ++i) {
            remove_own(*set.members[i], identities[i]);
        }
        remove_own(commit, commit_identity);
        discard_all();
        return status;
    }
    if (set.after_commit) {
        set.after_commit();
    }
    return status;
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
