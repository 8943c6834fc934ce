/*
 * Replaces values in a document that later code could not compute with, such as NaN, infinity, a
 * negative duration or a zero tempo, and drops order entries that name nothing.
 * sanitize_document() drives the pass: tracks, sections, forms and device parameters first, then
 * the orders and the current form that depend on those tables, then the editor's view, player and
 * selection. The helpers take a value and return the repaired one, sharing one `repairs` object
 * that tallies by kind. Tracks, sections and forms are written back only where they differ.
 */
#include "osr/format/sanitize_document.hpp"

#include "osr/format/editor_record.hpp"
#include "osr/util/log.hpp"

#include <cmath>
#include <map>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace osr::model {

namespace {

// Counts the replacements per kind of value, for one warning each.
class repairs
{
public:
    // `value` replaced by `fallback` when `ok` says it is unusable.
    template <class T, class Ok> void fix(const char* what, T& value, T fallback, Ok ok)
    {
        // T is deduced from both the value and the fallback, so the fallback literal needs the
        // field's exact type: `100.0f` for a float.
        if (!ok(value)) {
            value = fallback;
            ++counts_[what];
        }
    }
    void count(const char* what, std::size_t n = 1)
    {
        // report() warns for each entry it finds, so a count of zero must not create one.
        if (n != 0) {
            counts_[what] += n;
        }
    }
    void report() const
    {
        for (const auto& [what, n] : counts_) {
            util::logger()->warn("document holds {} unusable {}; using the default", n, what);
        }
    }

private:
    std::map<std::string, std::size_t> counts_;
};

bool finite(double v)
{
    return std::isfinite(v);
}
bool positive(double v)
{
    // isfinite is what rejects positive infinity, which would pass the comparison; NaN fails both.
    return std::isfinite(v) && v > 0.0;
}
bool non_negative(double v)
{
    return std::isfinite(v) && v >= 0.0;
}

// Gain may be negative and probability has no upper bound here: 250 stays, while -1 becomes 100.
region repaired(region r, repairs& fixes)
{
    fixes.fix("region probabilities", r.probability, 100.0f,
              [](float v) { return non_negative(v); });
    fixes.fix("region start times", r.start_time, 0.0, non_negative);
    fixes.fix("region durations", r.duration_raw, 0.0, non_negative);
    fixes.fix("region buffer starts", r.buffer_start, 0.0, non_negative);
    fixes.fix("region fade-in durations", r.fade_in_duration, 0.0, non_negative);
    fixes.fix("region fade-out durations", r.fade_out_duration, 0.0, non_negative);
    fixes.fix("region gains", r.gain, 1.0f, [](float v) { return finite(v); });
    fixes.fix("region groups", r.group.value, 0,
              [](std::int32_t v) { return is_valid_region_group(v); });
    return r;
}

// The lane itself when nothing in it needed repair.
lane repaired(const lane& l, repairs& fixes)
{
    std::vector<region> out;
    bool changed = false;
    for (const auto& r : l) {
        out.push_back(repaired(r, fixes));
        // A replaced NaN shows up as a change too, since the new number cannot equal it.
        changed = changed || !(out.back() == r);
    }
    return changed ? lane(out.begin(), out.end()) : l;
}

section repaired(section s, repairs& fixes)
{
    fixes.fix("section durations", s.duration, 16.0, non_negative);
    // The section's own tempo is optional, so a bad one is dropped rather than given a number.
    if (s.bpm && !positive(*s.bpm)) {
        s.bpm.reset();
        fixes.count("section tempos");
    }
    // One bad member drops the pair: 3 over 0 leaves the section without a signature, while the
    // arrangement's own 3 over 0 is fixed member by member to 3 over 4.
    if (s.signature && (s.signature->beats_per_bar <= 0 || s.signature->beat_unit <= 0)) {
        s.signature.reset();
        fixes.count("section signatures");
    }
    const auto lanes = s.regions; // iterated while s.regions changes
    for (const auto& [track_id, l] : lanes) {
        lane fixed = repaired(l, fixes);
        // Tests identity, not contents, and so relies on the lane overload handing back `l` itself
        // when nothing was repaired.
        if (fixed.identity() != l.identity()) {
            s.regions = s.regions.set(track_id, std::move(fixed));
        }
    }
    return s;
}

template <class Map> Map repaired_weights(const Map& in, repairs& fixes)
{
    Map m = in;
    for (const auto& [key, p] : in) {
        // The key stays in the map with weight 0, unlike a bad device parameter, whose key is
        // erased.
        if (!non_negative(p)) {
            m = m.set(key, 0.0f);
            fixes.count("form probabilities");
        }
    }
    return m;
}

template <class Map> Map repaired_parameters(const Map& in, repairs& fixes)
{
    Map m = in;
    for (const auto& [key, value] : in) {
        if (!finite(value)) {
            m = m.erase(key);
            fixes.count("device parameters");
        }
    }
    return m;
}

template <class Id, class Table>
persist::flex_vector<Id> existing(const persist::flex_vector<Id>& ids, const Table& table,
                                  repairs& fixes, const char* what)
{
    std::vector<Id> kept;
    for (const auto& id : ids) {
        if (table.find(id) != nullptr) {
            kept.push_back(id);
        }
    }
    // Entries are dropped but never added or moved, so equal sizes mean equal lists. With a and b
    // in the table, the list a, x, b, b becomes a, b, b and counts one; repeats are kept.
    if (kept.size() == ids.size()) {
        return ids;
    }
    fixes.count(what, ids.size() - kept.size());
    return persist::flex_vector<Id>(kept.begin(), kept.end());
}

time_pos repaired(time_pos p, repairs& fixes)
{
    // fix() changes a plain double in place, so the beats are unwrapped and wrapped again. A
    // negative position passes, as the check is for finite values.
    double beats = p.beats.count();
    fixes.fix("selection positions", beats, 0.0, finite);
    p.beats = audio::beats_t{beats};
    return p;
}

} // namespace

document_t sanitize_document(document_t doc)
{
    repairs fixes;
    auto& a = doc.arrangement;
    fixes.fix("tempos", a.bpm, 120.0, positive);
    fixes.fix("signatures", a.signature.beats_per_bar, 4, [](std::int32_t v) { return v > 0; });
    fixes.fix("signatures", a.signature.beat_unit, 4, [](std::int32_t v) { return v > 0; });
    fixes.fix("master gains", a.master_gain, 1.0f, [](float v) { return finite(v); });
    fixes.fix("master pannings", a.master_panning, 0.0f, [](float v) { return finite(v); });

    // Each table is walked as it was while its replacement is built.
    const auto tracks = a.tracks;
    for (const auto& t : tracks) {
        track n = t;
        fixes.fix("track gains", n.gain, 1.0f, [](float v) { return finite(v); });
        fixes.fix("track pannings", n.panning, 0.0f, [](float v) { return finite(v); });
        if (!(n == t)) {
            a.tracks = a.tracks.insert(std::move(n));
        }
    }
    const auto sections = a.sections;
    for (const auto& s : sections) {
        section n = repaired(s, fixes);
        if (!(n == s)) {
            a.sections = a.sections.insert(std::move(n));
        }
    }
    const auto forms = a.forms;
    for (const auto& f : forms) {
        form n = f;
        n.start_probabilities = repaired_weights(n.start_probabilities, fixes);
        n.transition_probabilities = repaired_weights(n.transition_probabilities, fixes);
        if (!(n == f)) {
            a.forms = a.forms.insert(std::move(n));
        }
    }
    a.master_chain.equaliser.values = repaired_parameters(a.master_chain.equaliser.values, fixes);
    a.master_chain.limiter.values = repaired_parameters(a.master_chain.limiter.values, fixes);

    // Reducers look the orders up in the tables: an entry naming nothing
    // would throw there, long after the load.
    a.section_order = existing(a.section_order, a.sections, fixes, "section order entries");
    a.track_order = existing(a.track_order, a.tracks, fixes, "track order entries");
    a.form_order = existing(a.form_order, a.forms, fixes, "form order entries");
    // Has to follow the pruning of form_order, whose first entry is then known to be in the table.
    // A nil current form is left alone; if the order is empty, a dangling one becomes nil.
    if (!a.current_form.is_nil() && a.forms.find(a.current_form) == nullptr) {
        a.current_form = a.form_order.empty() ? uuid_for<form>{} : a.form_order.front();
        fixes.count("current forms");
    }

    auto& v = doc.editor.view;
    fixes.fix("view offsets", v.offset_x, 0.0, finite);
    fixes.fix("view offsets", v.offset_y, 0.0, finite);
    fixes.fix("view zooms", v.pixels_per_s, format::view_record{}.pixels_per_s, positive);
    fixes.fix("view track heights", v.track_height_em, format::view_record{}.track_height_em,
              positive);
    fixes.fix("view zooms", v.waveform_zoom, 1.0, positive);

    auto& p = doc.editor.player;
    fixes.fix("player times", p.start_time, 0.0, non_negative);
    fixes.fix("player times", p.loop_start_time, 0.0, non_negative);
    // Zero is refused here, though the start times above allow it.
    fixes.fix("player times", p.loop_duration, 8.0, positive);

    // The last branch takes whatever is neither a cursor nor a time_selection, so a new
    // alternative needs a `regions` member or a branch of its own.
    doc.editor.selection = std::visit(
        [&](auto s) -> selection {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, cursor>) {
                s.time = repaired(s.time, fixes);
            } else if constexpr (std::is_same_v<T, time_selection>) {
                s.start = repaired(s.start, fixes);
                s.end = repaired(s.end, fixes);
                s.time_anchor = repaired(s.time_anchor, fixes);
            } else {
                const auto picks = s.regions;
                for (const auto& pick : picks) {
                    timeline_pick n = pick;
                    double start = n.start.count();
                    double end = n.end.count();
                    fixes.fix("selection positions", start, 0.0, finite);
                    fixes.fix("selection positions", end, 0.0, finite);
                    n.start = audio::beats_t{start};
                    n.end = audio::beats_t{end};
                    if (!(n == pick)) {
                        s.regions = s.regions.insert(n);
                    }
                }
            }
            return s;
        },
        std::move(doc.editor.selection));

    // Runs last, so that repairs of one kind from different stages end up in one warning.
    fixes.report();
    return doc;
}

} // namespace osr::model
