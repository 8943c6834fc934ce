#include "osr/util/json.hpp"

#include "osr/persist/cereal.hpp"

#include <cereal/types/string.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

namespace osr::persist {
namespace {

using u64 = std::uint64_t;

struct identity_hash
{
    std::size_t operator()(u64 k) const { return k; }
};

struct record
{
    u64 id = 0;
    std::string name;
    bool operator==(const record&) const = default;
    template <class Archive> void serialize(Archive& ar)
    {
        ar(cereal::make_nvp("id", id), cereal::make_nvp("name", name));
    }
};

template <class T> std::string to_json(const T& value)
{
    std::ostringstream out;
    {
        cereal::JSONOutputArchive ar(out, cereal::JSONOutputArchive::Options::NoIndent());
        ar(cereal::make_nvp("v", value));
    }
    // Without line breaks, for comparing with short literals.
    std::string text;
    for (char c : out.str()) {
        if (c != '\n' && !(c == ' ' && !text.empty() && text.back() == ':')) {
            text += c;
        }
    }
    return text;
}

template <class T> T from_json(const std::string& text)
{
    std::istringstream in(text);
    cereal::JSONInputArchive ar(in);
    T value;
    ar(cereal::make_nvp("v", value));
    return value;
}

template <class T> void expect_round_trip(const T& value)
{
    EXPECT_TRUE(from_json<T>(to_json(value)) == value) << to_json(value);
}

TEST(persist_cereal, sequences_are_json_arrays)
{
    EXPECT_EQ(to_json(flex_vector<int>{1, 2, 3}), R"({"v":[1,2,3]})");
    EXPECT_EQ(to_json(vector<std::string>{"a"}), R"({"v":["a"]})");
    EXPECT_EQ(to_json(array<int>{4, 5}), R"({"v":[4,5]})");
    EXPECT_EQ(to_json(flex_vector<int>{}), R"({"v":[]})");
    flex_vector<int> big;
    for (int i = 0; i < 3000; ++i) {
        big = big.push_back(i);
    }
    expect_round_trip(big);
    expect_round_trip(vector<std::string>{"x", "y"});
    expect_round_trip(array<double>{0.5, 1.5});
    EXPECT_TRUE(from_json<flex_vector<int>>(R"({"v":[]})").empty());
}

TEST(persist_cereal, maps_are_key_value_items_in_iteration_order)
{
    const map<u64, std::string, identity_hash> m =
        map<u64, std::string, identity_hash>{}.set(33, "b").set(1, "a").set(2, "c");
    EXPECT_EQ(to_json(m),
              R"({"v":[{"key":2,"value":"c"},{"key":1,"value":"a"},{"key":33,"value":"b"}]})");
    expect_round_trip(m);
    // A map read back iterates exactly as the one written.
    const auto back = from_json<map<u64, std::string, identity_hash>>(to_json(m));
    EXPECT_EQ(std::vector(back.begin(), back.end()), std::vector(m.begin(), m.end()));
}

TEST(persist_cereal, sets_and_tables_are_arrays)
{
    const set<u64, identity_hash> s{3, 35, 1};
    EXPECT_EQ(to_json(s), R"({"v":[1,3,35]})");
    expect_round_trip(s);
    const table<record, table_key_fn, identity_hash> t{{1, "one"}, {2, "two"}};
    EXPECT_EQ(to_json(t), R"({"v":[{"id":1,"name":"one"},{"id":2,"name":"two"}]})");
    expect_round_trip(t);
    EXPECT_EQ(to_json(box<std::string>("boxed")), R"({"v":"boxed"})");
    expect_round_trip(box<std::string>("boxed"));
    expect_round_trip(box<record>(record{7, "seven"}));
}

TEST(persist_cereal, a_key_read_twice_fails)
{
    const auto expect_duplicate = [](auto&& read) {
        try {
            read();
            ADD_FAILURE() << "no exception";
        } catch (const cereal::Exception& e) {
            EXPECT_STREQ(e.what(), "duplicate items?");
        }
    };
    expect_duplicate([] { (void)from_json<set<u64, identity_hash>>(R"({"v":[1,2,1]})"); });
    expect_duplicate([] {
        (void)from_json<table<record, table_key_fn, identity_hash>>(
            R"({"v":[{"id":1,"name":"a"},{"id":1,"name":"b"}]})");
    });
    expect_duplicate([] {
        (void)from_json<map<u64, int, identity_hash>>(
            R"({"v":[{"key":1,"value":2},{"key":1,"value":3}]})");
    });
}

TEST(persist_cereal, malformed_input_throws)
{
    EXPECT_THROW((void)from_json<flex_vector<int>>(R"({"v":[1,"x"]})"), cereal::Exception);
    using id_map = map<u64, int, identity_hash>;
    EXPECT_THROW((void)from_json<id_map>(R"({"v":[{"key":1}]})"), cereal::Exception);
}

} // namespace
} // namespace osr::persist
