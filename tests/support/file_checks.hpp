#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <sys/stat.h>

namespace osr::test {

// The whole content of a file; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::filesystem::path& p, const std::string& text)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A named pipe at `p` with nobody at the other end: a reader that opens it
// plainly waits for ever.
inline void make_fifo(const std::filesystem::path& p)
{
    if (::mkfifo(p.c_str(), 0600) != 0)
        throw std::system_error(errno, std::generic_category(), "mkfifo " + p.string());
}

} // namespace osr::test
