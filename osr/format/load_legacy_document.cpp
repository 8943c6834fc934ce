/*
 * Lifts a document of an older major version to the current record by reading it into the records
 * of its own version and then applying upgrade steps in sequence. load_legacy_document picks the
 * reader, and from_v3, from_v5 and from_v6 are the points where a version joins the chain.
 * Versions 1 to 3 go from 3 directly to 9, while 4 to 6 pass through 6, 7 and 8. For versions 1
 * and 2 the stream is used twice, once for the JSON and once for the seed.
 */
#include "osr/format/load_legacy_document.hpp"

#include "osr/format/istream_restore_guard.hpp"
#include "osr/format/json_input.hpp"
#include "osr/format/record_readers.hpp"
#include "osr/format/upgrade.hpp"
#include "osr/format/v1/detect.hpp"
#include "osr/format/v1/load_txt.hpp"
#include "osr/format/v1/wrapper.hpp"

#include <istream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace osr::format {

namespace {

// Parses the document from the stream's position and reads it into a
// record of its own version; the stream goes back to where it stood.
template <class Record> Record read_old(std::istream& stream)
{
    Record record;
    json_document doc;
    {
        // The inner block ends the guard right after parsing, also when parsing throws, so the
        // stream is back in place before load_v2 hashes it.
        const istream_restore_guard guard(stream);
        parse_json(stream, doc);
    }
    json_input ar(doc);
    load(ar, record);
    return record;
}

void read_text(json_input& ar, const char* name, std::string& value)
{
    if (ar.select(name)) {
        ar.load(value);
    }
}

v1::wrapper_record read_wrapper(std::istream& stream)
{
    v1::wrapper_record w;
    json_document doc;
    {
        const istream_restore_guard guard(stream);
        parse_json(stream, doc);
    }
    json_input ar(doc);
    load(ar, w.version);
    in_member(ar, "metadata", [&] {
        read_text(ar, "type", w.type);
        in_member(ar, "data", [&] {
            read_text(ar, "artist", w.artist);
            read_text(ar, "title", w.title);
        });
    });
    // The arrangement is one text inside the JSON; load_v1 parses it in a second pass.
    read_text(ar, "arrangement", w.arrangement);
    return w;
}

document_record from_v3(const v3::document_record& doc)
{
    return upgrade_v9_to_v10(upgrade_v3_to_v9(doc));
}

document_record from_v6(const v6::document_record& doc)
{
    return upgrade_v9_to_v10(upgrade_v8_to_v9(upgrade_v7_to_v8(upgrade_v6_to_v7(doc))));
}

document_record from_v5(const document_record_v5& doc)
{
    return from_v6(upgrade_v5_to_v6(doc));
}

document_record load_v1(std::istream& stream)
{
    const v1::wrapper_record w = read_wrapper(stream);
    // Needs the stream as read_wrapper put it back. The one seed goes to load_txt whole and, cut
    // to its low 32 bits, to the timeline generator: 0x100000002 becomes 2 there.
    const std::uint64_t seed = get_seed_for_stream(stream);
    std::istringstream text(w.arrangement);
    v3::document_record record;
    record.version = w.version;
    record.arrangement = v1::load_txt(text, seed);
    record.editor.timeline.generator = util::random_engine(static_cast<std::uint32_t>(seed));
    // Element 0 of an empty order would be out of range, so a document without sections keeps the
    // record's default ids.
    if (!record.arrangement.section_order.empty()) {
        record.editor.timeline.ids = {record.arrangement.section_order[0]};
    }
    return from_v3(record);
}

document_record load_v2(std::istream& stream)
{
    const auto record = read_old<v2::document_record>(stream);
    const std::uint64_t seed = get_seed_for_stream(stream);
    return from_v3(upgrade_v2_to_v3(record, static_cast<std::uint32_t>(seed)));
}

} // namespace

document_record load_legacy_document(std::istream& stream, std::int32_t major)
{
    switch (major) {
    case 1:
        return load_v1(stream);
    case 2:
        return load_v2(stream);
    case 3:
        return from_v3(read_old<v3::document_record>(stream));
    case 4:
        return from_v5(upgrade_v4_to_v5(read_old<v4::document_record>(stream)));
    case 5:
        return from_v5(read_old<document_record_v5>(stream));
    case 6:
        return from_v6(read_old<v6::document_record>(stream));
    default:
        throw std::runtime_error("invalid document version");
    }
}

} // namespace osr::format
