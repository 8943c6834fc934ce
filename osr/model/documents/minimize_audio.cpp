/*
 * Cuts decoded audio down to the frames that regions use. A first pass builds one record per audio
 * identifier found in the cache or in a region: the samples, the merged frame intervals in use and
 * the regions pointing at it. A second pass drops a file without intervals, leaves alone one that
 * is covered from frame 0 to its end, and replaces any other by one piece per interval. The first
 * pass must be complete before the second starts, since the merged intervals decide the pieces.
 * The file map, the file order and the cache are changed together.
 */
#include "osr/model/documents/minimize_audio.hpp"

#include "osr/model/documents/bundle_paths.hpp"
#include "osr/util/log.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace osr::model {

namespace {

using frame = std::int64_t;

// Where to find a region again once the pieces are known. The index stays right because regions
// are only replaced in place here, never inserted or removed.
struct region_ref
{
    double buffer_start = 0.0;
    uuid_for<osr::model::section> section;
    uuid_for<osr::model::track> track;
    std::size_t index = 0;
};

struct file_record
{
    audio::stereo_buffer audio;
    // Disjoint closed intervals [first, last], keyed by first.
    std::map<frame, frame> used;
    // Ordered by buffer_start; equal starts keep the order they came in.
    std::multimap<double, region_ref> refs;

    std::int32_t rate() const { return audio.left.sample_rate; }

    // Needs first <= last, which the caller checks. With [0, 99] stored, adding [100, 150] touches
    // it (99 + 1 >= 100), so the old entry is erased and [0, 150] is stored; [102, 150] would stay
    // separate.
    void add_interval(frame first, frame last)
    {
        // Merge with every interval that overlaps or touches [first, last].
        auto it = used.upper_bound(first);
        // Stored intervals are disjoint, so of those starting at or before `first` only the
        // nearest can reach it.
        if (it != used.begin()) {
            auto before = std::prev(it);
            if (before->second + 1 >= first)
                it = before;
        }
        while (it != used.end() && it->first <= last + 1) {
            first = std::min(first, it->first);
            last = std::max(last, it->second);
            it = used.erase(it);
        }
        used.emplace(first, last);
    }
};

// Rounds down to the frame the time lies in: 1.25 s at a rate of 10 gives frame 12.
frame to_frame(double seconds, std::int32_t rate)
{
    return static_cast<frame>(std::floor(seconds * rate));
}

// `last` is inclusive, and both ends are clamped to the buffer: of 100 frames, [90, 120] gives the
// 10 frames from 90 on, and [150, 160] gives none. The final max keeps the range from running
// backwards.
audio::buffer slice(const audio::buffer& b, frame first, frame last)
{
    const frame n = b.frames().value;
    const frame from = std::max<frame>(0, std::min(first, n));
    const frame to = std::max<frame>(0, std::min(last + 1, n));
    const float* data = b.samples.data();
    return audio::buffer{persist::array<float>(data + from, data + std::max(from, to)),
                         b.sample_rate};
}

audio::stereo_buffer slice(const audio::stereo_buffer& s, frame first, frame last)
{
    audio::buffer left = slice(s.left, first, last);
    // One slice serves both channels, so a mono file is cut once.
    if (s.is_mono())
        return audio::stereo_buffer{left, left};
    return audio::stereo_buffer{std::move(left), slice(s.right, first, last)};
}

// Gives order.size() when the identifier is absent; callers compare with the size before erasing.
std::size_t position_of(const persist::flex_vector<audio_file_id>& order, audio_file_id id)
{
    const auto it = std::find(order.begin(), order.end(), id);
    return static_cast<std::size_t>(std::distance(order.begin(), it));
}

// Subtracting the piece's start keeps the region on the same sound. At a rate of 10, a start of
// 1.25 s lies in a piece from frame 12, so the shift is 1.2 and the new start 0.05 s: the part
// below one frame survives. A section, track or index that does not exist changes nothing.
void point_region(arrangement& arr, const region_ref& ref, audio_file_id id, double shift)
{
    arr.sections = std::move(arr.sections).update_if_exists(ref.section, [&](section s) {
        s.regions = std::move(s.regions).update_if_exists(ref.track, [&](lane l) {
            if (ref.index >= l.size())
                return l;
            return std::move(l).update(ref.index, [&](region r) {
                r.audio_id = id;
                r.buffer_start -= shift;
                return r;
            });
        });
        return s;
    });
}

} // namespace

std::pair<arrangement, audio_cache> minimize_audio(arrangement arr, audio_cache cache)
{
    // Visited in this map's order, which decides the pieces' identifiers.
    std::unordered_map<audio_file_id, file_record> records;
    // Found through a hash of both words: the map's own hash is the first
    // word, which a document may give every identifier alike.
    std::unordered_map<audio_file_id, file_record*, util::uuid_hash> by_id;
    // The pointers kept in `by_id` stay valid while `records` grows, because an unordered_map does
    // not move its elements when it rehashes.
    const auto record_of = [&](const audio_file_id& id) -> file_record& {
        if (const auto found = by_id.find(id); found != by_id.end())
            return *found->second;
        file_record& record = records[id];
        by_id.emplace(id, &record);
        return record;
    };
    // Entries no region plays get a record too, so that the second pass finds them without
    // intervals and drops them. This loop comes before the one over regions, which needs the
    // sample rate of the decoded audio.
    for (const auto& [id, entry] : cache.entries) {
        auto& record = record_of(id);
        if (const auto* decoded = std::get_if<audio::stereo_buffer>(&entry.data))
            record.audio = *decoded;
    }

    for (const auto& s : arr.sections) {
        for (const auto& [track_id, regions] : s.regions) {
            std::size_t i = 0;
            for (const auto& r : regions) {
                auto& record = record_of(r.audio_id);
                const frame first = to_frame(r.buffer_start, record.rate());
                const frame last = to_frame(r.buffer_start + r.duration_raw, record.rate());
                // A region of zero length still claims one frame; one of negative length claims
                // none but is remembered in `refs`.
                if (last >= first)
                    record.add_interval(first, last);
                record.refs.emplace(r.buffer_start, region_ref{r.buffer_start, s.id, track_id, i});
                ++i;
            }
        }
    }

    frame total = 0;
    frame kept = 0;
    for (const auto& [id, record] : records)
        total += record.audio.left.frames().value;

    for (auto& [id, record] : records) {
        const std::size_t at = position_of(arr.audio_file_order, id);
        const frame frames = record.audio.left.frames().value;
        if (record.used.empty()) {
            arr.audio_files = std::move(arr.audio_files).erase(id);
            if (at < arr.audio_file_order.size())
                arr.audio_file_order = std::move(arr.audio_file_order).erase(at);
            cache.entries = std::move(cache.entries).erase(id);
            continue;
        }
        // `last` is inclusive, so a file of 1000 frames counts as played whole from last = 999 on.
        // It keeps its identifier, and its regions need no change.
        if (record.used.size() == 1 && record.used.begin()->first == 0 &&
            record.used.begin()->second + 1 >= frames) {
            kept += frames;
            continue;
        }

        const audio_cache_entry* entry = cache.entries.find(id);
        if (entry == nullptr)
            throw std::out_of_range("key not found");
        // The path is taken apart before the entry is erased below, after which `entry` must not
        // be used. The samples come from the record's own copy.
        const auto [bundle, inner] = extract_bundle_audio_path(entry->path);
        const std::filesystem::path inner_path{inner};
        const std::string stem = inner_path.filename().stem().string();
        const std::string extension = inner_path.filename().extension().string();

        arr.audio_files = std::move(arr.audio_files).erase(id);
        cache.entries = std::move(cache.entries).erase(id);
        if (at < arr.audio_file_order.size())
            arr.audio_file_order = std::move(arr.audio_file_order).erase(at);
        // In the order A, B, C, cutting B in two erases position 1 and inserts at 1 and 2, giving
        // A, B_1, B_2, C. A file missing from the order gets its pieces at the end.
        const std::size_t insert_at = std::min(at, arr.audio_file_order.size());

        const double rate = record.rate();
        // Intervals and refs both ascend in time, so one cursor that never goes back hands out the
        // regions in a single walk.
        auto cursor = record.refs.begin();
        std::size_t k = 1;
        audio_file_id piece_id;
        double piece_shift = 0.0;
        for (const auto& [first, last] : record.used) {
            kept += last - first;
            piece_id = util::random_uuid<audio_file_tag>(arr.generator);
            piece_shift = static_cast<double>(first) / rate;
            std::filesystem::path piece_inner = inner_path;
            piece_inner.replace_filename(stem + "_" + std::to_string(k) + extension);
            const audio_file_path piece_path = make_bundled_path(bundle, piece_inner.string());

            arr.audio_files = std::move(arr.audio_files).set(piece_id, piece_path);
            arr.audio_file_order =
                std::move(arr.audio_file_order)
                    .insert(std::min(insert_at + k - 1, arr.audio_file_order.size()), piece_id);
            cache.entries =
                std::move(cache.entries)
                    .set(piece_id, audio_cache_entry{piece_path, slice(record.audio, first, last)});

            // A region belongs to the piece its first frame lies in, so that
            // every region is pointed at a piece that exists.
            while (cursor != record.refs.end() &&
                   to_frame(cursor->second.buffer_start, record.rate()) <= last) {
                point_region(arr, cursor->second, piece_id, piece_shift);
                ++cursor;
            }
            ++k;
        }
        // Regions of negative length past the last piece: the file they named
        // is gone, so they follow the last piece.
        for (; cursor != record.refs.end(); ++cursor)
            point_region(arr, cursor->second, piece_id, piece_shift);
    }

    // The guard avoids dividing by zero when no audio is decoded; the figure is only logged.
    const double savings =
        total > 0 ? 100.0 - static_cast<double>(kept) * 100.0 / static_cast<double>(total) : 0.0;
    util::logger()->info("audio file minimization savings: {:03.2f} %", savings);
    return {std::move(arr), std::move(cache)};
}

} // namespace osr::model
