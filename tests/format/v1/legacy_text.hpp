// Legacy text documents written for the import tests, and their fixture.
// Defined in load_txt_test.cpp.
#pragma once

#include "osr/format/v3/records.hpp"
#include "tests/support/temp_dir.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace osr::test::legacy_text {

// One region line; times in milliseconds.
struct region_spec
{
    std::string buffer_start = "0";
    std::string buffer_end = "1000";
    std::string loops = "1";
    std::string playlist = "1";
    std::string offset = "0";
    int overhang = 0;
    int file_sync = 0;
    int no_link = 0;
    int probability = 100;
    int group = 0;
};

std::string region_line(const region_spec& r);

// A block: the region-definition line, the soundfile line and the region
// lines. `path` is written as given (quotes included).
std::string block(int track, const std::string& path, int link,
                  const std::vector<region_spec>& regions = {}, const std::string& period = "0");

// The header of a piece: rows[i] and start hold one number per section;
// pots[i] the eight weights of section i (4, 8, 16, 24, 32, 1, 2, 64 bars).
struct header_spec
{
    std::vector<std::string> rows = {"0"};
    std::string start = "1";
    std::vector<std::string> pots = {"1 0 0 0 0 0 0 0"};
    std::string tempo = "120";
};

std::string header(const header_spec& h);

// One section of 8 s at tempo 120.
extern const std::string one_section;

class load_txt_test : public temp_dir_test
{
protected:
    // Through a file, as documents are read.
    format::v3::arrangement load(const std::string& text, std::uint64_t seed = 7);

    std::string error_of(const std::string& text);

    static const format::v3::section& section_at(const format::v3::arrangement& a, std::size_t i);

    static std::vector<format::v3::region> regions(const format::v3::arrangement& a,
                                                   std::size_t section, std::size_t track);

    static std::vector<double> starts(const std::vector<format::v3::region>& rs);
};

} // namespace osr::test::legacy_text
