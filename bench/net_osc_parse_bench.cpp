// Parsing one track-gain command and reading its arguments, beside a copy of
// the same bytes (the least any handling of the datagram costs). Goal: at
// least 5 M messages per second on one core.
#include "osr/net/osc.hpp"
#include "osr/net/osc_packet.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/streambuf.hpp>
#include <benchmark/benchmark.h>

#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace {

namespace osc = osr::net::osc;

std::vector<char> gain_message()
{
    osc::message_builder b("/osr/v1/track/gain");
    b.push_string("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0").push_float(0.75f);
    return b.bytes();
}

void memcpy_of_the_bytes(benchmark::State& state)
{
    const auto bytes = gain_message();
    std::vector<char> copy(bytes.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes.data());
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(memcpy_of_the_bytes);

void parse_and_read_track_gain(benchmark::State& state)
{
    const auto bytes = gain_message();
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes.data());
        const osc::message m(std::span<const char>(bytes.data(), bytes.size()));
        osc::reader r(m);
        std::string_view id;
        float gain = 0;
        r.pop_string(id).pop_float(gain);
        benchmark::DoNotOptimize(id);
        benchmark::DoNotOptimize(gain);
        benchmark::DoNotOptimize(r.ok());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(parse_and_read_track_gain);

// The whole packet callback as the receive loop calls it: from the loop's
// streambuf, through the parse, to a receiver that reads the arguments.
void packet_callback_track_gain(benchmark::State& state)
{
    const auto bytes = gain_message();
    boost::asio::streambuf datagram;
    for (auto _ : state) {
        datagram.commit(
            boost::asio::buffer_copy(datagram.prepare(bytes.size()), boost::asio::buffer(bytes)));
        osc::on_osc_packet(datagram, [](const osc::message& m) {
            osc::reader r(m);
            std::string_view id;
            float gain = 0;
            r.pop_string(id).pop_float(gain);
            benchmark::DoNotOptimize(gain);
            return r.ok();
        });
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(packet_callback_track_gain);

} // namespace
