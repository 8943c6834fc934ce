#include "osr/util/json_archive.hpp"

#include <istream>

namespace osr::util {

namespace {

// cereal's archive keeps a null tree for text that does not parse and fails
// on entering it.
const json_document& parsed(std::istream& in, json_document& doc)
{
    (void)parse_json_value(in, doc);
    return doc;
}

} // namespace

json_input_archive::json_input_archive(std::istream& in)
    : cereal::InputArchive<json_input_archive>(this), cursor_{parsed(in, doc_)}
{
}

} // namespace osr::util
