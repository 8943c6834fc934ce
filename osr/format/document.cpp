/*
 * Takes the latest version from a default-constructed record, built once and then reused.
 */
#include "osr/format/document.hpp"

#include "osr/format/document_record.hpp"

namespace osr::model {

format::version latest_document_version()
{
    static const format::version latest = format::document_record{}.version;
    return latest;
}

} // namespace osr::model
