#pragma once

#include "osr/persist/box.hpp"
#include "osr/util/random.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace osr::model {

// The arrangement's generator. Its state is large and most edits draw
// nothing, so versions share one state until a draw changes it: a version
// that draws takes a copy of its own first. Compares by value.
class shared_generator
{
public:
    using engine = util::random_engine;
    using result_type = engine::result_type;

    shared_generator() = default;
    shared_generator(engine e) : box_(std::move(e)) {}
    shared_generator& operator=(engine e)
    {
        box_ = persist::box<engine>(std::move(e));
        return *this;
    }

    const engine& get() const { return box_.get(); }
    operator const engine&() const { return box_.get(); }

    // For drawing: the state becomes this version's own first.
    engine& get_mutable()
    {
        if (engine* own = box_.exclusive()) {
            return *own;
        }
        box_ = persist::box<engine>(engine(box_.get()));
        return *box_.exclusive();
    }
    operator engine&() { return get_mutable(); }

    static constexpr result_type min() { return engine::min(); }
    static constexpr result_type max() { return engine::max(); }
    result_type operator()() { return get_mutable()(); }
    void discard(unsigned long long n) { get_mutable().discard(n); }
    void seed(std::uint32_t value) { *this = engine(value); }
    const auto& words() const { return get().words(); }
    std::size_t index() const { return get().index(); }
    explicit operator std::string() const { return static_cast<std::string>(get()); }

    // Both share one state (so are equal without comparing it).
    bool shares_state_with(const shared_generator& o) const { return box_.identical(o.box_); }

    friend bool operator==(const shared_generator& a, const shared_generator& b)
    {
        return a.box_ == b.box_;
    }
    friend bool operator==(const shared_generator& a, const engine& b) { return a.get() == b; }

private:
    persist::box<engine> box_;
};

} // namespace osr::model
