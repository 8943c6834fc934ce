// The rig's application state, its store and the engine settings, a unit of
// their own for the persistent containers' and the store's templates.
#include "tests/osc_api/fixture.hpp"

namespace osr::osc_api::testing {

test_app make_app(std::initializer_list<std::uint64_t> timeline)
{
    test_app app;
    auto& a = app.arrangement;
    a.bpm = 120.0;
    for (std::uint64_t t = 1; t <= 2; ++t) {
        model::track tr;
        tr.id = tid(t);
        tr.name = "track " + std::to_string(t);
        // Insert and push_back on the persistent containers return a new container and leave the
        // old one alone, so each result is assigned back.
        a.tracks = a.tracks.insert(tr);
        a.track_order = a.track_order.push_back(tr.id);
    }
    model::form f;
    f.id = id<model::form>(1);
    a.forms = a.forms.insert(f);
    a.form_order = a.form_order.push_back(f.id);
    a.current_form = f.id;
    for (std::uint64_t s = 1; s <= 4; ++s) {
        model::section sec;
        sec.id = sid(s);
        sec.name = std::string(1, static_cast<char>('A' + s - 1));
        // In beats: at 120 bpm one beat is 0.5 s, so 2.0 beats last one second.
        sec.duration = 2.0;
        a.sections = a.sections.insert(sec);
        a.section_order = a.section_order.push_back(sec.id);
    }
    for (auto s : timeline)
        a.timeline.ids = a.timeline.ids.push_back(sid(s));
    // Needs the finished arrangement, since the played items are made from its sections; the fixed
    // seed gives the same timeline on each run.
    app.timeline = model::initial_timeline(util::random_engine{1}, a, a.timeline.ids);
    app.params.expand = false;
    app.params.dynamic = false;
    return app;
}

void osc_rig::make_store(test_app app)
{
    store_.emplace(std::move(app), update,
                   store::with_boost_asio_event_loop{threads_.io.get_executor()});
}

audio::settings engine_settings()
{
    audio::settings s;
    s.channels = 2;
    s.in_channels = 0;
    // One block: 256 / 48000 is about 5.3 ms, so render(256) advances the engine by a single
    // block.
    s.buffer_size = 256;
    s.sample_rate = 48000;
    return s;
}

} // namespace osr::osc_api::testing
