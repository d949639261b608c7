// Publishing: temporary names that the file system takes whenever the final name fits, renaming
// into place with and without replacing, and the longest output names a run can store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "his_synth.h"
#include "publish.h"
#include "test_support.h"

namespace {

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
    EXPECT_EQ(publish_temporary_name("a0001.tif"), "a0001.tif.part");
    EXPECT_EQ(publish_temporary_name("out/x/a0001.tif"), "out/x/a0001.tif.part");
    const std::string fits(250, 'p');  // with ".part", 255 bytes: still the plain form
    EXPECT_EQ(publish_temporary_name("d/" + fits), "d/" + fits + ".part");

    struct Case {
        const char* name;
        std::string component;
    };
    const std::string utf8_letter = "\xc3\xa4";  // two bytes
    const Case cases[] = {
        {"one byte too long", std::string(251, 'q')},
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
        const std::string temp = publish_temporary_name("dir/" + c.component);
        EXPECT_EQ(temp.rfind("dir/", 0), 0u);
        const std::string component = last_component(temp);
        EXPECT_LE(component.size(), frameburst::PUBLISH_MAX_NAME_BYTES);
        EXPECT_GE(component.size(), frameburst::PUBLISH_MAX_NAME_BYTES - 1);
        EXPECT_EQ(component.substr(component.size() - 5), ".part");
        EXPECT_EQ(component[8], '-');
        // The name's end is kept, so the frame number shows; no letter is cut in two.
        EXPECT_EQ(c.component.substr(c.component.size() - 10),
                  component.substr(component.size() - 15, 10));
        EXPECT_NE(static_cast<unsigned char>(component[9]) & 0xC0, 0x80u);
        EXPECT_EQ(publish_temporary_name("dir/" + c.component), temp) << "the same every time";
        std::string other = c.component;
        other[0] = other[0] == 'z' ? 'y' : 'z';
        EXPECT_NE(publish_temporary_name("dir/" + other), temp) << "names that end alike";
    }
}

Bytes contents(const std::string& path) {
    return test_support::file_exists(path) ? test_support::read_file(path) : Bytes{};
}

// publish() with and without replacing; every way out leaves no temporary file.
TEST(Publish, RenameIntoPlace) {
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
        EXPECT_TRUE(test_support::file_exists(name + ".part"));
        frameburst::OutputBuffer buffer{text.data(), text.size()};
        ASSERT_TRUE(file.write(&buffer, 1));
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

// Every output name the file system takes can be stored, the longest (255 bytes) included.
TEST(Publish, LongestOutputNames) {
    TempDir inputs;
    test_support::write_file(inputs.file("in.his"),
                             his_synth::encode_sequence(his_synth::make_header(4, 3, 2, 2), "", 2));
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
            EXPECT_EQ(r.err, prefix + "0001.tif : file not stored.\n");
            EXPECT_EQ(dir.entries(), std::vector<std::string>{});
        }
    }
}

}  // namespace
