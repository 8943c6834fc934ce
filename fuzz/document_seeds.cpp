// Writes the starting corpus of the document fuzzer: each document given on
// the command line, and a bundle holding it: seeds DIR DOCUMENT...

#include "osr/format/load_document.hpp"
#include "osr/util/archive.hpp"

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
        bundle.close();
    }
    return 0;
}
