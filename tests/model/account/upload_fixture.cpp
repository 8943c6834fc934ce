/*
 * Runs bundle uploads on two I/O threads and records what they dispatch. The dispatch made by
 * context() feeds the recorder, which keeps the raw actions and the resulting list under one mutex
 * and wakes the waiting test. A test waits first and calls stop() afterwards, and an upload has to
 * start before stop(), as no thread serves the io_context later.
 */
#include "tests/model/account/upload_fixture.hpp"

#include <sstream>
#include <type_traits>

namespace osr::model::test {

void upload_recorder::record(messenger_action a)
{
    std::lock_guard lock{mutex_};
    if (const auto* m = std::get_if<message>(&a)) {
        done_ = done_ || m->kind == message_notice || m->kind == message_finished;
        finished_ += m->kind == message_finished ? 1 : 0;
    }
    // Copied before the next line moves the action away.
    actions_.push_back(a);
    list_ = update(std::move(list_), std::move(a)).first;
    changed_.notify_all();
}

bool upload_recorder::wait_done()
{
    std::unique_lock lock{mutex_};
    // Returns false if the time runs out, so a hanging upload fails the test and does not block
    // it.
    return changed_.wait_for(lock, std::chrono::seconds{20}, [&] { return done_; });
}

bool upload_recorder::wait_for_finished(std::size_t n)
{
    std::unique_lock lock{mutex_};
    return changed_.wait_for(lock, std::chrono::seconds{20}, [&] { return finished_ >= n; });
}

std::vector<message> upload_recorder::list() const
{
    std::lock_guard lock{mutex_};
    return {list_.messages.begin(), list_.messages.end()};
}

std::vector<messenger_action> upload_recorder::actions() const
{
    std::lock_guard lock{mutex_};
    return actions_;
}

std::vector<float> upload_recorder::progress(const std::string& id) const
{
    std::vector<float> out;
    // Takes no lock itself: actions() does, and locking the same mutex twice would deadlock.
    for (const auto& a : actions())
        if (const auto* m = std::get_if<message>(&a); m && m->kind == message_activity)
            if (m->id == id)
                out.push_back(m->progress);
    return out;
}

std::vector<std::string> upload_log_lines(const std::string& log)
{
    std::vector<std::string> lines;
    std::istringstream in{log};
    for (std::string line; std::getline(in, line);)
        if (line.find("upload") != std::string::npos)
            lines.push_back(line);
    return lines;
}

upload_network::upload_network()
{
    // Done before the threads start, so no connection can be made without the test's authority.
    ssl.load_verify_file(certs.ca.string());
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([this] { io.run(); });
}

upload_network::~upload_network()
{
    stop();
}

void upload_network::stop()
{
    // Without the guard, run() returns once the remaining work is done. A second call finds no
    // threads and does nothing.
    guard.reset();
    for (auto& t : threads)
        t.join();
    threads.clear();
}

bundle_context upload_network::context(net::http_client& c, bool with_params)
{
    auto dispatch = [this](auto a) {
        if constexpr (std::is_same_v<decltype(a), messenger_action>)
            recorder.record(std::move(a));
        else
            ADD_FAILURE() << "the upload dispatched a bundle action";
    };
    // References to the interfaces, so that the effect finds the dependencies under those types.
    auto& w = static_cast<util::workers&>(pool);
    auto& h = c;
    if (with_params)
        return {dispatch, loop, store::make_deps(std::ref(w), std::ref(h), params)};
    return {dispatch, loop, store::make_deps(std::ref(w), std::ref(h))};
}

std::filesystem::path upload_network::bundle_of(std::size_t n, const std::string& name)
{
    std::string bytes(n, '\0');
    // Seeded with the size: equal sizes give equal bytes, different sizes different files.
    std::mt19937 gen{static_cast<unsigned>(n)};
    for (auto& c : bytes)
        c = static_cast<char>(gen());
    const auto path = tmp / name;
    osr::test::write_bytes(path, bytes);
    return path;
}

void upload_network::publish(net::http_client& c, const std::string& path,
                             const std::string& token, unsigned author, bool with_params)
{
    publish_bundle_effect("Ann - Song", path, token, author)(context(c, with_params));
    EXPECT_TRUE(recorder.wait_done());
    stop();
}

} // namespace osr::model::test
