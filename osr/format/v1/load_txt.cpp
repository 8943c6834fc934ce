/*
 * Turns a legacy text document into a version-3 arrangement in one pass over its lines. The
 * importer reads the sections from the header, then blocks of one track each with its regions, and
 * gathers them in ordinary vectors and hash maps, with regions filed by section position and track
 * id. When reading is done it drops dead ends, moves overlapping regions to extra lanes and copies
 * the result into the persistent record. Every id comes from one random engine, so the order of
 * the draws is part of the result for a seed.
 */
#include "osr/format/v1/load_txt.hpp"

#include "osr/format/v1/detect.hpp"
#include "osr/format/v1/grammar.hpp"
#include "osr/util/log.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <queue>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

namespace osr::format::v1 {

namespace {

// The bar counts that the eight weighted columns of a pot row stand for.
constexpr std::array<int, 8> bar_count_columns{4, 8, 16, 24, 32, 1, 2, 64};

std::string capture(const boost::smatch& m, int i)
{
    return m[i].str();
}

// A signed integer as std::stoi reads it, for text that is "-?\d+".
int to_int(const char* first, const char* last)
{
    // Playlists are mostly single digits; nine digits cannot overflow.
    const bool negative = *first == '-';
    // The sign is not counted, so "-123456789" is read here, while ten digits or more need the
    // range check below.
    if (last - first - (negative ? 1 : 0) <= 9) {
        int v = 0;
        for (const char* p = first + (negative ? 1 : 0); p != last; ++p)
            v = v * 10 + (*p - '0');
        return negative ? -v : v;
    }
    int value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc{} || end != last)
        throw std::out_of_range("stoi");
    return value;
}

// Numbers are read as 32-bit floats and widened before any arithmetic.
double number(const boost::smatch& m, int i)
{
    // std::stof throws std::out_of_range for a number such as 1e99, which the number pattern
    // accepts.
    return static_cast<double>(std::stof(capture(m, i)));
}

// Holds the state of a single import; run() is for one call, since nothing resets the tables it
// fills.
class importer
{
public:
    importer(std::istream& stream, std::uint64_t seed)
        : stream_{stream}, id_engine_{static_cast<std::uint32_t>(seed)}
    {
    }

    v3::arrangement run()
    {
        // The order matters: prune must see the regions of all blocks to know which sections are
        // empty, and build copies the engine, so it has to follow the last id drawn by
        // split_lanes.
        read_header();
        read_blocks();
        prune();
        split_lanes(section_regions_, tracks_, extra_lanes_, id_engine_);
        return build();
    }

private:
    template <class Tag> util::uuid_for<Tag> draw() { return util::random_uuid<Tag>(id_engine_); }

    // Fails on an overlong line before anything matches it.
    void next_line()
    {
        read_line(stream_, line_);
        if (line_.size() > max_line_length)
            throw std::runtime_error(
                "Error parsing file, line too long: " + std::to_string(line_.size()) +
                " bytes (at most " + std::to_string(max_line_length) + ")");
    }

    // The captures left in match_ point into line_, so they hold only until the next line is read.
    void expect(const boost::regex& expression)
    {
        next_line();
        parse_line(line_, match_, expression);
    }

    // The numbers of a list field, one by one, into `take` (which answers
    // whether to go on); returns how many were found, the refused one
    // included. Finds what searching the field again and again for
    // `signed_integer_re` finds, without the matcher: the leftmost "-?\d+",
    // its digits taken greedily.
    template <class F> std::size_t for_each_number(const boost::ssub_match& list, F take)
    {
        const auto digit = [](char c) { return c >= '0' && c <= '9'; };
        std::size_t count = 0;
        // Taking the address is valid for an empty quoted list too: its position is then that of
        // the closing quote.
        const char* it = &*list.first;
        const char* const end = it + list.length();
        while (it != end) {
            const char* from = it;
            // A minus counts only directly before a digit: "1-2" gives 1 and -2, but "- 2" gives
            // 2.
            if (*it == '-' && it + 1 != end && digit(it[1]))
                ++it;
            else if (!digit(*it)) {
                ++it;
                continue;
            }
            while (it != end && digit(*it))
                ++it;
            // Counting the refused number lets the caller tell a list that is too long from one
            // that fits exactly.
            if (!take(count, to_int(from, it)))
                return count + 1;
            ++count;
        }
        return count;
    }

    void read_header()
    {
        const auto& g = grammar();

        expect(g.sections_line);
        const std::uint64_t n = std::stoul(capture(match_, 1));
        // Each row line holds N numbers, so a line of bounded length bounds N
        // (and the matrix is bounded by the input that holds it).
        if (n > max_line_length / 2)
            throw std::runtime_error("too many sections: " + std::to_string(n));

        sections_.reserve(n);
        for (std::uint64_t k = 1; k <= n; ++k) {
            v3::section s;
            s.id = draw<v2::section_tag>();
            s.name = "Section " + std::to_string(k);
            s.duration = seconds_t{0.0};
            sections_.push_back(std::move(s));
        }
        // Kept in step with sections_: entry k holds the regions of section k.
        section_regions_.resize(n);

        expect(g.tempo_line);
        tempo_ = std::stof(capture(match_, 1));

        expect(g.arraylength_line);
        // The array has two rows more than there are sections, so 3 sections need 5. A float holds
        // numbers of this size exactly.
        if (std::stof(capture(match_, 1)) != static_cast<float>(n + 2))
            throw std::runtime_error("invalid arraylength");

        expect(g.row_line); // the column labels
        // Each row is the section left and each column j the section entered. A weight below 1
        // leaves no transition, and only the entered section is marked as used.
        for (auto& from : sections_) {
            expect(g.row_line);
            read_row(match_[1], [&](std::size_t j, int v) {
                if (v >= 1) {
                    from.section_probabilities =
                        from.section_probabilities.set(sections_[j].id, static_cast<float>(v));
                    used_sections_.insert(sections_[j].id);
                }
            });
        }

        // A document with 0 sections fails at this row: the pattern demands at least one number,
        // and read_row accepts none.
        expect(g.start_row_line);
        read_row(match_[1], [&](std::size_t j, int v) {
            if (v != 0) {
                sections_[j].start_probability = static_cast<float>(v);
                used_sections_.insert(sections_[j].id);
            }
        });

        expect(g.exits_line);
        if (std::stoul(capture(match_, 1)) != n + 1)
            throw std::runtime_error("invalid exits");

        expect(g.pot_header_line);
        for (auto& s : sections_) {
            expect(g.pot_row_line);
            read_bar_count(s);
        }
    }

    // Exactly one number per section.
    template <class F> void read_row(const boost::ssub_match& list, F set)
    {
        // Short and long rows both fail. With 3 sections, "1 0" counts 2, and "1 0 2 5" is refused
        // at the fourth number and counts 4.
        const std::size_t n = sections_.size();
        const std::size_t count = for_each_number(list, [&](std::size_t j, int v) {
            if (j >= n)
                return false;
            set(j, v);
            return true;
        });
        if (count != n)
            throw std::runtime_error("bad probability matrix");
    }

    // Picks the column with the highest weight, and the larger bar count on a tie. Needs tempo_
    // and a match of the pot row in match_.
    void read_bar_count(v3::section& s)
    {
        int best = 0;
        int bars = 0;
        int positive = 0;
        // Captures 1 to 8 are the columns 4 to 64 in the header's order. The row's first number is
        // not captured, and the ninth capture is not read.
        for (int c = 1; c <= 8; ++c) {
            const int w = std::stoi(capture(match_, c));
            if (w < 1)
                continue;
            ++positive;
            const int column_bars = bar_count_columns[static_cast<std::size_t>(c - 1)];
            // With weight 2 for 4 bars, 2 for 16 and 1 for 64, the choice goes from 4 to 16 and
            // stays there.
            if (w > best || (w == best && column_bars > bars)) {
                bars = column_bars;
                best = w;
            }
        }
        if (positive > 1)
            util::logger()->warn("ambiguous bar count for '{}', chose {}", s.name, bars);
        if (bars == 0)
            util::logger()->warn("no defined duration for: {}", s.name);
        // Four beats per bar: 8 bars at tempo 120 are 32 / 120 minutes, about 16 seconds. The
        // division is done in 32-bit floats and widened afterwards.
        s.duration = seconds_t{static_cast<double>(static_cast<float>(bars * 4) / tempo_) * 60.0};
    }

    // Each block is a regiondef line, a soundfile line and then region lines. Reading ends at an
    // empty line or when the stream fails.
    void read_blocks()
    {
        const auto& g = grammar();
        for (;;) {
            next_line();
            // This check comes before any parsing, so text left in line_ by a failed read is
            // logged and not taken for a block.
            if (stream_.rdstate() & (std::ios::failbit | std::ios::badbit)) {
                if (!line_.empty())
                    util::logger()->warn("trailing junk dected: {}", line_);
                return;
            }
            if (line_.empty())
                return;

            parse_line(line_, match_, g.regiondef_line);
            // The file counts blocks from 1; the link table is keyed from 0.
            const std::uint64_t index = std::stoul(capture(match_, 1)) - 1;
            std::uint64_t count = std::stoul(capture(match_, 2));
            // An empty block has no soundfile line to read and adds no track.
            if (count == 0)
                continue;

            next_line();
            // The quoted form must be tried first: the token form also matches a quoted path
            // without blanks, and would keep the quotes as part of the path.
            if (!try_match(line_, match_, g.soundfile_quoted_line))
                parse_line(line_, match_, g.soundfile_token_line);
            // Both forms put the same fields in the same captures. They are copied out here
            // because the region lines below overwrite match_.
            const std::string path = capture(match_, 1);
            const double period = number(match_, 2);
            const int link = std::stoi(capture(match_, 3));
            const float panning = std::stof(capture(match_, 4));

            const track_id id = add_track(path, panning);
            // The reference stays valid through this block, as tracks_ grows only in add_track.
            const v3::track& track = tracks_.back();
            // A link of 1 or more names the block that is to receive copies of this track's
            // regions, and -1 marks a block that takes such copies. Copying happens while the
            // receiving block is read, so its sources have to come before it, hence the warning.
            if (link >= 1) {
                const auto target = static_cast<std::uint64_t>(link) - 1;
                if (static_cast<std::int64_t>(target) <= static_cast<std::int64_t>(index)) {
                    const std::string other =
                        target < tracks_.size() ? tracks_[target].name : std::string{"(none)"};
                    util::logger()->warn("track '{}' linked to previous track: {}", track.name,
                                         other);
                }
                link_sources_[target].push_back(id);
            }

            // The count includes the soundfile line: a count of 3 means that line and two region
            // lines.
            --count;
            if (count != 0) {
                if (link == -1)
                    util::logger()->warn("child track should not have regions of its own");
                for (; count != 0; --count) {
                    expect(g.region_line);
                    place_region(tracks_.size() - 1, period);
                }
            }
            if (link == -1)
                copy_linked(index, tracks_.size() - 1);
        }
    }

    // Adds a track even for a path seen before; such tracks share one audio file id. For a new
    // path the audio id is drawn before the track id.
    track_id add_track(const std::string& path, float panning)
    {
        audio_file_id audio;
        if (const auto found = audio_file_ids_.find(path); found != audio_file_ids_.end()) {
            util::logger()->warn("duplicate soundfile track: {}", path);
            audio = found->second;
        } else {
            audio = draw<v3::audio_file_tag>();
            audio_file_ids_.emplace(path, audio);
            audio_file_order_.push_back(audio);
            audio_files_ = audio_files_.set(audio, path);
        }
        v3::track t;
        t.id = draw<v3::track_tag>();
        // Only the extension goes: "drums/kick.wav" becomes "drums/kick".
        t.name = std::filesystem::path{path}.replace_extension().string();
        t.gain = 1.0f;
        t.panning = panning;
        tracks_.push_back(std::move(t));
        track_audio_.push_back(audio);
        return tracks_.back().id;
    }

    // Called before each region is stored, so the import stops at the limit and not after passing
    // it. Lanes only move regions and need no count.
    void count_region()
    {
        if (++region_count_ > max_regions)
            throw std::runtime_error("too many regions: more than " + std::to_string(max_regions));
    }

    // Places the region line held in match_ into each section whose playlist number is not 0. The
    // file's times are in milliseconds, the record's in seconds.
    void place_region(std::size_t track_index, double period)
    {
        const double buffer_start = number(match_, 1);
        const double buffer_end = number(match_, 2);
        // std::stoul wraps -1 to its largest value, so such a region repeats until a break in the
        // loop below or the region limit stops it.
        std::uint64_t loops = std::stoul(capture(match_, 3));
        if (loops == 0)
            loops = 1;
        const double fade_in = number(match_, 5);
        const double fade_out = number(match_, 6);
        const float probability = static_cast<float>(std::stoi(capture(match_, 8)));
        const std::int32_t group = std::stoi(capture(match_, 9));
        const bool overhang = std::stoi(capture(match_, 12)) != 0;
        const bool file_sync = std::stoi(capture(match_, 13)) != 0;
        const double offset = number(match_, 14);
        const bool no_link = std::stoi(capture(match_, 15)) != 0;

        const double length = buffer_end - buffer_start;
        // With a buffer from 500 to 1500, offset 0 and period 4000, file sync places repeats at
        // 500, 4500 and 8500; without it they follow each other at 0, 1000 and 2000.
        const double start = offset + (file_sync ? buffer_start : 0.0);
        const double step = file_sync ? period : length;
        const track_id track = tracks_[track_index].id;

        const std::size_t n = sections_.size();
        const std::size_t taken = for_each_number(match_[7], [&](std::size_t k, int v) {
            if (k >= n)
                return false;
            if (v == 0)
                return true;
            const v3::section& s = sections_[k];
            const double section_length = s.duration.count() * 1000.0;
            const auto placed = [&](double at) {
                // Without overhang a region is cut at the section's end: one of 5000 placed at
                // 15000 in a section of 16000 keeps 1000.
                return overhang ? length : std::min(length, section_length - at);
            };
            const double first_length = placed(start);
            // Written as a negation so that a NaN section length, which 0 bars at tempo 0 gives,
            // also skips the region.
            if (!(start <= section_length && first_length > 0))
                return true;

            // The list is created only once a region is sure to go in, because prune takes an
            // empty table to mean a section without regions.
            auto& list = section_regions_[k][track];
            v3::region r;
            count_region();
            r.id = draw<v2::region_tag>();
            r.audio_id = track_audio_[track_index];
            r.probability = probability;
            r.group = group;
            r.start_time = seconds_t{start / 1000.0};
            r.duration = seconds_t{first_length / 1000.0};
            r.buffer_start = seconds_t{buffer_start / 1000.0};
            r.fade_in_duration = seconds_t{fade_in / 1000.0};
            r.fade_out_duration = seconds_t{fade_out / 1000.0};
            // Stores a copy; r then serves as the template for the repeats, which change only its
            // id, times and link.
            list.push_back(r);
            used_sections_.insert(s.id);

            const region_id first = r.id;
            double previous = start;
            for (std::uint64_t i = 1; i < loops; ++i) {
                // Computed from the repeat's number, so rounding does not build up. From 0 in
                // steps of 5000, a section of 16000 takes repeats up to 15000 and stops at 20000.
                const double at = static_cast<double>(i) * step + start;
                const double repeat_length = placed(at);
                // A step of 0 or less would place the same region again
                // until the loop count ran out.
                if (at > section_length || !(repeat_length > 0) || !(at > previous))
                    break;
                previous = at;
                count_region();
                r.id = draw<v2::region_tag>();
                r.start_time = seconds_t{at / 1000.0};
                r.duration = seconds_t{repeat_length / 1000.0};
                r.linked_region_id = no_link ? region_id{} : first;
                list.push_back(r);
            }
            return true;
        });
        // Only a playlist that is too short is an error; numbers beyond the last section are
        // ignored.
        if (taken < n)
            throw std::runtime_error("section playlist with " + std::to_string(taken) +
                                     " sections instead of " + std::to_string(n) +
                                     " in line: " + line_excerpt(line_));
    }

    // Sections in file order, so the copies' ids do not depend on a hash
    // table's order.
    void copy_linked(std::uint64_t index, std::size_t track_index)
    {
        const auto sources = link_sources_.find(index);
        if (sources == link_sources_.end())
            return;
        const track_id self = tracks_[track_index].id;
        const audio_file_id audio = track_audio_[track_index];
        for (const track_id& source : sources->second) {
            for (auto& lists : section_regions_) {
                const auto from = lists.find(source);
                // Skipping here avoids creating an empty list for the receiving track.
                if (from == lists.end())
                    continue;
                // Copied first: the target list may be created now.
                const std::vector<v3::region> originals = from->second;
                auto& to = lists[self];
                for (const auto& original : originals) {
                    count_region();
                    v3::region copy = original;
                    copy.id = draw<v2::region_tag>();
                    copy.audio_id = audio;
                    // Links lead to the first region of a group and never to another repeat. If B
                    // repeats A, the copies of A and B both link to A.
                    copy.linked_region_id = original.linked_region_id.is_nil()
                                                ? original.id
                                                : original.linked_region_id;
                    to.push_back(copy);
                }
            }
        }
    }

    // A section without regions whose only way on leads back to itself ends
    // the form: transitions into it go to the end instead.
    void prune()
    {
        // One pass is enough: a section that led only to a pruned one now leads to the end, so it
        // does not become dead itself.
        for (std::size_t k = 0; k < sections_.size(); ++k) {
            const v3::section& s = sections_[k];
            if (!section_regions_[k].empty())
                continue;
            const auto& out = s.section_probabilities;
            const bool dead = out.empty() || (out.size() == 1 && out.find(s.id) != nullptr);
            if (!dead)
                continue;
            const section_id gone = s.id;
            // Erased even if the start row named it, so build leaves the section out.
            used_sections_.erase(gone);
            for (auto& t : sections_) {
                const float* weight = t.section_probabilities.find(gone);
                if (!weight)
                    continue;
                // Copied because the map that the pointer leads into is replaced in the next
                // statement.
                const float w = *weight;
                t.section_probabilities = t.section_probabilities.erase(gone).update(
                    section_id{}, [&](const float& end) { return end + w; });
            }
        }
    }

    v3::arrangement build()
    {
        v3::arrangement a;
        a.generator = id_engine_;
        a.meta.artist_name = "Unknown";
        a.meta.track_title = "Untitled";
        a.tempo = tempo_;
        a.beats_per_bar = 4;
        a.master_gain = 1.0f;
        a.master_panning = 0.0f;
        a.audio_files = audio_files_;

        std::vector<section_id> order;
        for (std::size_t k = 0; k < sections_.size(); ++k) {
            v3::section s = sections_[k];
            // No transition is left pointing to a dropped section: each target was marked as used
            // when read, and prune removes the transitions together with the mark.
            if (!used_sections_.count(s.id))
                continue;
            for (auto& [track, list] : section_regions_[k])
                s.regions = s.regions.set(
                    track, persist::flex_vector<v3::region>(list.begin(), list.end()));
            order.push_back(s.id);
            a.sections = a.sections.insert(std::move(s));
        }

        a.tracks = build_track_table(tracks_, extra_lanes_);
        a.audio_file_order =
            persist::flex_vector<audio_file_id>(audio_file_order_.begin(), audio_file_order_.end());
        // Each track is followed directly by its lanes, as in A, A's lanes, B.
        std::vector<track_id> track_order;
        for (const auto& t : tracks_) {
            track_order.push_back(t.id);
            if (const auto lanes = extra_lanes_.find(t.id); lanes != extra_lanes_.end())
                track_order.insert(track_order.end(), lanes->second.begin(), lanes->second.end());
        }
        a.track_order = persist::flex_vector<track_id>(track_order.begin(), track_order.end());
        a.section_order = section_id_list(order.begin(), order.end());
        return a;
    }

    std::istream& stream_;
    util::random_engine id_engine_;
    std::string line_;
    boost::smatch match_;

    std::vector<v3::section> sections_;
    // Sections that can be entered, can start or hold a region; build keeps only these.
    std::unordered_set<section_id> used_sections_;
    float tempo_ = 0.0f;
    std::unordered_map<std::string, audio_file_id> audio_file_ids_;
    audio_file_map audio_files_;
    std::vector<audio_file_id> audio_file_order_;
    std::vector<v3::track> tracks_;
    // The audio file of each track, by position.
    std::vector<audio_file_id> track_audio_;
    // Keyed by the receiving block's index from 0; the source tracks are in file order.
    std::unordered_map<std::uint64_t, std::vector<track_id>> link_sources_;
    // By section position; an empty table is a section without regions.
    std::vector<region_lists> section_regions_;
    std::size_t region_count_ = 0;
    extra_lane_table extra_lanes_;
};

} // namespace

v3::arrangement load_txt(std::istream& stream, std::uint64_t seed)
{
    return importer{stream, seed}.run();
}

namespace {

// Where one track's overlapping regions of one section go: the first of the
// track's lanes, in their order, whose last region in the section ends at or
// before the region's start (a lane without regions in the section takes any
// region), else a new lane. The regions come in ascending start, so a lane
// that has become free stays free until it takes a region, and the lanes
// that hold regions in the section are always the first ones: a heap of the
// busy lanes by when each frees and a heap of the free ones by position give
// the lane that trying every lane in turn would find.
class lane_chooser
{
public:
    // Made for one track in one section. The lanes it is given outlive it, so later sections use
    // them again before new ones are created.
    lane_chooser(region_lists& lists, std::vector<track_id>& lanes, util::random_engine& ids)
        : lists_{lists}, lanes_{lanes}, ids_{ids}
    {
    }

    // Regions at 1 to 5, 2 to 3 and 3 to 6 need two lanes: the second region opens lane 1, which
    // is free again at 3 for the third.
    void place(v3::region r)
    {
        while (!busy_.empty() && r.start_time >= busy_.top().first) {
            free_.push(busy_.top().second);
            busy_.pop();
        }
        // Taken now, because r is moved away below.
        const seconds_t end = r.start_time + r.duration;
        std::size_t lane = 0;
        if (!free_.empty()) {
            lane = free_.top();
            free_.pop();
            used_[lane]->push_back(std::move(r));
        } else {
            // No lane in use here is free, so the next position is taken. An id is drawn only if
            // no earlier section has already created a lane there.
            lane = used_.size();
            if (lane == lanes_.size())
                lanes_.push_back(util::random_uuid<v3::track_tag>(ids_));
            auto& list = lists_[lanes_[lane]];
            list.push_back(std::move(r));
            // The pointer stays valid while more lanes are added: an unordered_map may rehash but
            // does not move its elements.
            used_.push_back(&list);
        }
        busy_.emplace(end, lane);
    }

private:
    using busy_lane = std::pair<seconds_t, std::size_t>;

    region_lists& lists_;
    std::vector<track_id>& lanes_;
    util::random_engine& ids_;
    // By position: the section's list of each lane that has regions in it.
    std::vector<std::vector<v3::region>*> used_;
    // std::greater puts the smallest entry on top of both heaps: here the lane that ends first,
    // below the lowest free position.
    std::priority_queue<busy_lane, std::vector<busy_lane>, std::greater<>> busy_;
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> free_;
};

} // namespace

void split_lanes(std::vector<region_lists>& section_regions, const std::vector<v3::track>& tracks,
                 extra_lane_table& extra_lanes, util::random_engine& ids)
{
    for (auto& lists : section_regions) {
        if (lists.empty())
            continue;
        // Goes by tracks and not by the hash table, so lane ids are drawn in a fixed order and
        // lanes added on the way are not visited.
        for (const auto& track : tracks) {
            const auto found = lists.find(track.id);
            if (found == lists.end())
                continue;
            // Moved out first, since new lanes are inserted into the same table and may invalidate
            // the iterator.
            std::vector<v3::region> list = std::move(found->second);
            // Stable, so regions with equal starts keep their file order and land on the same
            // lanes each time.
            std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
                return a.start_time < b.start_time;
            });
            std::vector<v3::region> kept;
            kept.reserve(list.size());
            // Created at the first overlap, so a track without any gets no entry in extra_lanes.
            std::optional<lane_chooser> lanes;
            seconds_t end{0.0};
            for (auto& r : list) {
                // Only kept regions move the end. Of regions at 0 to 4, 2 to 6 and 4 to 5, the
                // second goes to a lane and the third stays on the track.
                if (r.start_time < end) {
                    if (!lanes)
                        lanes.emplace(lists, extra_lanes[track.id], ids);
                    lanes->place(std::move(r));
                } else {
                    end = r.start_time + r.duration;
                    kept.push_back(std::move(r));
                }
            }
            lists[track.id] = std::move(kept);
        }
    }
}

persist::table<v3::track> build_track_table(const std::vector<v3::track>& tracks,
                                            const extra_lane_table& extra_lanes)
{
    persist::table<v3::track> table;
    for (const auto& t : tracks) {
        table = table.insert(t);
        const auto lanes = extra_lanes.find(t.id);
        if (lanes == extra_lanes.end())
            continue;
        for (const track_id& lane : lanes->second) {
            // A lane differs from its track only in the id, so it keeps the name, gain and
            // panning.
            v3::track copy = t;
            copy.id = lane;
            table = table.insert(std::move(copy));
        }
    }
    return table;
}

} // namespace osr::format::v1
