#include "osr/format/load_document_record.hpp"

#include "osr/format/istream_restore_guard.hpp"
#include "osr/format/json_input.hpp"
#include "osr/format/load_legacy_document.hpp"
#include "osr/format/record_readers.hpp"
#include "osr/format/upgrade.hpp"
#include "osr/format/v1/detect.hpp"
#include "osr/format/v1/load_txt.hpp"

#include <istream>
#include <stdexcept>
#include <string>

namespace osr::format {

newer_version_error::newer_version_error(version found, version newest)
    : std::runtime_error("document uses a newer version of the format"), found(found),
      newest(newest)
{
}

namespace {

template <class Record> Record read_record(const json_document& doc)
{
    Record record;
    json_input ar(doc);
    load(ar, record);
    return record;
}

} // namespace

document_record load_document_record(std::istream& stream)
{
    stream.exceptions(std::ios::badbit);

    if (v1::looks_like_txt(stream)) {
        const std::uint64_t seed = get_seed_for_stream(stream);
        v3::document_record record;
        record.version = {1, 0, 0};
        record.arrangement = v1::load_txt(stream, seed);
        return upgrade_v9_to_v10(upgrade_v3_to_v9(record));
    }

    // One parse serves the version probe and the reader of versions 7 to 10;
    // the stream goes back to the start for the reader of older layouts.
    json_document doc;
    {
        const istream_restore_guard guard(stream);
        parse_json(stream, doc);
    }

    version v;
    {
        json_input ar(doc);
        if (!ar.has_member("version")) {
            // Said as a wrong version is said, not in the reader's terms.
            throw std::runtime_error("invalid document version: the document has no \"version\", "
                                     "a text such as \"" +
                                     version::to_string(document_record{}.version) + "\"");
        }
        ar.set_next_name("version");
        v = parse_version(load_version_text(ar));
    }
    if (v.major > 10) {
        throw newer_version_error(v, document_record{}.version);
    }
    switch (v.major) {
    case 10:
        return read_record<document_record>(doc);
    case 9:
        return upgrade_v9_to_v10(read_record<document_record_v9>(doc));
    case 8:
        return upgrade_v9_to_v10(upgrade_v8_to_v9(read_record<v8::document_record>(doc)));
    case 7:
        return upgrade_v9_to_v10(
            upgrade_v8_to_v9(upgrade_v7_to_v8(read_record<v7::document_record>(doc))));
    default:
        doc = json_document(); // not needed by the reader of old layouts
        return load_legacy_document(stream, v.major);
    }
}

} // namespace osr::format
