// Splits arbitrary bytes at '\n' into the names of a section table and, last,
// the name to make unique. Any crash, or a result that some section of the
// table already carries, is a fault.

#include "osr/model/editor/section_names.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace model = osr::model;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    osr::persist::table<model::section> sections;
    std::uint64_t next_id = 1;
    std::size_t begin = 0;
    for (std::size_t end = bytes.find('\n'); end != std::string_view::npos;
         end = bytes.find('\n', begin)) {
        model::section s;
        s.id = {0, next_id++};
        s.name = std::string(bytes.substr(begin, end - begin));
        sections = sections.insert(std::move(s));
        begin = end + 1;
    }
    const std::string name(bytes.substr(begin));
    const std::string unique = model::unique_section_name(sections, name);
    for (const auto& s : sections) {
        if (s.name == unique) {
            std::abort();
        }
    }
    return 0;
}
