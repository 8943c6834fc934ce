/*
 * Applies one action to a track value, words the matching history labels, and converts the gain
 * slider between position, decibels and linear gain. update() takes the track by value and returns
 * the changed copy; input it refuses leaves the field it would have set as it was. The slider
 * functions share one rising table, read forwards by interpolation and backwards by binary search,
 * so its entries must stay sorted. Channel lists are checked against their limit before they are
 * changed, because applying a change can grow the list.
 */
#include "osr/model/arrangement/tracks.hpp"

#include "osr/model/arrangement/visit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace osr::model {

namespace {

// Decibels at slider positions 0, 0.01, ..., 1.
constexpr std::array<double, 101> track_gain_table = {
    -80.0,      -70.936941, -63.186525, -58.895121, -55.109835, -51.72378,  -50.155772, -48.660722,
    -48.660722, -47.23214,  -45.864368, -44.552439, -44.552439, -43.291972, -43.291972, -42.079081,
    -40.910306, -40.910306, -39.782548, -38.693027, -37.639235, -36.618902, -35.629968, -34.67056,
    -33.738965, -32.833615, -31.953072, -31.096014, -30.261219, -29.447561, -27.879553, -27.123334,
    -26.384502, -25.662274, -24.264759, -22.92549,  -22.27622,  -21.639807, -21.015753, -20.403586,
    -19.802862, -19.213161, -18.634086, -18.065261, -17.506328, -16.956951, -16.416807, -16.416807,
    -15.885592, -15.363015, -15.363015, -14.848799, -14.848799, -14.342682, -14.342682, -13.844412,
    -13.353749, -12.870465, -12.870465, -12.39434,  -12.39434,  -11.925167, -11.925167, -11.462745,
    -11.006882, -11.006882, -10.557395, -10.557395, -10.114108, -9.676853,  -9.245467,  -9.245467,
    -8.819794,  -8.819794,  -8.399686,  -7.984999,  -7.575595,  -7.171341,  -6.772109,  -6.772109,
    -6.377775,  -5.988221,  -5.603333,  -5.603333,  -5.222999,  -4.847115,  -4.847115,  -4.475575,
    -4.108282,  -3.74514,   -3.386054,  -3.030937,  -2.679701,  -2.332262,  -1.988539,  -1.648453,
    -1.311929,  -0.978892,  -0.64927,   -0.322996,  0.0,
};

// Used for labels: a gain of 0.5 gives about -6.02, and 0 gives minus infinity, as there is no
// floor like the table's -80.
double gain_db(float gain)
{
    return 20.0 * std::log10(static_cast<double>(gain));
}

} // namespace

double track_slider_to_db(double position)
{
    const auto& t = track_gain_table;
    // NaN fails the comparison and becomes 0; std::min alone would hand it on, and converting NaN
    // to an index is undefined.
    const double s = position >= 0.0 ? std::min(position, 1.0) : 0.0;
    const double p = 100.0 * s;
    const auto i = static_cast<std::size_t>(std::floor(p));
    // Reached at position 1, where t[i + 1] would read past the end of the table.
    if (i > 99) {
        return t[100];
    }
    // Position 0.005 gives p = 0.5, i = 0 and f = 0.5, so the result lies halfway between -80 and
    // -70.936941, about -75.47.
    const double f = p - static_cast<double>(i);
    return (1.0 - f) * t[i] + f * t[i + 1];
}

double track_slider_to_gain(double position)
{
    // The lowest position still yields 10^(-80/20) = 0.0001 rather than silence; the highest
    // yields 1.
    return std::pow(10.0, track_slider_to_db(position) / 20.0);
}

double track_gain_to_slider(double gain)
{
    const auto& t = track_gain_table;
    // The search works in decibels: gain 0.5 is about -6.02 dB, the first entry not below it is
    // number 81 (-5.988221), so i becomes 80 and the result is about 0.809.
    const double d = 20.0 * std::log10(gain);
    // The first of equal entries, so the interpolation never spans a flat step.
    const auto it = std::lower_bound(t.begin(), t.end(), d);
    // Steps back to the entry below d, so t[i] < t[i + 1] and the divisor further down is not
    // zero. At the start of the table the first step is used, which is not flat either.
    const std::size_t i = it == t.begin() ? 0 : static_cast<std::size_t>(it - t.begin()) - 1;
    // The search ran off the end: d is above the last entry, 0 dB, so a gain above 1 lands at the
    // slider's end.
    if (i > 99) {
        return 1.0;
    }
    return (static_cast<double>(i) + (d - t[i]) / (t[i + 1] - t[i])) / 100.0;
}

// One change out of range refuses the whole list. An empty list passes, which lets the reset in
// apply_channel_changes through.
bool is_valid_channel_changes(const channel_changes& changes) noexcept
{
    return std::all_of(changes.begin(), changes.end(), [](const auto& change) {
        return change.first < static_cast<std::size_t>(max_channel_number) &&
               change.second < max_channel_number;
    });
}

// Changes are applied in list order, so the later of two for one position wins. {0, 1} with the
// change (4, 7) becomes {0, 1, 2, 3, 7}. Positions are not checked here: callers run
// is_valid_channel_changes first, as the gap is filled entry by entry.
persist::flex_vector<int> apply_channel_changes(persist::flex_vector<int> channels,
                                                const channel_changes& changes)
{
    if (changes.empty()) {
        return default_channels();
    }
    for (const auto& [position, channel] : changes) {
        if (position < channels.size()) {
            channels = channels.set(position, channel);
            continue;
        }
        // Fill the gap with channels numbered after their positions.
        for (std::size_t k = channels.size(); k < position; ++k) {
            channels = channels.push_back(static_cast<int>(k));
        }
        // The list is now exactly `position` long, so the appended channel lands at that position.
        channels = channels.push_back(channel);
    }
    return channels;
}

track update(track t, const track_action& action)
{
    // std::visit would throw for a variant without a value.
    if (action.valueless_by_exception()) {
        return t;
    }
    std::visit(detail::overloaded{
                   [&](const change_name_action& a) { t.name = a.name; },
                   // A gain or panning that is not a number would silence the mix.
                   [&](const change_panning_action& a) {
                       // Infinities are refused along with NaN.
                       if (std::isfinite(a.panning)) {
                           t.panning = a.panning;
                       }
                   },
                   [&](const change_gain_action& a) {
                       if (std::isfinite(a.gain)) {
                           t.gain = a.gain;
                       }
                   },
                   [&](const change_gain_slider_action& a) {
                       // NaN is dropped here because the conversion would take it for position 0
                       // and turn the track down to -80 dB. Infinities pass and are clamped to the
                       // slider's ends.
                       if (!std::isnan(a.position)) {
                           t.gain = static_cast<float>(track_slider_to_gain(a.position));
                       }
                   },
                   [&](const change_audio_outputs_action& a) {
                       if (is_valid_channel_changes(a.changes)) {
                           t.audio_outputs =
                               apply_channel_changes(std::move(t.audio_outputs), a.changes);
                       }
                   },
                   [&](const change_audio_inputs_action& a) {
                       if (is_valid_channel_changes(a.changes)) {
                           t.audio_inputs =
                               apply_channel_changes(std::move(t.audio_inputs), a.changes);
                       }
                   },
               },
               action);
    return t;
}

std::string describe(const track_action& action, const track& t)
{
    return detail::visit_or(
        action, std::string{detail::neutral_label},
        detail::overloaded{
            [](const change_name_action& a) {
                return fmt::format("Change track name to: {}", a.name);
            },
            [&](const change_panning_action& a) {
                return fmt::format("Change track '{}' panning to {:.2f}", t.name, a.panning);
            },
            [&](const change_gain_action& a) {
                return fmt::format("Change track '{}' gain to: {:.2f} dB", t.name, gain_db(a.gain));
            },
            [&](const change_gain_slider_action& a) {
                // Takes the decibels straight from the table, without the detour through linear
                // gain, so position 1 reads "0.00 dB".
                return fmt::format("Change track '{}' gain to: {:.2f} dB", t.name,
                                   track_slider_to_db(a.position));
            },
            [&](const change_audio_outputs_action&) {
                return fmt::format("Change track '{}' audio outputs", t.name);
            },
            [&](const change_audio_inputs_action&) {
                return fmt::format("Change track '{}' audio inputs", t.name);
            },
        });
}

// Apart from a new name, the labels for several tracks leave out the value set; both gain actions
// share one wording.
std::string describe(const track_action& action, const std::string& tracks)
{
    return detail::visit_or(action, std::string{detail::neutral_label},
                            detail::overloaded{
                                [&](const change_name_action& a) {
                                    return fmt::format("Change track name to {} for {}", a.name,
                                                       tracks);
                                },
                                [&](const change_panning_action&) {
                                    return fmt::format("Change panning for {}", tracks);
                                },
                                [&](const change_gain_action&) {
                                    return fmt::format("Change track gain for {}", tracks);
                                },
                                [&](const change_gain_slider_action&) {
                                    return fmt::format("Change track gain for {}", tracks);
                                },
                                [&](const change_audio_outputs_action&) {
                                    return fmt::format("Change track audio outputs for {}", tracks);
                                },
                                [&](const change_audio_inputs_action&) {
                                    return fmt::format("Change track audio inputs for {}", tracks);
                                },
                            });
}

} // namespace osr::model
