// Publishing: temporary names that the file system takes whenever the final name fits, files no
// other writer can see or take before they are named, replacing and keeping, outputs of several
// files published as one, the strays of ended runs, and the longest output names a run can store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "his_file.h"
#include "publish.h"
#include "test_support.h"

namespace {

using frameburst::Fault;
using frameburst::publish_temporary_name;
using frameburst::PublishedFile;
using frameburst::PublishMode;
using frameburst::PublishStatus;
using test_support::Bytes;
using test_support::TempDir;

std::string last_component(const std::string& name) {
    return name.substr(name.rfind('/') + 1);
}

TEST(Publish, TemporaryNames) {
    EXPECT_EQ(publish_temporary_name("a0001.tif", 0x12ab), "a0001.tif.0000000012ab.part");
    EXPECT_EQ(publish_temporary_name("out/x/a0001.tif", 0xfedcba9876543210),
              "out/x/a0001.tif.ba9876543210.part");
    const std::string fits(237, 'p');  // with the unique digits and ".part", 255 bytes
    EXPECT_EQ(publish_temporary_name("d/" + fits, 1), "d/" + fits + ".000000000001.part");

    struct Case {
        const char* name;
        std::string component;
    };
    const std::string utf8_letter = "\xc3\xa4";  // two bytes
    const Case cases[] = {
        {"one byte too long", std::string(238, 'q')},
        {"longest name", std::string(247, 'r') + "0001.tif"},
        {"letters of two bytes",
         [&] {
             std::string s;
             for (int i = 0; i < 125; ++i) {
                 s += utf8_letter;
             }
             return s + "x0001.tif";
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string temp = publish_temporary_name("dir/" + c.component, 7);
        EXPECT_EQ(temp.rfind("dir/", 0), 0u);
        const std::string component = last_component(temp);
        EXPECT_LE(component.size(), frameburst::PUBLISH_MAX_NAME_BYTES);
        EXPECT_GE(component.size(), frameburst::PUBLISH_MAX_NAME_BYTES - 1);
        EXPECT_EQ(component.substr(component.size() - 18), ".000000000007.part");
        EXPECT_EQ(component[8], '-');
        // The name's end is kept, so the frame number shows; no letter is cut in two.
        EXPECT_EQ(c.component.substr(c.component.size() - 10),
                  component.substr(component.size() - 28, 10));
        EXPECT_NE(static_cast<unsigned char>(component[9]) & 0xC0, 0x80u);
        EXPECT_EQ(publish_temporary_name("dir/" + c.component, 7), temp) << "the same every time";
        EXPECT_EQ(frameburst::publish_temporary_stem(c.component) + ".000000000007.part",
                  component);
        std::string other = c.component;
        other[0] = other[0] == 'z' ? 'y' : 'z';
        EXPECT_NE(publish_temporary_name("dir/" + other, 7), temp) << "names that end alike";
    }

    // Only names of that form are taken for temporary files, and their stems are recovered.
    struct Parsed {
        const char* entry;
        const char* stem;  // null: not a temporary name
    };
    const Parsed parsed[] = {
        {"a0001.tif.0123456789ab.part", "a0001.tif"},
        {"x.000000000000.part", "x"},
        {"a0001.tif.part", nullptr},
        {".0123456789ab.part", nullptr},
        {"a0001.tif.0123456789AB.part", nullptr},
        {"a0001.tif.0123456789a.part", nullptr},
        {"a0001.tif-0123456789ab.part", nullptr},
        {"a0001.tif.0123456789ab.parts", nullptr},
    };
    for (const Parsed& p : parsed) {
        SCOPED_TRACE(p.entry);
        std::string_view stem;
        EXPECT_EQ(frameburst::publish_temporary_parts(p.entry, stem), p.stem != nullptr);
        if (p.stem != nullptr) {
            EXPECT_EQ(stem, p.stem);
        }
    }
}

Bytes contents(const std::string& path) {
    return test_support::file_exists(path) ? test_support::read_file(path) : Bytes{};
}

// Both ways of creating files: unnamed where the file system allows, or under a temporary name.
class PublishBothWays : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { frameburst::publish_use_unnamed_files(GetParam()); }
    void TearDown() override { frameburst::publish_use_unnamed_files(true); }
    bool unnamed() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Publish, PublishBothWays, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "unnamed" : "named";
                         });

bool is_temporary(const std::string& entry, const std::string& stem) {
    std::string_view found;
    return frameburst::publish_temporary_parts(entry, found) && found == stem;
}

// publish() with and without replacing; nothing is seen under the final name before it, and every
// way out leaves no temporary file.
TEST_P(PublishBothWays, RenameIntoPlace) {
    const Bytes old_bytes = {'o', 'l', 'd'};
    const std::string text = "new";
    struct Case {
        const char* name;
        PublishMode mode;
        bool existing;
        PublishStatus status;
        Bytes after;
    };
    const Bytes new_bytes(text.begin(), text.end());
    const Case cases[] = {
        {"replace a file", PublishMode::replace, true, PublishStatus::published, new_bytes},
        {"replace nothing", PublishMode::replace, false, PublishStatus::published, new_bytes},
        {"keep a file", PublishMode::keep_existing, true, PublishStatus::kept, old_bytes},
        {"keep nothing", PublishMode::keep_existing, false, PublishStatus::published, new_bytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string name = dir.file("f.tif");
        if (c.existing) {
            test_support::write_file(name, old_bytes);
        }
        PublishedFile file;
        ASSERT_TRUE(file.create(name));
        frameburst::OutputBuffer buffer{text.data(), text.size()};
        ASSERT_TRUE(file.write(&buffer, 1));
        ASSERT_TRUE(file.finish(false));
        std::vector<std::string> seen = dir.entries();
        if (c.existing) {
            EXPECT_TRUE(contents(name) == old_bytes);
            seen.erase(std::find(seen.begin(), seen.end(), "f.tif"));
        }
        if (unnamed()) {
            EXPECT_TRUE(seen.empty()) << "an unnamed file has no name while it is written";
        } else {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_TRUE(is_temporary(seen[0], "f.tif")) << seen[0];
        }
        EXPECT_EQ(file.publish(c.mode), c.status);
        EXPECT_FALSE(file.is_open());
        EXPECT_TRUE(contents(name) == c.after);
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"f.tif"});
    }

    TempDir dir;
    PublishedFile missing;
    EXPECT_FALSE(missing.create(dir.file("no/such/dir/f.tif")));
    EXPECT_EQ(missing.publish(PublishMode::replace), PublishStatus::failed);
    {
        PublishedFile dropped;
        ASSERT_TRUE(dropped.create(dir.file("g.tif")));
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{}) << "a file never published is removed";
}

// Two writers of one name (two runs on one prefix): each keeps its own file to the end, neither
// removes, writes or publishes the other's, and the name always holds a whole file of one of them.
TEST_P(PublishBothWays, TwoWritersOfOneName) {
    TempDir dir;
    const std::string name = dir.file("f.tif");
    const std::string first = "the first writer's file";
    const std::string second = "the second's";
    PublishedFile a;
    PublishedFile b;
    ASSERT_TRUE(a.create(name));
    ASSERT_TRUE(b.create(name));
    frameburst::OutputBuffer half{first.data(), 9};
    ASSERT_TRUE(a.write(&half, 1));
    frameburst::OutputBuffer whole{second.data(), second.size()};
    ASSERT_TRUE(b.write(&whole, 1));
    ASSERT_EQ(b.publish(PublishMode::replace), PublishStatus::published);
    EXPECT_EQ(test_support::read_file(name), Bytes(second.begin(), second.end()));
    frameburst::OutputBuffer rest{first.data() + 9, first.size() - 9};
    ASSERT_TRUE(a.write(&rest, 1)) << "the other's publishing took nothing of this file";
    ASSERT_EQ(a.publish(PublishMode::replace), PublishStatus::published);
    EXPECT_EQ(test_support::read_file(name), Bytes(first.begin(), first.end()));

    // A writer discarding its file leaves the other's alone; keep_existing keeps the first.
    PublishedFile c;
    PublishedFile d;
    ASSERT_TRUE(c.create(dir.file("g.tif")));
    ASSERT_TRUE(d.create(dir.file("g.tif")));
    ASSERT_TRUE(c.write(&whole, 1));
    d.discard();
    ASSERT_TRUE(c.write(&whole, 1));
    EXPECT_EQ(c.publish(PublishMode::keep_existing), PublishStatus::published);
    EXPECT_EQ(contents(dir.file("g.tif")).size(), 2 * second.size());
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"f.tif", "g.tif"}));
}

// Temporary files a killed run left are removed; those of a live writer are not.
TEST_P(PublishBothWays, StraysOfEndedRunsOnly) {
    TempDir dir;
    const std::string name = dir.file("f.tif");
    const std::string stray = publish_temporary_name(name, 0xdead);
    const std::string unrelated = publish_temporary_name(dir.file("g.tif"), 0xbeef);
    test_support::write_file(stray, {'x'});
    test_support::write_file(unrelated, {'y'});
    test_support::write_file(dir.file("f.tif.part"), {'z'});  // not a name of ours
    PublishedFile live;
    ASSERT_TRUE(live.create(name));
    frameburst::publish_remove_strays(name);
    std::vector<std::string> expected = {"f.tif.part", last_component(unrelated)};
    std::vector<std::string> seen = dir.entries();
    if (!unnamed()) {
        // The live writer's own temporary file stays.
        const auto own = std::find_if(seen.begin(), seen.end(), [](const std::string& e) {
            return is_temporary(e, "f.tif");
        });
        ASSERT_NE(own, seen.end());
        seen.erase(own);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
    frameburst::OutputBuffer b{"ok", 2};
    ASSERT_TRUE(live.write(&b, 1));
    EXPECT_EQ(live.publish(PublishMode::replace), PublishStatus::published);
    EXPECT_EQ(test_support::read_file(name), (Bytes{'o', 'k'}));
}

// An output of several files is published as one: its members, then its commit file. Members
// replace what stands under their names (an unfinished run's leftovers); when the commit file
// cannot be published, or --no-clobber finds its name taken, no member of this output stays, and
// what stood under a name before is left as it was when the output did not replace it.
TEST_P(PublishBothWays, SeveralFilesAsOne) {
    enum class Replacing { anything, the_one_judged, another_one };
    struct Case {
        const char* name;
        PublishMode mode;
        bool commit_name_taken;  // by a file (another run's commit file) or by a directory
        bool directory;
        Replacing replacing;  // with PublishMode::replace: the commit file judged before
        PublishStatus status;
    };
    const Case cases[] = {
        {"published", PublishMode::replace, false, false, Replacing::anything,
         PublishStatus::published},
        {"replacing a commit file", PublishMode::replace, true, false, Replacing::anything,
         PublishStatus::published},
        {"replacing the commit file judged", PublishMode::replace, true, false,
         Replacing::the_one_judged, PublishStatus::published},
        {"another commit file than the one judged", PublishMode::replace, true, false,
         Replacing::another_one, PublishStatus::kept},
        {"keeping another run's commit file", PublishMode::keep_existing, true, false,
         Replacing::anything, PublishStatus::kept},
        {"a directory under the commit file's name", PublishMode::replace, true, true,
         Replacing::anything, PublishStatus::failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        test_support::write_file(dir.file("s.tif.0003.tif"), {'o', 'l', 'd'});  // a leftover
        if (c.commit_name_taken && c.directory) {
            ASSERT_EQ(::mkdir(dir.file("s.tif").c_str(), 0755), 0);
        } else if (c.commit_name_taken) {
            test_support::write_file(dir.file("s.tif"), {'t', 'h', 'e', 'i', 'r', 's'});
        }
        PublishedFile files[3];
        const char* const names[3] = {"s.tif", "s.tif.0002.tif", "s.tif.0003.tif"};
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(files[i].create(dir.file(names[i])));
            frameburst::OutputBuffer b{names[i], std::string(names[i]).size()};
            ASSERT_TRUE(files[i].write(&b, 1));
        }
        PublishedFile* members[2] = {&files[1], &files[2]};
        frameburst::PublishedSet set;
        set.members = members;
        set.count = 2;
        set.commit = &files[0];
        set.mode = c.mode;
        if (c.replacing != Replacing::anything) {
            // Judged when the run began; another run may have put its own file there since.
            set.replacing = frameburst::output_file_entry_identity(dir.file("s.tif").c_str());
            if (c.replacing == Replacing::another_one) {
                // Moved aside, so that its identity cannot go to the new file.
                ASSERT_EQ(std::rename(dir.file("s.tif").c_str(), dir.file("aside").c_str()), 0);
                test_support::write_file(dir.file("s.tif"), {'t', 'h', 'e', 'i', 'r', 's'});
            }
        }
        bool after_commit = false;
        set.after_commit = [&] { after_commit = true; };
        std::string failed_name;
        EXPECT_EQ(frameburst::publish_set(set, failed_name), c.status);
        EXPECT_EQ(after_commit, c.status == PublishStatus::published);
        for (const PublishedFile& f : files) {
            EXPECT_FALSE(f.is_open());
        }
        switch (c.status) {
            case PublishStatus::published:
                EXPECT_EQ(dir.entries(), (std::vector<std::string>{names[0], names[1], names[2]}));
                for (const char* name : names) {
                    EXPECT_EQ(contents(dir.file(name)),
                              Bytes(name, name + std::string(name).size()));
                }
                break;
            case PublishStatus::kept:
                // Nothing of this output stands beside the other run's commit file.
                EXPECT_EQ(dir.entries(),
                          c.replacing == Replacing::another_one
                              ? (std::vector<std::string>{"aside", "s.tif", "s.tif.0003.tif"})
                              : (std::vector<std::string>{"s.tif", "s.tif.0003.tif"}));
                EXPECT_EQ(contents(dir.file("s.tif")), (Bytes{'t', 'h', 'e', 'i', 'r', 's'}));
                EXPECT_EQ(contents(dir.file("s.tif.0003.tif")), (Bytes{'o', 'l', 'd'}));
                break;
            case PublishStatus::failed:
                // The members published before the commit failed are gone again.
                EXPECT_EQ(failed_name, dir.file("s.tif"));
                EXPECT_EQ(dir.entries(), std::vector<std::string>{"s.tif"});
                break;
        }
    }
}

// Outputs of several files are published in one directory one at a time: while another run holds
// the directory's lock, nothing of this output appears; once it lets go, all of it does. So two
// runs on one name leave all of one output or all of the other.
TEST_P(PublishBothWays, SeveralFilesWaitForTheDirectory) {
    TempDir dir;
    const int held = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);  // as another run publishing there
    PublishedFile commit;
    PublishedFile member;
    ASSERT_TRUE(commit.create(dir.file("s.tif")));
    ASSERT_TRUE(member.create(dir.file("s.tif.0002.tif")));
    PublishedFile* members[1] = {&member};
    frameburst::PublishedSet set;
    set.members = members;
    set.count = 1;
    set.commit = &commit;
    std::string failed_name;
    PublishStatus status = PublishStatus::failed;
    std::thread publishing([&] { status = frameburst::publish_set(set, failed_name); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(test_support::file_exists(dir.file("s.tif")));
    EXPECT_FALSE(test_support::file_exists(dir.file("s.tif.0002.tif")));
    ::close(held);
    publishing.join();
    EXPECT_EQ(status, PublishStatus::published);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"s.tif", "s.tif.0002.tif"}));
}

// Every output name the file system takes can be stored, the longest (255 bytes) included.
TEST(Publish, LongestOutputNames) {
    TempDir inputs;
    test_support::write_file(inputs.file("in.his"),
                             test_support::his_sequence(4, 3, 2, 2, "").bytes());
    for (const std::size_t prefix_bytes : {240u, 243u, 244u, 245u, 246u, 247u, 248u}) {
        SCOPED_TRACE(std::to_string(prefix_bytes) + " bytes of prefix");
        TempDir dir;
        const std::string prefix(prefix_bytes, 'n');
        const auto r = test_support::run_frameburst({inputs.file("in.his"), prefix}, dir.path());
        if (prefix_bytes + 8 <= 255) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(dir.entries(),
                      (std::vector<std::string>{prefix + "0001.tif", prefix + "0002.tif"}));
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, test_support::message(Fault::not_stored, prefix + "0001.tif"));
            EXPECT_EQ(dir.entries(), std::vector<std::string>{});
        }
    }
}

// The strays of names whose temporary names are hashed (a prefix of 238 bytes, ending in digits
// like the frame numbers) are recognised and removed by the next run; those of other names stay.
TEST(Publish, StraysOfLongNamesEndingInDigits) {
    TempDir inputs;
    test_support::write_file(inputs.file("in.his"),
                             test_support::his_sequence(4, 3, 2, 2, "").bytes());
    TempDir dir;
    const std::string prefix = std::string(236, 'n') + "77";
    const std::string stray = publish_temporary_name(dir.file(prefix + "0002.tif"), 0xabc);
    const std::string other = publish_temporary_name(dir.file(prefix + "x0002.tif"), 0xabc);
    ASSERT_NE(last_component(stray).substr(0, 8), prefix.substr(0, 8)) << "a hashed stem";
    test_support::write_file(stray, {'s'});
    test_support::write_file(other, {'o'});
    const auto r = test_support::run_frameburst({inputs.file("in.his"), prefix}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{last_component(other), prefix + "0001.tif",
                                                       prefix + "0002.tif"}));
}

// On a file system whose locks fail (ENOLCK), files written under temporary names go on unlocked:
// the run stores every file and leaves no temporary file, and a stray it cannot lock stays, since
// another run may still be writing it.
TEST(Publish, FileSystemWithoutLocks) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's runtime must come first among the preloaded libraries";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    GTEST_SKIP() << "a sanitizer's runtime must come first among the preloaded libraries";
#endif
#endif
    TempDir dir;
    test_support::write_file(dir.file("in.his"),
                             test_support::his_sequence(6, 4, 2, 3, "c").bytes());
    const std::string stray = publish_temporary_name("a0002.tif", 0xdef);
    test_support::write_file(dir.file(stray), {'s'});
    test_support::RunOptions options;
    options.program = test_support::FRAMEBURST_NAMED_TEMPORARIES;
    options.environment = {"LD_PRELOAD=" FILE_CALLS_LOG_LIBRARY, "FRAMEBURST_FLOCK_FAILS=1"};
    const auto r =
        test_support::run_frameburst({"in.his", "--metadata", "rec.jsonl"}, dir.path(), options);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> expected = {"a0001.tif", "a0002.tif", "a0003.tif",
                                         "in.his",    "rec.jsonl", stray};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.entries(), expected);
}

}  // namespace
