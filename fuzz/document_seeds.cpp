// Writes the starting corpus of the document fuzzer: each document given on
// the command line, a bundle holding it, and two hostile bundles of it (a
// repeated document entry, entries that share one stream): seeds DIR DOCUMENT...

#include "osr/format/load_document.hpp"
#include "osr/util/archive.hpp"
#include "tests/support/zip_bytes.hpp"

#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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
