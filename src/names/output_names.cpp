#include "output_names.h"

#include <algorithm>
#include <cstdio>

namespace frameburst {

std::string name_directory_part(const std::string& name) {
    const std::size_t slash = name.find_last_of(PUBLISH_DIRECTORY_SEPARATORS);
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

std::string name_directory(const std::string& name) {
    const std::string part = name_directory_part(name);
    return part.empty() ? std::string(".") : part;
}

std::string name_component(const std::string& name) {
    const std::size_t slash = name.find_last_of(PUBLISH_DIRECTORY_SEPARATORS);
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

void frame_name(const std::string& prefix, std::uint32_t frame_count, std::uint64_t k,
                std::string& name) {
    // The prefix is text, never a format: it is copied, then the number is appended.
    char digits[32];
    std::snprintf(digits, sizeof digits, frame_count < 10000 ? "%04llu.tif" : "%05llu.tif",
                  static_cast<unsigned long long>(k + 1));
    name.assign(prefix);
    name.append(digits);
}

std::string stack_part_name(const std::string& name, std::uint64_t part) {
    if (part <= 1) {
        return name;
    }
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%04llu.tif", static_cast<unsigned long long>(part));
    return name + suffix;
}

std::uint64_t stack_part_number(std::string_view component, std::string_view stack) {
    // stack + "." + at least 4 digits + ".tif"
    if (component.size() < stack.size() + 9 ||
        !output_file_same_component(component.substr(0, stack.size()), stack) ||
        component[stack.size()] != '.' ||
        !output_file_same_component(component.substr(component.size() - 4), ".tif")) {
        return 0;
    }
    std::uint64_t n = 0;
    for (std::size_t i = stack.size() + 1; i < component.size() - 4; ++i) {
        const char c = component[i];
        if (c < '0' || c > '9' || n > (std::uint64_t{1} << 40)) {
            return 0;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Only the digits stack_part_name writes: no leading zero beyond the four places.
    return n >= 2 && output_file_same_component(component.substr(stack.size()),
                                                stack_part_name("", n))
               ? n
               : 0;
}

OutputName resolve_output_name(const std::string& given) {
    OutputName n;
    n.given = given;
    n.links_end = output_file_resolve_links(given.c_str(), n.path);
    if (!n.links_end) {
        n.path = given;
    }
    n.kind = output_file_kind(n.path.c_str());
    n.identity = output_file_identity(n.path.c_str());
    n.component = name_component(n.path);
    if (!output_file_resolve_directory(name_directory(n.path).c_str(), n.directory)) {
        n.directory = name_directory(n.path);
    }
    n.directory_identity = output_file_identity(name_directory(n.path).c_str());
    return n;
}

bool same_output(const OutputName& a, const OutputName& b) {
    if (a.identity.known && b.identity.known) {
        return a.identity == b.identity;
    }
    return same_directory(a, b) && output_file_same_component(a.component, b.component);
}

bool same_directory(const OutputName& a, const OutputName& b) {
    // By identity where both are known: one directory reached by two paths (a bind mount).
    if (a.directory_identity.known && b.directory_identity.known) {
        return a.directory_identity == b.directory_identity;
    }
    return output_file_same_component(a.directory, b.directory);
}

namespace {

// Whether `name` has the form of the frame files' names in the prefix's directory.
bool names_a_frame_file(const std::string& name, const std::string& prefix) {
    return publish_numbered_name(name_component(name), name_component(prefix)) &&
           output_file_identity(name_directory(name).c_str()) ==
               output_file_identity(name_directory(prefix + "0").c_str());
}

// Lists `directory` once: the temporary files of `finals` there go to `strays`, every other entry
// goes to `wanted`, and the first entry `wanted` accepts that is the file `input` itself (not
// through a link: a link under an output name is replaced, not written through) goes to
// `input_entry`. False when there is none.
template <typename Wanted>
bool survey(const std::string& directory, const FileIdentity& input, Wanted wanted,
            const FinalNames& finals, std::vector<std::string>& strays, std::string& input_entry) {
    const std::string start = directory == "." ? std::string() : directory;
    bool found = false;
    output_file_list(directory.c_str(), [&](const char* entry, std::uint64_t index) {
        const std::string_view e(entry);
        if (publish_is_temporary_of(e, finals)) {
            strays.push_back(start + entry);
        } else if (wanted(e) && !found && input.known && (index == 0 || index == input.index) &&
                   output_file_entry_identity((start + entry).c_str()) == input) {
            found = true;
            input_entry = entry;
        }
    });
    return found;
}

Failure refusal(Fault fault, const std::string& subject, const std::string& detail = {}) {
    Failure f = failure(fault, subject);
    f.detail = detail;
    return f;
}

// The refusals of a stack and its parts.
Failure stack_refusal(const Options& options, const FileIdentity& input, RunOutputs& outputs) {
    const OutputName& stack = outputs.stack;
    // A stack is written at offsets and published under its name: into a file, never into a
    // directory, a device or a stream.
    if (!stack.links_end || (stack.kind != OutputKind::none && stack.kind != OutputKind::regular)) {
        return refusal(Fault::stack_not_file, options.stack);
    }
    if (stack.identity == input) {
        return refusal(Fault::stack_is_input, options.stack);
    }
    const std::string directory = name_directory(stack.path);
    const std::string component = stack.component;
    FinalNames finals;
    finals.directory = name_directory_part(stack.path);
    finals.exact.push_back(component);
    finals.numbered.push_back(component + ".");
    std::string part;
    if (survey(
            directory, input,
            [&](std::string_view entry) {
                const std::uint64_t number = stack_part_number(entry, component);
                outputs.stack_last_part = std::max(outputs.stack_last_part, number);
                return number != 0;
            },
            finals, outputs.strays, part)) {
        return refusal(Fault::stack_part_is_input, options.stack,
                       name_directory_part(stack.path) + part);
    }
    if (!options.metadata.empty() && outputs.record.kind != OutputKind::stream) {
        const OutputName& record = outputs.record;
        const bool parts_directory = same_directory(record, stack);
        if (same_output(record, stack) ||
            (parts_directory && stack_part_number(record.component, component) != 0)) {
            return refusal(Fault::record_is_stack, options.metadata);
        }
    }
    return {};
}

// The refusals of a store: a directory that is not one, the input, the record within it.
Failure store_refusal(const Options& options, const FileIdentity& input,
                      const RunOutputs& outputs) {
    const OutputName store = resolve_output_name(options.zarr);
    if (store.identity == input) {
        return refusal(Fault::store_is_input, options.zarr);
    }
    if (!store.links_end ||
        (store.kind != OutputKind::none && store.kind != OutputKind::directory)) {
        return refusal(Fault::store_not_directory, options.zarr);
    }
    if (options.metadata.empty() || outputs.record.kind == OutputKind::stream) {
        return {};
    }
    // The record's directory is the store's, or lies within it: by the names the system resolves
    // where the store stands, by the names as given where it does not yet.
    const OutputName& record = outputs.record;
    std::string inside = store.path;
    if (store.kind == OutputKind::directory) {
        output_file_resolve_directory(store.path.c_str(), inside);
    }
    const auto within = [](const std::string& name, const std::string& directory) {
        if (name == directory) {
            return true;
        }
        if (name.size() <= directory.size() || name.compare(0, directory.size(), directory) != 0) {
            return false;
        }
        return std::string_view(PUBLISH_DIRECTORY_SEPARATORS).find(name[directory.size()]) !=
               std::string_view::npos;
    };
    // As given, written plainly: "./z.zarr/r.jsonl" lies in "z.zarr/".
    const auto plain = [](const std::string& name) {
        const std::string_view separators = PUBLISH_DIRECTORY_SEPARATORS;
        std::string n = !name.empty() && separators.find(name[0]) != std::string_view::npos
                            ? std::string(1, name[0])
                            : std::string();
        for (std::size_t at = 0; at < name.size();) {
            std::size_t end = name.find_first_of(separators, at);
            end = end == std::string::npos ? name.size() : end;
            const std::string_view part(name.data() + at, end - at);
            if (!part.empty() && part != ".") {
                if (!n.empty() && separators.find(n.back()) == std::string_view::npos) {
                    n += '/';
                }
                n += part;
            }
            at = end + 1;
        }
        return n;
    };
    if (same_output(record, store) || within(record.directory, inside) ||
        within(plain(options.metadata), plain(options.zarr)) || within(record.path, store.path)) {
        return refusal(Fault::record_in_store, options.metadata);
    }
    return {};
}

}  // namespace

Failure resolve_run_outputs(const Options& options, const FileIdentity& input,
                            RunOutputs& outputs) {
    const bool converting = options.action == Options::Action::convert;
    if (!options.metadata.empty()) {
        outputs.record = resolve_output_name(options.metadata);
    }
    if (!options.stack.empty()) {
        outputs.stack = resolve_output_name(options.stack);
        if (Failure f = stack_refusal(options, input, outputs)) {
            return f;
        }
    } else if (!options.zarr.empty()) {
        if (Failure f = store_refusal(options, input, outputs)) {
            return f;
        }
    } else if (converting) {
        const std::string directory = name_directory(options.prefix + "0");
        const std::string start = name_component(options.prefix);
        FinalNames finals;
        finals.directory = name_directory_part(options.prefix + "0");
        finals.numbered.push_back(start);
        std::string input_entry;
        if ((!options.from_stdin && names_a_frame_file(options.input, options.prefix)) ||
            survey(
                directory, input,
                [&](std::string_view entry) { return publish_numbered_name(entry, start); }, finals,
                outputs.strays, input_entry)) {
            return refusal(Fault::input_is_output, options.input);
        }
    }
    if (options.metadata.empty()) {
        return {};
    }
    const OutputName& record = outputs.record;
    // A record written into a stream (a device, a FIFO) replaces nothing, whatever it reads from;
    // a name of a descriptor that reaches the input file (/dev/stdin) is the input.
    if (output_file_kind(options.metadata.c_str()) != OutputKind::stream &&
        output_file_identity(options.metadata.c_str()) == input) {
        return refusal(Fault::record_is_input, options.metadata);
    }
    // A link is published at its target: that is the name that must not be a frame file's.
    if (converting && options.stack.empty() && options.zarr.empty() &&
        record.kind != OutputKind::stream &&
        (names_a_frame_file(options.metadata, options.prefix) ||
         (record.path != options.metadata && names_a_frame_file(record.path, options.prefix)))) {
        return refusal(Fault::record_is_output, options.metadata);
    }
    return {};
}

}  // namespace frameburst
