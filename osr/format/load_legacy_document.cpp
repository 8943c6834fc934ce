#include "osr/format/load_legacy_document.hpp"

#include <stdexcept>
#include <string>

namespace osr::format {

document_record load_legacy_document(std::istream&, std::int32_t major)
{
    if (major < 1 || major > 6) {
        throw std::runtime_error("invalid document version");
    }
    throw std::runtime_error("documents of format version " + std::to_string(major) +
                             " cannot be opened yet");
}

} // namespace osr::format
