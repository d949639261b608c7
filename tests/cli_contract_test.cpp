// The command line's contract, case by case. Every directory tests/cli/GROUP/CASE is one case: the
// arguments of one run of the built program in a fresh directory, the files it is given first, and
// exactly what it prints on standard output and standard error, its exit status and, where the
// case says, the entries it leaves behind. tests/cli/README.md describes the files of a case. Each
// case is a test of its own, Cli/CliContract.Case/GROUP_CASE.
//
// With FRAMEBURST_CLI_UPDATE=1 in the environment every case's expected files are written from
// what the run printed instead (the version as @VERSION@): for a new case, whose texts must then
// be read before they are kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "deflate.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using test_support::ProcessResult;
using test_support::TempDir;

const std::string CASES_DIR = std::string(FRAMEBURST_SOURCE_DIR) + "/tests/cli";
constexpr std::string_view VERSION_MARK = "@VERSION@";

struct CliCase {
    std::string group;
    std::string name;
    std::string dir;
};

// Every directory two levels under tests/cli, by group and case name.
std::vector<CliCase> find_cases() {
    std::vector<CliCase> cases;
    std::error_code ec;
    for (const auto& group : fs::directory_iterator(CASES_DIR, ec)) {
        if (!group.is_directory()) {
            continue;
        }
        for (const auto& c : fs::directory_iterator(group.path())) {
            if (c.is_directory()) {
                cases.push_back({group.path().filename().string(), c.path().filename().string(),
                                 c.path().string()});
            }
        }
    }
    std::sort(cases.begin(), cases.end(), [](const CliCase& a, const CliCase& b) {
        return a.group != b.group ? a.group < b.group : a.name < b.name;
    });
    return cases;
}

// How gtest names a case in its messages.
void PrintTo(const CliCase& c, std::ostream* os) {
    *os << "tests/cli/" << c.group << "/" << c.name;
}

std::string case_test_name(const testing::TestParamInfo<CliCase>& info) {
    std::string name = info.param.group + "_" + info.param.name;
    for (char& c : name) {
        const bool word =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        c = word ? c : '_';
    }
    return name;
}

bool exists(const std::string& path) {
    return test_support::file_exists(path);
}

std::string text_of(const std::string& path) {
    const test_support::Bytes b = test_support::read_file(path);
    return std::string(b.begin(), b.end());
}

void write_text(const std::string& path, const std::string& text) {
    test_support::write_file(path, test_support::Bytes(text.begin(), text.end()));
}

// The lines of `text`; a newline ends a line, and a last line without one counts too.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The words of `line` (or of a whole file), separated by blanks and line ends.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    for (std::size_t at = 0; at < line.size();) {
        if (is_blank(line[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < line.size() && !is_blank(line[end])) {
            ++end;
        }
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A name in a setup line: relative, and inside the case's directory.
bool inside(const std::string& name) {
    if (name.empty() || name[0] == '/') {
        return false;
    }
    for (const auto& part : fs::path(name)) {
        if (part == "..") {
            return false;
        }
    }
    return true;
}

// Carries out one setup line in `dir`; what went wrong, or "" when it was done.
std::string setup_line(const std::string& line, const std::string& dir) {
    const std::vector<std::string> w = words_of(line);
    if (w.size() < 2 || !inside(w[1])) {
        return "needs a name inside the case's directory";
    }
    const std::string path = dir + "/" + w[1];
    if (w[0] == "hisgen") {
        const ProcessResult r =
            test_support::run_program(HISGEN_BINARY, {w.begin() + 1, w.end()}, dir);
        return r.status == 0 ? "" : "hisgen failed: " + r.err;
    }
    if (w[0] == "mkdir" && w.size() == 2) {
        fs::create_directories(path);
        return "";
    }
    if (w[0] == "write") {
        // The rest of the line after the name, and a newline; nothing for a line without text.
        std::size_t at = line.find(w[1], line.find("write") + 5) + w[1].size();
        while (at < line.size() && is_blank(line[at])) {
            ++at;
        }
        write_text(path, at < line.size() ? line.substr(at) + "\n" : std::string());
        return "";
    }
    if (w[0] == "cut" && w.size() == 3) {
        const std::uintmax_t bytes = std::stoull(w[2]);
        if (!fs::is_regular_file(path) || bytes > fs::file_size(path)) {
            return "no file of at least that many bytes";
        }
        fs::resize_file(path, bytes);
        return "";
    }
    if (w[0] == "patch" && w.size() >= 4) {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        const std::uintmax_t offset = std::stoull(w[2]);
        if (!f || offset + (w.size() - 3) > fs::file_size(path)) {
            return "no file holds the bytes to replace";
        }
        f.seekp(static_cast<std::streamoff>(offset));
        for (std::size_t i = 3; i < w.size(); ++i) {
            if (w[i].size() != 2 ||
                w[i].find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                return "'" + w[i] + "' is not a byte of two hexadecimal digits";
            }
            f.put(static_cast<char>(std::stoul(w[i], nullptr, 16)));
        }
        return f ? "" : "the bytes could not be written";
    }
    return "unknown command or wrong number of words";
}

// Makes the case's input files in `dir` from its setup file; what went wrong, or "".
std::string run_setup(const CliCase& c, const std::string& dir) {
    const std::string setup = c.dir + "/setup";
    if (!exists(setup)) {
        return "";
    }
    int number = 0;
    for (const std::string& line : lines_of(text_of(setup))) {
        ++number;
        const std::vector<std::string> w = words_of(line);
        if (w.empty() || w[0][0] == '#') {
            continue;
        }
        std::string problem;
        try {
            problem = setup_line(line, dir);
        } catch (const std::exception& e) {
            problem = e.what();
        }
        if (!problem.empty()) {
            return "setup line " + std::to_string(number) + " '" + line + "': " + problem;
        }
    }
    return "";
}

// The entries under `dir`, each by its path from `dir` with "/" between names and, for a
// directory, at its end; sorted, one a line.
std::string entries_under(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        std::string name = e.path().lexically_relative(dir).generic_string();
        if (e.symlink_status().type() == fs::file_type::directory) {
            name += "/";
        }
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names) {
        text += name + "\n";
    }
    return text;
}

// A line as the diff shows it: a carriage return as \r, any other control byte as \xNN.
std::string visible(std::string_view line) {
    static const char HEX[] = "0123456789abcdef";
    std::string shown;
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r') {
            shown += "\\r";
        } else if (byte < 0x20 || byte == 0x7f) {
            shown += std::string("\\x") + HEX[byte >> 4] + HEX[byte & 15];
        } else {
            shown += c;
        }
    }
    return shown;
}

// `expected` against `actual`, line by line, as a unified diff shows them (every line, no hunks):
// " " a line both have, "-" one only `expected` has, "+" one only `actual` has.
std::string diff(const std::string& expected, const std::string& actual) {
    // Each line with its newline, so that a missing last newline is a difference too.
    const auto split = [](const std::string& text) {
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find('\n', at), text.size() - 1);
            lines.push_back(text.substr(at, end + 1 - at));
            at = end + 1;
        }
        return lines;
    };
    const std::vector<std::string> a = split(expected);
    const std::vector<std::string> b = split(actual);
    const auto row = [](char mark, const std::string& line) {
        const bool ended = !line.empty() && line.back() == '\n';
        return mark + visible(ended ? line.substr(0, line.size() - 1) : line) + "\n" +
               (ended ? "" : "\\ No newline at end of file\n");
    };
    // Longest common subsequence, from the ends.
    const std::size_t n = a.size(), m = b.size();
    std::vector<std::vector<std::size_t>> common(n + 1, std::vector<std::size_t>(m + 1, 0));
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t j = m; j-- > 0;) {
            common[i][j] = a[i] == b[j] ? common[i + 1][j + 1] + 1
                                        : std::max(common[i + 1][j], common[i][j + 1]);
        }
    }
    std::string view = "--- expected\n+++ actual\n";
    std::size_t i = 0, j = 0;
    while (i < n || j < m) {
        if (i < n && j < m && a[i] == b[j]) {
            view += row(' ', a[i++]);
            ++j;
        } else if (i < n && (j == m || common[i + 1][j] >= common[i][j + 1])) {
            view += row('-', a[i++]);
        } else {
            view += row('+', b[j++]);
        }
    }
    return view;
}

// The arguments as a shell command line, for the report of a failing case.
std::string command_line(const std::vector<std::string>& args) {
    std::string line = "frameburst";
    for (const std::string& a : args) {
        const bool plain = !a.empty() && a.find_first_not_of(
                                             "abcdefghijklmnopqrstuvwxyz"
                                             "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                             "0123456789-_=./,:@%+") == std::string::npos;
        line += " " + (plain ? a : "'" + replace_all(a, "'", "'\\''") + "'");
    }
    return line;
}

class CliContract : public testing::TestWithParam<CliCase> {};

TEST_P(CliContract, Case) {
    const CliCase& c = GetParam();
    SCOPED_TRACE("tests/cli/" + c.group + "/" + c.name);
    for (const std::string& need :
         words_of(exists(c.dir + "/needs") ? text_of(c.dir + "/needs") : std::string())) {
        ASSERT_EQ(need, "deflate") << "unknown word in the needs file";
        if (!frameburst::deflate_available()) {
            GTEST_SKIP() << "built without a Deflate library";
        }
    }
    const char* update_variable = std::getenv("FRAMEBURST_CLI_UPDATE");
    const bool update = update_variable != nullptr && std::string_view(update_variable) == "1";
    ASSERT_TRUE(exists(c.dir + "/args")) << "a case needs an args file";
    ASSERT_TRUE(update || exists(c.dir + "/status")) << "a case needs a status file";
    const std::vector<std::string> args = lines_of(text_of(c.dir + "/args"));

    TempDir dir;
    const std::string problem = run_setup(c, dir.path());
    if (!problem.empty()) {
        FAIL() << problem;
    }
    const ProcessResult r = test_support::run_frameburst(args, dir.path());
    const std::string status =
        r.signal != 0 ? "killed by signal " + std::to_string(r.signal) : std::to_string(r.status);
    const bool check_files = exists(c.dir + "/files");
    const std::string files = check_files ? entries_under(dir.path()) : std::string();

    if (update) {
        const auto keep = [&c](const char* name, const std::string& text, bool always) {
            const std::string path = c.dir + "/" + name;
            if (always || !text.empty()) {
                write_text(path, replace_all(text, FRAMEBURST_VERSION, VERSION_MARK));
            } else {
                fs::remove(path);  // absent: empty
            }
        };
        keep("stdout", r.out, false);
        keep("stderr", r.err, false);
        keep("status", status + "\n", true);
        if (check_files) {
            keep("files", files, true);
        }
    }

    const auto expected = [&c](const char* name) {
        const std::string path = c.dir + "/" + name;
        return replace_all(exists(path) ? text_of(path) : std::string(), VERSION_MARK,
                           FRAMEBURST_VERSION);
    };
    const std::string command = command_line(args);
    const std::vector<std::string> status_expected = words_of(expected("status"));
    if (status_expected != std::vector<std::string>{status}) {
        std::string wanted;
        for (const std::string& word : status_expected) {
            wanted += (wanted.empty() ? "" : " ") + word;
        }
        ADD_FAILURE() << command << "\nexit status " << status << ", expected " << wanted;
    }
    const struct {
        const char* file;
        const char* what;
        const std::string& actual;
        bool checked;
    } texts[] = {
        {"stdout", "standard output", r.out, true},
        {"stderr", "standard error", r.err, true},
        {"files", "the entries left", files, check_files},
    };
    for (const auto& t : texts) {
        const std::string wanted = expected(t.file);
        if (t.checked && wanted != t.actual) {
            ADD_FAILURE() << command << "\n" << t.what << " differs:\n" << diff(wanted, t.actual);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cli, CliContract, testing::ValuesIn(find_cases()), case_test_name);

}  // namespace
