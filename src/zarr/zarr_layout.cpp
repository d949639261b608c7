// The store's layout: chunk sizes, the metadata texts and the conversion marker.
#include "zarr_layout.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <system_error>
#include <utility>
#include <vector>

namespace frameburst {

namespace {

// The parts one after the other.
std::string joined(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const std::string_view part : parts) {
        out += part;
    }
    return out;
}

// A JSON value as the metadata texts need it: a scalar held as its JSON text, an array or an
// object whose members keep the order they were given in.
struct Json {
    enum class Kind { scalar, array, object };
    Kind kind = Kind::scalar;
    std::string text;               // a scalar's JSON text
    std::vector<std::string> keys;  // an object's keys, one per item
    std::vector<Json> items;
};

Json scalar(std::string text) {
    return Json{Json::Kind::scalar, std::move(text), {}, {}};
}

// Only the program's own keys and names become strings: no character in them needs escaping.
Json string_value(std::string_view s) {
    return scalar(joined({"\"", s, "\""}));
}

Json array(std::vector<Json> items) {
    return Json{Json::Kind::array, {}, {}, std::move(items)};
}

Json object(std::vector<std::pair<std::string, Json>> members) {
    Json v{Json::Kind::object, {}, {}, {}};
    for (auto& [key, item] : members) {
        v.keys.push_back(key);
        v.items.push_back(std::move(item));
    }
    return v;
}

std::string number_text(std::uint64_t n) {
    return std::to_string(n);
}

// The shortest text that reads back as exactly `v`; "null" for a value JSON has no number for.
std::string number_text(double v) {
    if (!std::isfinite(v)) {
        return "null";
    }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, result.ptr);
}

Json extent_value(const ZarrExtent& e) {
    return array({scalar(number_text(e.t)), scalar(number_text(e.y)), scalar(number_text(e.x))});
}

// Indented by four spaces per level, one member per line, as zarr-python writes its metadata.
void print(const Json& v, int depth, std::string& out) {
    if (v.kind == Json::Kind::scalar) {
        out += v.text;
        return;
    }
    const bool is_object = v.kind == Json::Kind::object;
    if (v.items.empty()) {
        out += is_object ? "{}" : "[]";
        return;
    }
    out += is_object ? '{' : '[';
    for (std::size_t i = 0; i < v.items.size(); ++i) {
        out += i == 0 ? "\n" : ",\n";
        out.append(static_cast<std::size_t>(depth + 1) * 4, ' ');
        if (is_object) {
            out += joined({"\"", v.keys[i], "\": "});
        }
        print(v.items[i], depth + 1, out);
    }
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 4, ' ');
    out += is_object ? '}' : ']';
}

std::string document(const Json& v) {
    std::string out;
    print(v, 0, out);
    out += '\n';
    return out;
}

bool known_interval(double frame_interval) {
    return std::isfinite(frame_interval) && frame_interval > 0;
}

// Reads the marker's text from the front; every step fails rather than read past the end.
struct Cursor {
    std::string_view rest;

    bool literal(std::string_view s) {
        if (!rest.starts_with(s)) {
            return false;
        }
        rest.remove_prefix(s.size());
        return true;
    }

    template <typename T, typename... Format>
    bool number(T& value, Format... format) {
        const auto result =
            std::from_chars(rest.data(), rest.data() + rest.size(), value, format...);
        if (result.ec != std::errc{}) {
            return false;
        }
        rest.remove_prefix(static_cast<std::size_t>(result.ptr - rest.data()));
        return true;
    }

    bool extent(ZarrExtent& e) {
        return literal("[") && number(e.t) && literal(",") && number(e.y) && literal(",") &&
               number(e.x) && literal("]");
    }
};

std::string extent_text(const ZarrExtent& e) {
    return joined({"[", number_text(e.t), ",", number_text(e.y), ",", number_text(e.x), "]"});
}

}  // namespace

bool operator==(const ZarrExtent& a, const ZarrExtent& b) {
    return a.t == b.t && a.y == b.y && a.x == b.x;
}

ZarrExtent zarr_chunks(std::uint64_t frames, std::uint64_t height, std::uint64_t width,
                       const ZarrExtent& asked) {
    // An empty frame has no chunk of 0 samples: it counts as 1 sample high or wide.
    height = std::max<std::uint64_t>(height, 1);
    width = std::max<std::uint64_t>(width, 1);
    if (asked.t != 0) {
        return {asked.t, asked.y != 0 ? asked.y : height, asked.x != 0 ? asked.x : width};
    }
    // height * width * 2 <= ZARR_FRAME_CHUNK_BYTES, without forming a product that could
    // overflow.
    if (height <= ZARR_FRAME_CHUNK_BYTES / 2 / width) {
        const std::uint64_t frame_bytes = height * width * 2;
        std::uint64_t t = std::max<std::uint64_t>(1, ZARR_CHUNK_BYTES / frame_bytes);
        if (frames != 0) {
            t = std::min(t, frames);
        }
        return {t, height, width};
    }
    // A row of width samples holds width * 2 bytes: as many rows as fit in the split size, and
    // a row that does not fit alone is split along x as well.
    const std::uint64_t split_samples = ZARR_CHUNK_BYTES / 2;
    const std::uint64_t y = std::max<std::uint64_t>(1, split_samples / width);
    const std::uint64_t x = width > split_samples ? split_samples : width;
    return {1, y, x};
}

std::string zarr_group_text() {
    return document(object({{"zarr_format", scalar("2")}}));
}

std::string zarr_attributes_text(double frame_interval) {
    const bool known = known_interval(frame_interval);
    std::vector<std::pair<std::string, Json>> time_axis = {{"name", string_value("t")},
                                                           {"type", string_value("time")}};
    if (known) {
        time_axis.emplace_back("unit", string_value("second"));
    }
    const Json scale = array({scalar(number_text(known ? frame_interval : 1.0)),
                              scalar(number_text(1.0)), scalar(number_text(1.0))});
    const Json dataset =
        object({{"coordinateTransformations",
                 array({object({{"scale", scale}, {"type", string_value("scale")}})})},
                {"path", string_value("0")}});
    const Json image = object(
        {{"axes", array({object(std::move(time_axis)),
                         object({{"name", string_value("y")}, {"type", string_value("space")}}),
                         object({{"name", string_value("x")}, {"type", string_value("space")}})})},
         {"datasets", array({dataset})},
         {"version", string_value("0.4")}});
    return document(object({{"multiscales", array({image})}}));
}

std::string zarr_array_text(const ZarrExtent& shape, const ZarrExtent& chunks, int level) {
    const Json compressor =
        level <= 0
            ? scalar("null")
            : object({{"id", string_value("zlib")},
                      {"level", scalar(std::to_string(std::min(level, ZARR_MAX_ZLIB_LEVEL)))}});
    return document(object({{"chunks", extent_value(chunks)},
                            {"compressor", compressor},
                            {"dimension_separator", string_value("/")},
                            {"dtype", string_value("<u2")},
                            {"fill_value", scalar("0")},
                            {"filters", scalar("null")},
                            {"order", string_value("C")},
                            {"shape", extent_value(shape)},
                            {"zarr_format", scalar("2")}}));
}

std::string zarr_chunk_key(std::uint64_t i, std::uint64_t j, std::uint64_t k) {
    return joined({std::to_string(i), "/", std::to_string(j), "/", std::to_string(k)});
}

bool operator==(const ZarrConversion& a, const ZarrConversion& b) {
    return a.input_bytes == b.input_bytes && a.input_hash == b.input_hash && a.first == b.first &&
           a.last == b.last && a.every == b.every && a.shape == b.shape && a.chunks == b.chunks &&
           a.level == b.level &&
           std::bit_cast<std::uint64_t>(a.frame_interval) ==
               std::bit_cast<std::uint64_t>(b.frame_interval);
}

std::string zarr_conversion_text(const ZarrConversion& c) {
    char hash[16];
    std::fill(std::begin(hash), std::end(hash), '0');
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, c.input_hash, 16).ptr;
    std::copy(digits, end, std::end(hash) - (end - digits));
    return joined({"{\"frameburst_conversion\":1,\"input_bytes\":", number_text(c.input_bytes),
                   ",\"input_hash\":\"", std::string_view(hash, sizeof hash),
                   "\",\"first\":", number_text(c.first), ",\"last\":", number_text(c.last),
                   ",\"every\":", number_text(c.every), ",\"shape\":", extent_text(c.shape),
                   ",\"chunks\":", extent_text(c.chunks), ",\"level\":", std::to_string(c.level),
                   ",\"frame_interval\":", number_text(c.frame_interval), "}\n"});
}

bool zarr_parse_conversion(std::string_view text, ZarrConversion& c) {
    ZarrConversion read;
    Cursor in{text};
    const bool parsed =
        in.literal("{\"frameburst_conversion\":1,\"input_bytes\":") &&
        in.number(read.input_bytes) && in.literal(",\"input_hash\":\"") &&
        in.number(read.input_hash, 16) && in.literal("\",\"first\":") && in.number(read.first) &&
        in.literal(",\"last\":") && in.number(read.last) && in.literal(",\"every\":") &&
        in.number(read.every) && in.literal(",\"shape\":") && in.extent(read.shape) &&
        in.literal(",\"chunks\":") && in.extent(read.chunks) && in.literal(",\"level\":") &&
        in.number(read.level) && in.literal(",\"frame_interval\":") &&
        in.number(read.frame_interval, std::chars_format::general) && in.literal("}\n") &&
        in.rest.empty();
    // Only the text the writer makes for what was read: no leading zeros, capital hex digits or
    // longer spellings of a number.
    if (!parsed || zarr_conversion_text(read) != text) {
        return false;
    }
    c = read;
    return true;
}

std::uint64_t zarr_hash(const void* data, std::size_t size, std::uint64_t hash) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

}  // namespace frameburst
