/*
 * Checks the text form, random generation, ordering and hashing of identifiers made of two 64-bit
 * words, w0 and w1. The tests tie these together: a generated identifier is rebuilt from the raw
 * engine outputs, printed, and parsed back to the same value. Two hashes are covered, std::hash,
 * which uses the first word alone, and uuid_hash, which mixes both words with a key.
 */
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include <gtest/gtest.h>

#include "osr/util/uuid.hpp"

namespace {

using osr::util::parse_uuid;
using osr::util::random_engine;
using osr::util::uuid_for;
using osr::util::uuid_to_string;

// An empty type that only serves to give the identifiers below a type of their own.
struct thing
{
};
using id = uuid_for<thing>;

TEST(uuid, text_form_is_least_significant_nibble_first)
{
    // w0 fills the first 16 digits and w1 the last 16, each from its lowest nibble up. The lowest
    // nibble of 0x0123456789abcdef is f, so the text starts with "f".
    EXPECT_EQ(uuid_to_string(id{0x0123456789abcdefull, 0}), "fedcba98-7654-3210-0000-000000000000");
    EXPECT_EQ(uuid_to_string(id{0, 0x0123456789abcdefull}), "00000000-0000-0000-fedc-ba9876543210");
    EXPECT_EQ(uuid_to_string(id{}), "00000000-0000-0000-0000-000000000000");
}

TEST(uuid, parse_accepts_either_case_with_or_without_dashes)
{
    const id expected{0x0123456789abcdefull, 0};
    // Dashes are optional, and a doubled one after the eighth digit is accepted too.
    for (const char* text :
         {"FEDCBA98-7654-3210-0000-000000000000", "fedcba98-7654-3210-0000-000000000000",
          "fedcba98765432100000000000000000", "fedcba98--7654-3210-0000-000000000000"}) {
        EXPECT_EQ(parse_uuid<thing>(text), expected) << text;
    }
    // Uses digits in every group, so a swap of words or nibbles would show, which the zero half
    // above could hide.
    const std::string lower = "3f2a9c01-77de-4b10-8e55-0a1b2c3d4e5f";
    EXPECT_EQ(uuid_to_string(parse_uuid<thing>(lower)), lower);
}

TEST(uuid, parse_rejects_malformed_text)
{
    const std::string good = "fedcba98-7654-3210-0000-000000000000";
    // The text needs exactly 32 hex digits, with no blanks and no dash at either end. The entry
    // with "\0" passes its length explicitly, so the null character stays in the string as its
    // 36th character, in place of the last digit.
    const std::string cases[] = {
        "",
        "fedcba98-7654-3210-0000-00000000000",   // 31 digits
        "fedcba98-7654-3210-0000-0000000000000", // 33 digits
        "fedcb-a98-7654-3210-0000-000000000000", // dash after the 5th digit
        " fedcba98-7654-3210-0000-000000000000",
        "fedcba98-7654-3210-0000-000000000000 ",
        "fedcba98-7654 3210-0000-000000000000",
        "-fedcba98-7654-3210-0000-000000000000",
        "fedcba98-7654-3210-0000-000000000000-",
        "fedcba98-7654-3210-0000-00000000000g",
        std::string(32, 'f') + std::string(1000, 'f'), // far past the two words
        std::string("fedcba98-7654-3210-0000-00000000000\0", 36),
        "----",
    };
    for (const auto& text : cases) {
        try {
            (void)parse_uuid<thing>(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "invalid uuid") << text;
        }
    }
    // The well-formed text that most cases are variations of must parse, so those rejections come
    // from the variation.
    EXPECT_NO_THROW((void)parse_uuid<thing>(good));
}

TEST(uuid, random_uuid_is_version_4_and_replays_from_the_same_state)
{
    random_engine a(1234);
    random_engine b(1234);
    for (int i = 0; i < 200; ++i) {
        // Copied before the draw, so the same outputs can be taken again one by one below.
        const random_engine before = a;
        const id x = osr::util::random_uuid<thing>(a);
        EXPECT_EQ(x, osr::util::random_uuid<thing>(b));
        // Four outputs: two full-range 64-bit draws, high half first.
        random_engine r = before;
        // Separate declarators are evaluated in order, so o0 is the first output. Calls combined
        // in a single expression could run in another order.
        const std::uint64_t o0 = r(), o1 = r(), o2 = r(), o3 = r();
        // Equal engines show that the draw took exactly four outputs, which keeps later draws from
        // the same state reproducible.
        EXPECT_EQ(r, a);
        // Bits 48 to 51 of w0 are replaced by 4. That is nibble 12, printed as the 13th digit, at
        // text[14] after two dashes.
        EXPECT_EQ(x.w0, (((o0 << 32) | o1) & 0xfff0ffffffffffffull) | 0x0004000000000000ull);
        // The low nibble of w1 becomes 8. It is printed first in the second half, at text[19].
        EXPECT_EQ(x.w1, (((o2 << 32) | o3) & ~15ull) | 8ull);
        const std::uint32_t outputs[osr::util::uuid_outputs] = {
            static_cast<std::uint32_t>(o0), static_cast<std::uint32_t>(o1),
            static_cast<std::uint32_t>(o2), static_cast<std::uint32_t>(o3)};
        EXPECT_EQ(osr::util::uuid_of_outputs<thing>(outputs), x);
        const std::string text = uuid_to_string(x);
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_EQ(text[19], '8') << text;
        EXPECT_EQ(parse_uuid<thing>(text), x);
        // Holds for any outputs, because the fixed nibbles keep both words from being zero.
        EXPECT_FALSE(x.is_nil());
    }
}

TEST(uuid, order_and_hashes)
{
    EXPECT_TRUE(id::nil().is_nil());
    // w0 decides the order, and w1 counts only when the first words are equal.
    EXPECT_LT((id{1, 9}), (id{2, 0}));
    EXPECT_LT((id{1, 0}), (id{1, 1}));
    EXPECT_LT((id{0x7fffffffffffffffull, 0}), (id{0x8000000000000000ull, 0})); // unsigned
    EXPECT_NE((id{1, 0}), (id{1, 2}));
    // The second word, 77, has no effect on std::hash.
    EXPECT_EQ(std::hash<id>{}(id{0xdeadbeefull, 77}), 0xdeadbeefull);

    // The pair fold, worked by hand for (1, 2): k = v * m; k ^= k >> 47; k *= m;
    // h ^= k; h *= m; h += 0xe6546b64, twice from h = 0.
    constexpr std::uint64_t m = 0xc6a4a7935bd1e995ull;
    auto step = [&](std::uint64_t h, std::uint64_t v) {
        std::uint64_t k = v * m;
        k ^= k >> 47;
        k *= m;
        return ((h ^ k) * m) + 0xe6546b64ull;
    };
    const std::pair<id, id> p{id{1, 5}, id{2, 6}};
    using pair_hash = std::hash<std::pair<id, id>>;
    // Only the first words, 1 and 2, enter the fold; the 5 and 6 do not.
    EXPECT_EQ(pair_hash{}(p), step(step(0, 1), 2));
    EXPECT_NE(pair_hash{}(p), pair_hash{}({p.second, p.first}));

    std::unordered_set<id> set{id{1, 1}, id{1, 2}};
    EXPECT_EQ(set.size(), 2u); // same hash, still distinct
}

// The hash of both words, for the standard containers: identifiers that share
// their first word (or their second) spread over the hash values.
TEST(uuid, both_words_hash_apart_under_the_process_key)
{
    const osr::util::uuid_hash hash;
    EXPECT_EQ(hash(id{1, 2}), hash(id{1, 2}));
    std::unordered_set<std::size_t> values;
    std::unordered_set<std::size_t> low_bytes;
    for (std::uint64_t n = 0; n < 4'096; ++n) {
        // 4096 identifiers share their first word and another 4096 their second, so 8192 distinct
        // values means no collision within or between the groups.
        values.insert(hash(id{0x0123456789abcdefull, n}));
        values.insert(hash(id{n, 0x8000000000000008ull}));
        // The shift leaves the low byte of the second word zero, so the low byte of the hash can
        // vary only if higher bits are mixed down into it.
        low_bytes.insert(hash(id{7, n << 8}) & 0xff);
    }
    EXPECT_EQ(values.size(), 8'192u);
    EXPECT_EQ(low_bytes.size(), 256u);
    // The key must stay the same while the process runs, or a container could no longer find what
    // it stored.
    EXPECT_EQ(osr::util::detail::uuid_hash_key(), osr::util::detail::uuid_hash_key());

    std::unordered_set<id, osr::util::uuid_hash> set;
    for (std::uint64_t n = 0; n < 20'000; ++n)
        set.insert(id{5, n});
    EXPECT_EQ(set.size(), 20'000u);
    EXPECT_TRUE(set.count(id{5, 19'999}));
    EXPECT_FALSE(set.count(id{6, 0}));
}

} // namespace
