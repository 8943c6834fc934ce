/*
 * Copies a track and its lanes under a new identifier, leaving the originals in place. The copy
 * gets a name derived from those in use, and each copied region draws its identifier from the
 * arrangement's own generator, whose advanced state is returned with the result.
 */
#include "osr/model/arrangement/duplicate.hpp"

#include "osr/model/arrangement/names.hpp"

namespace osr::model {

arrangement duplicate_track(arrangement a, const uuid_for<track>& source,
                            const uuid_for<track>& new_id)
{
    // Held by value because a.tracks is reassigned below, which could leave a reference dangling.
    const track original = a.tracks.at(source);

    auto names = persist::set<std::string>{}.transient();
    for (const auto& t : a.tracks) {
        names.insert(t.name);
    }
    track copy = original;
    copy.id = new_id;
    copy.name = duplicate_name(original.name, std::move(names).persistent());
    a.tracks = a.tracks.insert(std::move(copy));

    // A copy to iterate over, since the loop assigns to a.sections.
    const auto sections = a.sections;
    for (const auto& s : sections) {
        const auto* source_lane = s.regions.find(source);
        // A section without a lane for the source gets none for the copy either.
        if (source_lane == nullptr) {
            continue;
        }
        auto new_lane = lane{}.transient();
        for (const auto& r : *source_lane) {
            auto c = r;
            c.id = util::random_uuid<region>(a.generator);
            new_lane.push_back(std::move(c));
        }
        auto changed = s;
        changed.regions = changed.regions.set(new_id, std::move(new_lane).persistent());
        a.sections = a.sections.insert(std::move(changed));
    }
    return a;
}

} // namespace osr::model
