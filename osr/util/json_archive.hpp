#pragma once

// The input archive of the library's small JSON files and replies (settings,
// sessions, the account file, the account service's replies): cereal's JSON
// input archive in interface, lookup and failures (its exceptions with its
// texts and rapidjson's assertion texts), over a tree whose numbers read as
// their text denotes. Include only from .cpp files: this pulls in rapidjson.

#include "osr/util/json_reader.hpp"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <type_traits>

namespace osr::util {

class json_input_archive : public cereal::InputArchive<json_input_archive>,
                           public cereal::traits::TextArchive
{
public:
    // Parses the whole stream. Text that is not one JSON object or array
    // fails here with "rapidjson internal assertion failure: IsObject()", as
    // with cereal's archive; the stream's own failures pass through.
    explicit json_input_archive(std::istream& in);

    void setNextName(const char* name) { cursor_.set_next_name(name); }
    void startNode() { cursor_.start_node(); }
    void finishNode() { cursor_.finish_node(); }
    void loadSize(cereal::size_type& size) { size = cursor_.load_size(); }

    void loadValue(bool& v) { cursor_.load(v); }
    void loadValue(std::string& v) { cursor_.load(v); }
    void loadValue(float& v) { cursor_.load(v); }
    void loadValue(double& v) { cursor_.load(v); }
    // Integers as cereal reads them: through 32 bits unless they are wider.
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    void loadValue(T& v)
    {
        using signed_type = std::conditional_t<(sizeof(T) > 4), std::int64_t, std::int32_t>;
        using unsigned_type = std::conditional_t<(sizeof(T) > 4), std::uint64_t, std::uint32_t>;
        std::conditional_t<std::is_signed_v<T>, signed_type, unsigned_type> read = 0;
        cursor_.load(read);
        v = static_cast<T>(read);
    }

private:
    json_document doc_;
    json_input cursor_;
};

// What cereal's JSON archive does around each kind of value: names and size
// tags are read in place, numbers and strings are leaves, and every other
// value (saved without a minimal form) is an object or array node.
template <class T> void prologue(json_input_archive&, const cereal::NameValuePair<T>&) {}
template <class T> void epilogue(json_input_archive&, const cereal::NameValuePair<T>&) {}
template <class T> void prologue(json_input_archive&, const cereal::SizeTag<T>&) {}
template <class T> void epilogue(json_input_archive&, const cereal::SizeTag<T>&) {}
template <class T, cereal::traits::EnableIf<std::is_arithmetic<T>::value> = cereal::traits::sfinae>
void prologue(json_input_archive&, const T&)
{
}
template <class T, cereal::traits::EnableIf<std::is_arithmetic<T>::value> = cereal::traits::sfinae>
void epilogue(json_input_archive&, const T&)
{
}
inline void prologue(json_input_archive&, const std::string&) {}
inline void epilogue(json_input_archive&, const std::string&) {}

template <class T>
constexpr bool is_node_v =
    !std::is_arithmetic_v<T> && !std::is_same_v<T, std::string> &&
    !cereal::traits::has_minimal_base_class_serialization<
        T, cereal::traits::has_minimal_input_serialization, json_input_archive>::value &&
    !cereal::traits::has_minimal_input_serialization<T, json_input_archive>::value;

template <class T, cereal::traits::EnableIf<is_node_v<T>> = cereal::traits::sfinae>
void prologue(json_input_archive& ar, const T&)
{
    ar.startNode();
}
template <class T, cereal::traits::EnableIf<is_node_v<T>> = cereal::traits::sfinae>
void epilogue(json_input_archive& ar, const T&)
{
    ar.finishNode();
}

template <class T> void CEREAL_LOAD_FUNCTION_NAME(json_input_archive& ar, cereal::NameValuePair<T>& t)
{
    ar.setNextName(t.name);
    ar(t.value);
}
template <class T, cereal::traits::EnableIf<std::is_arithmetic<T>::value> = cereal::traits::sfinae>
void CEREAL_LOAD_FUNCTION_NAME(json_input_archive& ar, T& t)
{
    ar.loadValue(t);
}
inline void CEREAL_LOAD_FUNCTION_NAME(json_input_archive& ar, std::string& s)
{
    ar.loadValue(s);
}
template <class T> void CEREAL_LOAD_FUNCTION_NAME(json_input_archive& ar, cereal::SizeTag<T>& tag)
{
    ar.loadSize(tag.size);
}

} // namespace osr::util

// Values with a minimal form are checked against the output archive they
// were written with.
namespace cereal::traits::detail {
template <> struct get_output_from_input<osr::util::json_input_archive>
{
    using type = cereal::JSONOutputArchive;
};
} // namespace cereal::traits::detail

CEREAL_REGISTER_ARCHIVE(osr::util::json_input_archive)
