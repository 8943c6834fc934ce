// Opens arbitrary bytes as a document: a bundle when they start like a ZIP
// archive, else a document text. Any outcome but a document or a
// std::exception is a fault.

#include "osr/format/document_from_record.hpp"
#include "osr/format/load_document.hpp"
#include "osr/format/load_document_record.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        if (bytes.rfind("PK", 0) == 0) {
            osr::model::load_document_from_bundle_content(bytes);
        } else {
            std::istringstream in(bytes);
            osr::model::document_from_record(osr::format::load_document_record(in),
                                             osr::model::document_location_none{});
        }
    } catch (const std::exception&) {
    }
    return 0;
}
