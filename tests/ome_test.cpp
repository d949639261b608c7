// OME-TIFF stacks (--ome): the first page's OME-XML holds the image's dimensions, a TiffData for
// its planes, one Plane per page with its time from the frame's number, and the comments as
// annotations, as text a parser reads back exactly; the pages are those of an ImageJ stack
// without ImageJ's description and labels; past the size of a part the parts are one multi-file
// image, each holding the whole document with its own UUID and room for it below the part's
// limit; a fault keeps the pages before it, and SizeT counts them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "his_file.h"
#include "ome_xml.h"
#include "options.h"
#include "test_support.h"
#include "tiff_directories.h"

namespace {

using test_support::Bytes;
using test_support::his_sequence;
using test_support::HisFile;
using test_support::run_in_process;
using test_support::TempDir;

// ---- the document's text ----

// Characters as a parser reads them back: markup and references in content and in attribute
// values; characters XML cannot hold as U+FFFD; comments that are no UTF-8 as Latin-1.
TEST(OmeXml, TextAsAParserReadsIt) {
    struct Case {
        const char* name;
        std::string text;
        bool attribute;
        std::string written;
    };
    const Case cases[] = {
        {"plain", "exposure=20ms gain=2", false, "exposure=20ms gain=2"},
        {"markup", "a<b && c>d \"q\" 'a'", false, "a&lt;b &amp;&amp; c&gt;d \"q\" 'a'"},
        {"quote in an attribute", "say \"hi\"", true, "say &quot;hi&quot;"},
        {"blanks kept", "  two  spaces  ", false, "  two  spaces  "},
        {"tab and line feed in content", "a\tb\nc", false, "a\tb\nc"},
        {"tab and line feed in an attribute", "a\tb\nc", true, "a&#9;b&#10;c"},
        {"carriage return", "a\r\nb\r", false, "a&#13;\nb&#13;"},
        {"controls", std::string("a\0b\x01\x0b\x1f", 6), false,
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"delete and C1 controls kept", "\x7f\xc2\x85", false, "\x7f\xc2\x85"},
        {"U+FFFE and U+FFFF", "\xEF\xBF\xBE\xEF\xBF\xBF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"UTF-8 kept", "\xC2\xB5m \xE2\x84\x83 \xF0\x9F\x94\xAC", false,
         "\xC2\xB5m \xE2\x84\x83 \xF0\x9F\x94\xAC"},
        {"Latin-1", "caf\xE9 \xB5s", false, "caf\xC3\xA9 \xC2\xB5s"},
        {"Latin-1 with a control", "\xE9\x01", false, "\xC3\xA9\xEF\xBF\xBD"},
        {"empty", "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        frameburst::ome_append_text(out, c.text, c.attribute);
        EXPECT_EQ(out, c.written);
    }
}

// The bounds the stack keeps room for hold a document at its longest: the longest numbers, and
// names and comments of characters that take the most bytes each.
TEST(OmeXml, BoundsHoldTheLongestDocument) {
    frameburst::OmeImage image;
    image.name = std::string(40, '"');
    image.width = 0xFFFFFFFFu;
    image.height = 0xFFFFFFFFu;
    image.planes = 3;
    image.first_frame = ~std::uint64_t{0} / 4;
    image.every = ~std::uint64_t{0} / 16;
    image.frame_interval = 1.2345678901234567e-300;
    image.time_increment = -1.2345678901234567e-300;
    const std::vector<std::string> comments = {std::string(50, '\x01'), "", std::string(30, '&')};
    image.comment = [&](std::uint64_t k) { return std::string_view(comments[k]); };
    std::uint64_t bound = frameburst::ome_fixed_bound(image.name);
    for (int f = 0; f < 2; ++f) {
        const std::string name = std::string(20, '"') + ".0002.tif";
        image.files.push_back(frameburst::OmeFile{name, frameburst::ome_random_uuid(),
                                                  ~std::uint64_t{0}, ~std::uint64_t{0}});
        bound += frameburst::ome_file_bound(name);
    }
    for (const std::string& c : comments) {
        bound += frameburst::ome_plane_bound(c.size());
    }
    const std::string document = frameburst::ome_xml(image, 1);
    EXPECT_LE(document.size(), bound);
    EXPECT_NE(document.find(" UUID=\"" + image.files[1].uuid + "\""), std::string::npos);
}

TEST(OmeXml, RandomUuids) {
    const std::regex form(
        "urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string uuid = frameburst::ome_random_uuid();
        EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 100u);
}

// ---- reading our documents back ----

// An element of the document: its name and attributes (our documents put every element's start
// tag on one line of its own or after another element's).
struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::string text;  // up to the next tag
};

std::vector<Element> elements(const std::string& document) {
    std::vector<Element> out;
    static const std::regex tag("<([A-Za-z]+)((?:\\s+[A-Za-z:]+=\"[^\"]*\")*)\\s*/?>([^<]*)");
    static const std::regex attribute("([A-Za-z:]+)=\"([^\"]*)\"");
    for (auto i = std::sregex_iterator(document.begin(), document.end(), tag);
         i != std::sregex_iterator(); ++i) {
        Element& e = out.emplace_back();
        e.name = (*i)[1];
        e.text = (*i)[3];
        const std::string attributes = (*i)[2];
        for (auto a = std::sregex_iterator(attributes.begin(), attributes.end(), attribute);
             a != std::sregex_iterator(); ++a) {
            e.attributes[(*a)[1]] = (*a)[2];
        }
    }
    return out;
}

std::vector<Element> named(const std::vector<Element>& all, const std::string& name) {
    std::vector<Element> out;
    for (const Element& e : all) {
        if (e.name == name) {
            out.push_back(e);
        }
    }
    return out;
}

// The first page's description of `file`, which must be its only one, and no ImageJ metadata.
std::string ome_description(const std::string& file) {
    const Bytes bytes = test_support::read_file(file);
    const auto pages = test_support::tiff_directories(bytes);
    EXPECT_FALSE(pages.empty());
    for (std::size_t p = 0; p < pages.size(); ++p) {
        EXPECT_EQ(pages[p].has(270), p == 0);
        EXPECT_FALSE(pages[p].has(50838));  // ImageJ's metadata
        EXPECT_FALSE(pages[p].has(50839));
    }
    const test_support::TiffImage first = test_support::read_tiff(file, 0);
    EXPECT_TRUE(first.has_description);
    EXPECT_EQ(first.description.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<OME ", 0), 0u);
    return first.description;
}

std::vector<std::string> numbered_comments(int frames) {
    std::vector<std::string> c;
    for (int k = 0; k < frames; ++k) {
        c.push_back(k % 3 == 1 ? "" : "t=" + std::to_string(k * 50) + "ms");
    }
    return c;
}

// ---- stacks ----

// The document of a stack in one file: its dimensions, one TiffData for every page, a Plane per
// page with the time of its frame when the interval is given (the planes' frames as chosen), an
// annotation for every page with a comment and none for the others; the pages are the frames.
TEST(OmeStack, TheDocumentDescribesThePages) {
    const int frames = 10;
    const std::vector<std::string> comments = numbered_comments(frames);
    const HisFile his = his_sequence(12, 5, 6, comments);
    struct Case {
        std::vector<std::string> options;
        std::vector<int> frames;  // from 1
        double interval;          // seconds between consecutive frames of the sequence
        std::string increment;    // TimeIncrement as written; empty: none
    };
    const Case cases[] = {
        {{}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0, ""},
        {{"--frame-interval", "0.5"}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.5, "0.5"},
        {{"--frame-interval", "0.5", "--frames", "3-", "--every", "3"}, {3, 6, 9}, 0.5, "1.5"},
        {{"--frame-interval=0.05", "--every=4", "--compress"}, {1, 5, 9}, 0.05, "0.2"},
        {{"--frame-interval", "2.5e-3", "--frames", "100-"}, {}, 0, ""},
        {{"--bigtiff", "--frames", "7", "--frame-interval", "60"}, {7}, 60, "60"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        TempDir dir;
        test_support::write_file(dir.file("in.his"), his.bytes());
        std::vector<std::string> args = {"in.his", "--quiet", "--ome", "--stack", "s.tif"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const test_support::InProcessResult r = run_in_process(dir, args);
        if (c.frames.empty()) {
            EXPECT_NE(r.status, 0);  // no frame chosen: no stack
            EXPECT_FALSE(test_support::file_exists(dir.file("s.tif")));
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string document = ome_description(dir.file("s.tif"));
        const std::vector<Element> all = elements(document);
        const std::string n = std::to_string(c.frames.size());
        const std::vector<Element> pixels = named(all, "Pixels");
        ASSERT_EQ(pixels.size(), 1u);
        std::map<std::string, std::string> want = {
            {"ID", "Pixels:0"},     {"DimensionOrder", "XYCZT"},
            {"Type", "uint16"},     {"SizeX", "12"},
            {"SizeY", "5"},         {"SizeZ", "1"},
            {"SizeC", "1"},         {"SizeT", n},
            {"BigEndian", "false"}, {"Interleaved", "false"}};
        if (!c.increment.empty()) {
            want["TimeIncrement"] = c.increment;
            want["TimeIncrementUnit"] = "s";
        }
        EXPECT_EQ(pixels[0].attributes, want);
        EXPECT_EQ(named(all, "Channel").size(), 1u);
        const std::vector<Element> tiff_data = named(all, "TiffData");
        ASSERT_EQ(tiff_data.size(), 1u);
        EXPECT_EQ(tiff_data[0].attributes,
                  (std::map<std::string, std::string>{{"IFD", "0"}, {"PlaneCount", n}}));
        EXPECT_EQ(named(all, "OME")[0].attributes.count("UUID"), 0u);  // one file

        const std::vector<Element> planes = named(all, "Plane");
        ASSERT_EQ(planes.size(), c.frames.size());
        const std::vector<Element> refs = named(all, "AnnotationRef");
        const std::vector<Element> annotations = named(all, "CommentAnnotation");
        const std::vector<Element> values = named(all, "Value");
        ASSERT_EQ(annotations.size(), values.size());
        std::map<std::string, std::string> annotation_text;
        for (std::size_t i = 0; i < annotations.size(); ++i) {
            annotation_text[annotations[i].attributes.at("ID")] = values[i].text;
        }
        std::size_t ref = 0;
        for (std::size_t k = 0; k < planes.size(); ++k) {
            SCOPED_TRACE("plane " + std::to_string(k));
            const auto& a = planes[k].attributes;
            EXPECT_EQ(a.at("TheZ"), "0");
            EXPECT_EQ(a.at("TheC"), "0");
            EXPECT_EQ(a.at("TheT"), std::to_string(k));
            if (c.interval > 0) {
                // The time of the frame from the first of the sequence, to a double's precision.
                EXPECT_EQ(std::strtod(a.at("DeltaT").c_str(), nullptr),
                          (c.frames[k] - 1) * c.interval);
                EXPECT_EQ(a.at("DeltaTUnit"), "s");
            } else {
                EXPECT_EQ(a.count("DeltaT"), 0u);
            }
            const std::string& comment = comments[static_cast<std::size_t>(c.frames[k] - 1)];
            if (!comment.empty()) {
                ASSERT_LT(ref, refs.size());
                EXPECT_EQ(annotation_text[refs[ref++].attributes.at("ID")], comment);
            }
            const test_support::TiffImage page =
                test_support::read_tiff(dir.file("s.tif"), static_cast<int>(k));
            EXPECT_TRUE(page.samples == his.delivered(static_cast<std::uint32_t>(c.frames[k] - 1)))
                << "the pixels differ";
        }
        EXPECT_EQ(ref, refs.size());
        EXPECT_EQ(annotations.size(), refs.size());
    }
}

// Comments hostile to XML reach the document as a parser must read them back.
TEST(OmeStack, HostileComments) {
    const std::vector<std::string> comments = {"</Value></CommentAnnotation><x>", "a]]>b",
                                               std::string("nul\0here", 8), "caf\xE9"};
    TempDir dir;
    test_support::write_file(dir.file("in.his"), his_sequence(4, 2, 2, comments).bytes());
    const test_support::InProcessResult r =
        run_in_process(dir, {"in.his", "--quiet", "--ome", "--stack", "s.tif"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Element> values =
        named(elements(ome_description(dir.file("s.tif"))), "Value");
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[0].text, "&lt;/Value&gt;&lt;/CommentAnnotation&gt;&lt;x&gt;");
    EXPECT_EQ(values[1].text, "a]]&gt;b");
    EXPECT_EQ(values[2].text, "nul\xEF\xBF\xBDhere");
    EXPECT_EQ(values[3].text, "caf\xC3\xA9");
}

std::string part_name(int part) {
    char name[32];
    std::snprintf(name, sizeof name, "s.tif.%04d.tif", part);
    return part == 1 ? "s.tif" : name;
}

// Past the size of a part, the parts are one image: every part holds the same document but for
// its own UUID on the OME element, which its TiffData names with the part's bare name; the planes
// of every part in order, each part no larger than a part may be. With one worker or several.
TEST(OmeStack, PartsAreOneImage) {
    const int width = 32;
    const int height = 16;
    const int frames = 11;
    const std::vector<std::string> comments = numbered_comments(frames);
    const std::uint64_t page = 2 * width * height;
    const std::uint64_t part_bytes = 4096 + 4 * page + 8000;
    for (const unsigned workers : {1u, 3u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        TempDir dir;
        test_support::write_file(dir.file("in.his"),
                                 his_sequence(width, height, 2, comments).bytes());
        const test_support::InProcessResult r = run_in_process(
            dir, {"in.his", "--quiet", "--ome", "--stack", "s.tif", "--frame-interval", "1"},
            workers, [&](frameburst::Options& o) { o.stack_part_bytes = part_bytes; });
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> documents;
        std::vector<int> pages;
        for (int part = 1; test_support::file_exists(dir.file(part_name(part))); ++part) {
            documents.push_back(ome_description(dir.file(part_name(part))));
            pages.push_back(test_support::read_tiff(dir.file(part_name(part))).directories);
            EXPECT_LE(test_support::read_file(dir.file(part_name(part))).size(), part_bytes);
        }
        ASSERT_GE(documents.size(), 2u);
        std::set<std::string> uuids;
        int first = 0;
        for (std::size_t i = 0; i < documents.size(); ++i) {
            SCOPED_TRACE(part_name(static_cast<int>(i) + 1));
            const std::vector<Element> all = elements(documents[i]);
            const std::string own = named(all, "OME")[0].attributes.at("UUID");
            uuids.insert(own);
            // The same document in every part, its own UUID aside.
            std::string same = documents[i];
            same.replace(same.find(own), own.size(), std::string(own.size(), '-'));
            std::string first_same = documents[0];
            const std::string first_own =
                named(elements(documents[0]), "OME")[0].attributes.at("UUID");
            first_same.replace(first_same.find(first_own), first_own.size(),
                               std::string(first_own.size(), '-'));
            EXPECT_EQ(same, first_same);
            const std::vector<Element> tiff_data = named(all, "TiffData");
            const std::vector<Element> refs = named(all, "UUID");
            ASSERT_EQ(tiff_data.size(), documents.size());
            ASSERT_EQ(refs.size(), documents.size());
            EXPECT_EQ(tiff_data[i].attributes, (std::map<std::string, std::string>{
                                                   {"IFD", "0"},
                                                   {"FirstT", std::to_string(first)},
                                                   {"PlaneCount", std::to_string(pages[i])}}));
            EXPECT_EQ(refs[i].attributes.at("FileName"), part_name(static_cast<int>(i) + 1));
            EXPECT_EQ(refs[i].text, own);
            EXPECT_EQ(named(all, "Pixels")[0].attributes.at("SizeT"), std::to_string(frames));
            EXPECT_EQ(named(all, "Plane").size(), static_cast<std::size_t>(frames));
            first += pages[i];
        }
        EXPECT_EQ(first, frames);
        EXPECT_EQ(uuids.size(), documents.size());
    }
}

// A part keeps room for the document of as many pages as the input announces; an input that
// holds far more, with long comments, fills an earlier part's room, and the page that would
// overflow it ends the run as a page too large, the pages before it kept in parts that all fit.
TEST(OmeStack, RoomForTheDocumentInEveryPart) {
    const int frames = 40;
    HisFile his = his_sequence(64, 32, 2, std::vector<std::string>(frames, std::string(20, '&')));
    const std::uint64_t part_bytes = 4096 + 40000;
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "as announced" : "announcing 2 frames");
        his.announced = announced ? -1 : 2;
        TempDir dir;
        test_support::write_file(dir.file("in.his"), his.bytes());
        const test_support::InProcessResult r =
            run_in_process(dir, {"in.his", "--quiet", "--ome", "--stack", "s.tif"}, 1,
                           [&](frameburst::Options& o) { o.stack_part_bytes = part_bytes; });
        int pages = 0;
        int parts = 0;
        for (int part = 1; test_support::file_exists(dir.file(part_name(part))); ++part) {
            const std::string document = ome_description(dir.file(part_name(part)));
            EXPECT_LE(test_support::read_file(dir.file(part_name(part))).size(), part_bytes);
            pages += test_support::read_tiff(dir.file(part_name(part))).directories;
            EXPECT_EQ(named(elements(document), "Plane").size(),
                      named(elements(document), "CommentAnnotation").size());
            ++parts;
        }
        EXPECT_GE(parts, 2);
        if (announced) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(pages, frames);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err,
                      test_support::message(frameburst::Fault::page_too_large, "s.tif", {64, 32}));
            EXPECT_GT(pages, 0);
            EXPECT_LT(pages, frames);
        }
    }
}

// A cut frame ends the run as for every stack; the document counts the pages kept.
TEST(OmeStack, AFaultKeepsThePagesBefore) {
    HisFile his = his_sequence(10, 6, 2, numbered_comments(5));
    his.size = static_cast<long long>(his.header_at(3) + 70);
    TempDir dir;
    test_support::write_file(dir.file("in.his"), his.bytes());
    const test_support::InProcessResult r = run_in_process(
        dir, {"in.his", "--quiet", "--ome", "--stack", "s.tif", "--frame-interval", "0.25"});
    EXPECT_NE(r.status, 0);
    const std::vector<Element> all = elements(ome_description(dir.file("s.tif")));
    EXPECT_EQ(named(all, "Pixels")[0].attributes.at("SizeT"), "3");
    EXPECT_EQ(named(all, "TiffData")[0].attributes.at("PlaneCount"), "3");
    EXPECT_EQ(named(all, "Plane").size(), 3u);
    EXPECT_EQ(test_support::read_tiff(dir.file("s.tif")).directories, 3);
}

}  // namespace
