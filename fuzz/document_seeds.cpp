// Writes the starting corpus of the document fuzzer: each document given on
// the command line, a bundle holding it, a copy whose title is longer than
// the writer's 64 KiB chunk once escaped, one with numbers at the edges of
// the doubles (where the document has those members), and two hostile
// bundles of it (a repeated document entry, entries that share one stream):
// seeds DIR DOCUMENT...

#include "osr/format/load_document.hpp"
#include "osr/util/archive.hpp"
#include "tests/support/zip_bytes.hpp"

#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace {

// 70,000 letters and 11,000 control characters, each six bytes escaped.
std::string long_title()
{
    std::string title(70000, 'x');
    for (int i = 0; i < 11000; ++i) {
        title += "\\u0001";
    }
    return title;
}

void write_text(const std::filesystem::path& file, const std::string& text)
{
    std::ofstream out(file, std::ios::binary);
    out << text;
}

// The text with what follows the first `start` replaced by `value`, up to
// where value_end(text, position) says; "" when `start` is not in the text.
template <class End>
std::string replaced(const std::string& text, const std::string& start, const std::string& value,
                     End value_end)
{
    const auto at = text.find(start);
    if (at == std::string::npos) {
        return {};
    }
    const auto from = at + start.size();
    return text.substr(0, from) + value + text.substr(value_end(text, from));
}

// The first `"key": "` string's contents replaced.
std::string with_string(const std::string& text, const std::string& key, const std::string& value)
{
    return replaced(text, "\"" + key + "\": \"", value, [](const std::string& t, std::size_t i) {
        while (i < t.size() && t[i] != '"') {
            i += t[i] == '\\' ? 2 : 1;
        }
        return i;
    });
}

// The first `"key": ` number replaced.
std::string with_number(const std::string& text, const std::string& key, const std::string& value)
{
    return replaced(text, "\"" + key + "\": ", value, [](const std::string& t, std::size_t i) {
        return t.find_first_of(",}\n", i);
    });
}

std::string with_edge_numbers(std::string text)
{
    const std::pair<const char*, const char*> numbers[] = {
        {"bpm", "0e99"},           {"master_gain", "2.2250738585072011e-308"},
        {"master_panning", "-0"},  {"gain", "4.9e-324"},
        {"duration", "1e308"},     {"probability", "0E-5"},
    };
    for (const auto& [key, value] : numbers) {
        text = with_number(text, key, value);
        if (text.empty()) {
            return {};
        }
    }
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR DOCUMENT...\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::filesystem::path doc = argv[i];
        std::ifstream in(doc, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        std::filesystem::copy_file(doc, dir / doc.filename(),
                                   std::filesystem::copy_options::overwrite_existing);
        auto bundle = osr::util::zip_archive::open(
            (dir / (doc.stem().string() + ".osrmelvador")).string(), ZIP_CREATE | ZIP_TRUNCATE);
        bundle.add_bytes(osr::model::bundle_document_entry, text.str());
        bundle.add_bytes("audio/kick.wav", "RIFF");
        bundle.add_bytes("audio/kicX.wav", "RIFX");
        bundle.close();
        const auto long_one = with_string(text.str(), "track_title", long_title());
        if (!long_one.empty()) {
            write_text(dir / (doc.stem().string() + "_long_title.json"), long_one);
        }
        const auto numbers = with_edge_numbers(text.str());
        if (!numbers.empty()) {
            write_text(dir / (doc.stem().string() + "_edge_numbers.json"), numbers);
        }
    }
    if (argc > 2) {
        const auto stem = std::filesystem::path{argv[2]}.stem().string();
        std::ifstream in(dir / (stem + ".osrmelvador"), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        const auto write = [&](const std::string& name, const std::string& zip) {
            std::ofstream(dir / name, std::ios::binary) << zip;
        };
        write("repeated-entry.osrmelvador",
              osr::test::with_name_replaced(bytes.str(), "audio/kicX.wav", "audio/kick.wav"));
        write("shared-stream.osrmelvador",
              osr::test::with_entries_sharing(bytes.str(), osr::model::bundle_document_entry,
                                              {"audio/a.wav", "audio/b.wav"}));
    }
    return 0;
}
