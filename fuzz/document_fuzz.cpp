// Opens arbitrary bytes as a document: a bundle when they start like a ZIP
// archive, else a document text. Any outcome but a document or a
// std::exception is a fault, and so is a document that does not read back
// from what the writers make of it, or that the file writer (which works in
// chunks) and the text writer write differently.

#include "osr/format/document_from_record.hpp"
#include "osr/format/load_document.hpp"
#include "osr/format/load_document_record.hpp"
#include "osr/format/record_writers.hpp"
#include "osr/format/save_document.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

namespace {

osr::model::document_t load_text(const std::string& text)
{
    std::istringstream in(text);
    return osr::model::document_from_record(osr::format::load_document_record(in),
                                            osr::model::document_location_none{});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    osr::model::document_t doc;
    try {
        doc = bytes.rfind("PK", 0) == 0 ? osr::model::load_document_from_bundle_content(bytes)
                                        : load_text(bytes);
    } catch (const std::exception&) {
        return 0;
    }
    try {
        const std::string text = osr::model::save_document_content(doc);
        std::ostringstream file;
        osr::format::write_document_record(
            file, osr::model::to_document_record(doc, osr::model::document_location_none{}));
        const auto again = load_text(file.str());
        if (file.str() != text || !(again.arrangement == doc.arrangement)) {
            std::abort();
        }
    } catch (const std::exception&) {
        std::abort();
    }
    return 0;
}
