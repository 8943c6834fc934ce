#include "osr/model/timeline/draws.hpp"

#include <algorithm>
#include <bitset>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace osr::model {

namespace detail {

float unit_draw(util::random_engine& engine)
{
    return util::unit_float(engine);
}

float uniform_draw(util::random_engine& engine, float b)
{
    return unit_draw(engine) * b + 0.0f;
}

std::uint32_t integer_draw(util::random_engine& engine, std::uint32_t m)
{
    return static_cast<std::uint32_t>(util::uniform_int(engine, 0, m));
}

} // namespace detail

namespace {

constexpr float percent = 100.0f;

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

namespace {

// Whether the set of `ids` is `like`: each found there, none twice.
bool same_ids(const std::vector<uuid_for<region>>& ids, const persist::set<uuid_for<region>>& like)
{
    if (ids.size() != like.size()) {
        return false;
    }
    std::vector<const uuid_for<region>*> entries;
    entries.reserve(ids.size());
    for (const auto& id : ids) {
        const auto* found = like.find(id);
        if (found == nullptr) {
            return false;
        }
        entries.push_back(found);
    }
    std::sort(entries.begin(), entries.end(), std::less<>{});
    return std::adjacent_find(entries.begin(), entries.end()) == entries.end();
}

} // namespace

persist::set<uuid_for<region>> choose_regions(util::random_engine& engine, const lane_map& lanes,
                                              const lane_map& excluded_lanes,
                                              persist::set<uuid_for<region>> chosen,
                                              const persist::set<uuid_for<region>>* same_as)
{
    // What the draws add, gathered and then built into the set at once.
    std::vector<uuid_for<region>> drawn;
    const auto excluded = excluded_lanes.empty() ? std::unordered_set<uuid_for<region>, util::uuid_hash>{}
                                                 : get_lane_regions(excluded_lanes);

    std::bitset<region_group_count> decided;
    // The visiting order of the groups is that of this hash map; it is part
    // of the draw sequence.
    std::unordered_map<int, group_record> groups;
    std::vector<flat_entry> flat;
    std::vector<linked_entry> linked;
    bool pre_v7 = false;

    for (const auto& [track_id, regions] : lanes) {
        for (const auto& r : regions) {
            if (!excluded.empty() && excluded.count(r.id) != 0) {
                continue;
            }
            if (!r.linked_region_id.is_nil()) {
                linked.push_back({r.id, r.linked_region_id});
                continue;
            }
            // A number outside the range the editors hand out counts as no
            // group rather than failing every draw over the lane.
            const auto group = sanitize_region_group(r.group.value);
            if (r.group.use_pre_v7_semantics) {
                pre_v7 = true;
                flat.push_back({group, r.probability, r.id});
            } else if (group != 0) {
                auto& g = groups[group];
                g.best = std::max(g.best, r.probability);
                g.members.push_back({r.id, r.probability});
            } else {
                flat.push_back({0, r.probability, r.id});
            }
        }
    }

    for (const auto& [number, g] : groups) {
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

    if (pre_v7) {
        detail::shuffle_positions(engine, flat.size(), [&](std::size_t i, std::size_t j) {
            std::swap(flat[i], flat[j]);
        });
    }

    for (const auto& e : flat) {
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

    // A draw that comes out as `same_as` gives that set, not an equal copy.
    if (same_as != nullptr && chosen.empty() && linked.empty() && same_ids(drawn, *same_as)) {
        return *same_as;
    }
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
