#include "osr/model/timeline/draws.hpp"
#include "osr/model/timeline/sounding_bits.hpp"

#include "osr/persist/found_once_each.hpp"

#include <algorithm>
#include <bit>
#include <bitset>
#include <cstring>
#include <functional>
#include <iterator>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace osr::model {

namespace {
constexpr float percent = 100.0f;
} // namespace

// The draws visit lanes and start probabilities in their maps' order, which
// is part of the draw sequence a stored generator replays.
static_assert(lane_map::content_ordered && persist::map<uuid_for<section>, float>::content_ordered);

namespace detail {

std::uint32_t integer_draw(util::random_engine& engine, std::uint32_t m)
{
    return static_cast<std::uint32_t>(util::uniform_int(engine, 0, m));
}

std::uint32_t sounding_bits(const std::uint32_t* outputs, const float* probabilities,
                            std::size_t n)
{
    std::uint32_t bits = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // The unit draw four at a time: each output converted as its two 16-bit
    // halves (both exact, so their sum rounds once, as the conversion of the
    // whole does), scaled by 2^-32 (exact), and a result of 1 replaced by
    // the largest float below it, which is what the minimum does.
    const __m128i low_half = _mm_set1_epi32(0xffff);
    const __m128 half_scale = _mm_set1_ps(65536.0f);
    const __m128 unit_scale = _mm_set1_ps(0x1p-32f);
    const __m128 below_one = _mm_set1_ps(0x1.fffffep-1f);
    const __m128 scale = _mm_set1_ps(percent);
    const __m128 zero = _mm_setzero_ps();
    for (; i + 4 <= n; i += 4) {
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(outputs + i));
        const __m128 hi = _mm_cvtepi32_ps(_mm_srli_epi32(y, 16));
        const __m128 lo = _mm_cvtepi32_ps(_mm_and_si128(y, low_half));
        const __m128 unit =
            _mm_min_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(hi, half_scale), lo), unit_scale), below_one);
        const __m128 u = _mm_add_ps(_mm_mul_ps(unit, scale), zero);
        const __m128 p = _mm_loadu_ps(probabilities + i);
        bits |= static_cast<std::uint32_t>(_mm_movemask_ps(_mm_cmpgt_ps(p, u))) << i;
    }
#endif
    for (; i < n; ++i) {
        if (probabilities[i] > uniform_draw_of(outputs[i], percent)) {
            bits |= std::uint32_t{1} << i;
        }
    }
    return bits;
}

} // namespace detail

namespace {

struct group_member
{
    uuid_for<region> id;
    float probability;
};

struct group_record
{
    float best = 0.0f;
    std::vector<group_member> members;
};

struct flat_entry
{
    std::int32_t group;
    float probability;
    uuid_for<region> id;
};

struct linked_entry
{
    uuid_for<region> id;
    uuid_for<region> linked;
};

} // namespace

std::unordered_set<uuid_for<region>, util::uuid_hash> get_lane_regions(const lane_map& lanes)
{
    std::unordered_set<uuid_for<region>, util::uuid_hash> ids;
    for (const auto& [track_id, regions] : lanes) {
        for (const auto& r : regions) {
            ids.insert(r.id);
        }
    }
    return ids;
}

// What a draw over lanes reads of them, in the order the draws take it:
// the groups in the visiting order of a hash map of their numbers (part of
// the draw sequence), the ungrouped and pre-v7 entries in lane order, and the
// linked regions, each of which sounds when the region it follows does.
struct region_draw_plan
{
    std::vector<std::pair<int, group_record>> groups;
    // The ungrouped and pre-v7 entries as columns, so that a draw reads the
    // probabilities of a run at once.
    std::vector<std::int32_t> flat_groups;
    std::vector<float> flat_probabilities;
    std::vector<uuid_for<region>> flat_ids;
    std::vector<linked_entry> linked;
    bool pre_v7 = false;
};

struct region_draw_memo::lanes_draws
{
    lane_map lanes; // holds the identity this is found by
    region_draw_plan plan;
    // The last fresh draw over the lanes and the set it made.
    std::vector<uuid_for<region>> drawn;
    persist::set<uuid_for<region>> chosen;
    // Whether `drawn` was found to be the entries of `chosen`, each once.
    bool drawn_is_chosen = false;
};

region_draw_memo::region_draw_memo() = default;
region_draw_memo::~region_draw_memo() = default;

namespace {

region_draw_plan plan_draw(const lane_map& lanes, const lane_map& excluded_lanes)
{
    region_draw_plan plan;
    const auto excluded = excluded_lanes.empty() ? std::unordered_set<uuid_for<region>, util::uuid_hash>{}
                                                 : get_lane_regions(excluded_lanes);
    std::unordered_map<int, group_record> groups;
    std::size_t total = 0;
    for (const auto& [track_id, regions] : lanes) {
        total += regions.size();
    }
    plan.flat_groups.reserve(total);
    plan.flat_probabilities.reserve(total);
    plan.flat_ids.reserve(total);
    // Excluded, linked, grouped and pre-v7 regions, out of the loop below:
    // true for those that still go in the flat list.
    const bool any_excluded = !excluded.empty();
    const auto sort_out = [&](const region& r) __attribute__((noinline)) {
        if (any_excluded && excluded.count(r.id) != 0) {
            return false;
        }
        if (!r.linked_region_id.is_nil()) {
            plan.linked.push_back({r.id, r.linked_region_id});
            return false;
        }
        // A number outside the range the editors hand out counts as no
        // group rather than failing every draw over the lane.
        const auto group = sanitize_region_group(r.group.value);
        if (r.group.use_pre_v7_semantics) {
            plan.pre_v7 = true;
            return true;
        }
        if (group != 0) {
            auto& g = groups[group];
            g.best = std::max(g.best, r.probability);
            g.members.push_back({r.id, r.probability});
            return false;
        }
        return true;
    };
    // The flat entries gather in a batch on the stack, across the lanes'
    // leaves, and go in a batch at a time: the loop keeps its count in a
    // register, as nothing it writes can change it.
    constexpr std::size_t batch = 64;
    std::int32_t batch_groups[batch];
    float batch_probabilities[batch];
    uuid_for<region> batch_ids[batch];
    std::size_t waiting = 0;
    const auto flush = [&] {
        plan.flat_groups.insert(plan.flat_groups.end(), batch_groups, batch_groups + waiting);
        plan.flat_probabilities.insert(plan.flat_probabilities.end(), batch_probabilities,
                                       batch_probabilities + waiting);
        plan.flat_ids.insert(plan.flat_ids.end(), batch_ids, batch_ids + waiting);
        waiting = 0;
    };
    const auto gather = [&](const region* first, const region* last) {
        std::size_t n = waiting;
        for (; first != last; ++first) {
            const region& r = *first;
            const auto group = sanitize_region_group(r.group.value);
            const bool plain = !any_excluded && r.linked_region_id.is_nil() &&
                               !r.group.use_pre_v7_semantics && group == 0;
            if (!plain && !sort_out(r)) {
                continue;
            }
            if (n == batch) {
                waiting = n;
                flush();
                n = 0;
            }
            batch_groups[n] = group;
            batch_probabilities[n] = r.probability;
            batch_ids[n] = r.id;
            ++n;
        }
        waiting = n;
    };
    for (const auto& [track_id, regions] : lanes) {
        regions.for_each_chunk(gather);
    }
    flush();
    plan.groups.reserve(groups.size());
    for (auto& [number, g] : groups) {
        plan.groups.emplace_back(number, std::move(g));
    }
    return plan;
}

// The regions one draw sounds, in draw order.
std::vector<uuid_for<region>> draw(util::random_engine& engine, const region_draw_plan& plan)
{
    std::vector<uuid_for<region>> drawn;
    drawn.reserve(plan.groups.size() + plan.flat_ids.size());
    std::bitset<region_group_count> decided;
    for (const auto& [number, g] : plan.groups) {
        decided.set(static_cast<std::size_t>(number));
        if (!(g.best > detail::uniform_draw(engine, percent))) {
            continue;
        }
        float sum = 0.0f;
        for (const auto& m : g.members) {
            sum += m.probability;
        }
        float x = detail::uniform_draw(engine, sum);
        const group_member* taken = &g.members.back();
        for (const auto& m : g.members) {
            if (m.probability > x) {
                taken = &m;
                break;
            }
            x -= m.probability;
        }
        drawn.push_back(taken->id);
    }

    const std::size_t flat = plan.flat_ids.size();
    if (!plan.pre_v7) {
        // Ungrouped entries: one output each, drawn in runs; those that
        // sound go in as runs too.
        std::uint32_t outputs[256];
        for (std::size_t k = 0; k < flat; k += std::size(outputs)) {
            const std::size_t n = std::min(std::size(outputs), flat - k);
            engine.generate(outputs, n);
            for (std::size_t j = 0; j < n; j += 32) {
                const std::size_t m = std::min<std::size_t>(32, n - j);
                std::uint32_t bits = detail::sounding_bits(
                    outputs + j, plan.flat_probabilities.data() + k + j, m);
                const uuid_for<region>* ids = plan.flat_ids.data() + k + j;
                while (bits != 0) {
                    const int first = std::countr_zero(bits);
                    const int run = std::countr_one(bits >> first);
                    if (run == 1) {
                        drawn.push_back(ids[first]);
                    } else {
                        drawn.insert(drawn.end(), ids + first, ids + first + run);
                    }
                    const int done = first + run;
                    bits = done == 32 ? 0 : bits & ~((std::uint32_t{1} << done) - 1);
                }
            }
        }
        return drawn;
    }
    std::vector<flat_entry> shuffled(flat);
    for (std::size_t i = 0; i < flat; ++i) {
        shuffled[i] = {plan.flat_groups[i], plan.flat_probabilities[i], plan.flat_ids[i]};
    }
    detail::shuffle_positions(engine, shuffled.size(), [&](std::size_t i, std::size_t j) {
        std::swap(shuffled[i], shuffled[j]);
    });
    for (const auto& e : shuffled) {
        if (decided.test(static_cast<std::size_t>(e.group))) {
            continue;
        }
        if (e.probability > detail::uniform_draw(engine, percent)) {
            drawn.push_back(e.id);
            if (e.group != 0) {
                decided.set(static_cast<std::size_t>(e.group));
            }
        }
    }
    return drawn;
}

// Whether two draws sounded the same regions in the same order. Identifiers
// are two words without padding, so equal bytes are equal identifiers.
bool same_draw(const std::vector<uuid_for<region>>& a, const std::vector<uuid_for<region>>& b)
{
    static_assert(std::has_unique_object_representations_v<uuid_for<region>>);
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

// Whether the set of `ids` is `like`: each found there, none twice.
bool same_ids(const std::vector<uuid_for<region>>& ids, const persist::set<uuid_for<region>>& like)
{
    return persist::found_once_each(ids, like.size(),
                                    [&](const uuid_for<region>& id) { return like.find(id); });
}

// `chosen` with the drawn regions and then the linked ones that follow them.
persist::set<uuid_for<region>> chosen_with(const std::vector<uuid_for<region>>& drawn,
                                           const std::vector<linked_entry>& linked,
                                           persist::set<uuid_for<region>> chosen)
{
    auto picked = std::move(chosen).transient();
    if (picked.empty()) {
        picked = persist::set<uuid_for<region>>(drawn.begin(), drawn.end()).transient();
    } else {
        for (const auto& id : drawn) {
            picked.insert(id);
        }
    }
    for (const auto& e : linked) {
        if (picked.count(e.linked) != 0) {
            picked.insert(e.id);
        }
    }
    return std::move(picked).persistent();
}

} // namespace

persist::set<uuid_for<region>> choose_regions(util::random_engine& engine, const lane_map& lanes,
                                              const lane_map& excluded_lanes,
                                              persist::set<uuid_for<region>> chosen,
                                              const persist::set<uuid_for<region>>* same_as)
{
    const auto plan = plan_draw(lanes, excluded_lanes);
    auto drawn = draw(engine, plan);
    // A draw that comes out as `same_as` gives that set, not an equal copy.
    if (same_as != nullptr && chosen.empty() && plan.linked.empty() && same_ids(drawn, *same_as)) {
        return *same_as;
    }
    return chosen_with(drawn, plan.linked, std::move(chosen));
}

persist::set<uuid_for<region>> choose_regions(util::random_engine& engine, const lane_map& lanes,
                                              region_draw_memo& memo,
                                              const persist::set<uuid_for<region>>* same_as)
{
    auto& kept = memo.lanes_[lanes.identity()];
    if (!kept) {
        kept = std::make_unique<region_draw_memo::lanes_draws>(
            region_draw_memo::lanes_draws{lanes, plan_draw(lanes, {}), {}, {}});
    }
    auto drawn = draw(engine, kept->plan);
    // The same outcome as the draw before, which came out as its set, is a
    // set equal to that one too; comparing the sets walks their shapes
    // instead of looking each region up.
    if (same_as != nullptr && kept->plan.linked.empty() &&
        ((kept->drawn_is_chosen && same_draw(drawn, kept->drawn) && *same_as == kept->chosen) ||
         same_ids(drawn, *same_as))) {
        kept->chosen = *same_as;
        kept->drawn = std::move(drawn);
        kept->drawn_is_chosen = true;
        return kept->chosen;
    }
    // With nothing chosen before, the set depends on the lanes and the drawn
    // regions alone.
    if (kept->chosen.empty() || !same_draw(drawn, kept->drawn)) {
        kept->chosen = chosen_with(drawn, kept->plan.linked, {});
        kept->drawn = std::move(drawn);
        kept->drawn_is_chosen = false;
    }
    return kept->chosen;
}

std::optional<uuid_for<section>>
choose_start_section(util::random_engine& engine,
                     const persist::map<uuid_for<section>, float>& start_probabilities)
{
    float total = 0.0f;
    for (const auto& [id, p] : start_probabilities) {
        total += p;
    }
    float x = detail::uniform_draw(engine, total);
    for (const auto& [id, p] : start_probabilities) {
        if (p > x) {
            return id;
        }
        x -= p;
    }
    return std::nullopt;
}

std::optional<uuid_for<section>>
choose_next_section(util::random_engine& engine, persist::flex_vector<uuid_for<section>> candidates,
                    uuid_for<section> current, const form& f,
                    const timeline_generation_options& options)
{
    if (options.repeat) {
        return current;
    }
    candidates = candidates.push_back(uuid_for<section>{});

    std::vector<float> weights;
    weights.reserve(candidates.size());
    float total = 0.0f;
    for (const auto& candidate : candidates) {
        const float* p = f.transition_probabilities.find({current, candidate});
        weights.push_back(p != nullptr ? *p : 0.0f);
        total += weights.back();
    }
    float x = detail::uniform_draw(engine, total);
    std::size_t k = 0;
    for (const auto& candidate : candidates) {
        const float p = weights[k++];
        if (p > x) {
            if (candidate.is_nil()) {
                return std::nullopt;
            }
            return candidate;
        }
        x -= p;
    }
    return std::nullopt;
}

} // namespace osr::model
