#pragma once

#include "osr/format/document_record.hpp"
#include "osr/format/load_document_record.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace osr::test {

inline format::document_record read_record(const std::string& text)
{
    std::istringstream in(text);
    return format::load_document_record(in);
}

// A version-10 document holding `arrangement` and `editor` members (JSON
// object bodies without braces).
inline std::string doc10(const std::string& arrangement, const std::string& editor = "")
{
    return R"({"version": "10.0.0", "arrangement": {)" + arrangement + R"(}, "editor": {)" +
           editor + "}}";
}

inline std::string doc_of(int major, const std::string& arrangement, const std::string& editor = "")
{
    return R"({"version": ")" + std::to_string(major) + R"(.0.0", "arrangement": {)" + arrangement +
           R"(}, "editor": {)" + editor + "}}";
}

// The message of what `f` throws, or "" when it returns.
inline std::string error_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

inline std::string read_file(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text)
{
    std::ofstream out(p, std::ios::binary);
    out << text;
}

inline std::filesystem::path fixture(const std::string& name)
{
    return std::filesystem::path(OSR_FORMAT_FIXTURES) / name;
}

// Ids of the test documents: the digit repeated.
inline std::string id_text(char c)
{
    std::string s(36, c);
    s[8] = s[13] = s[18] = s[23] = '-';
    return s;
}

} // namespace osr::test
