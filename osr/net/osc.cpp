/*
 * Encodes and decodes OSC messages whose numbers are big-endian and whose parts are zero-padded to
 * multiples of four bytes. Parsing walks the address, the tags and the arguments once and records
 * only offsets and sizes, which the reader's pops later decode without checking bounds again. The
 * builder keeps tags and argument bytes apart, because the tag string comes first in the packet
 * but grows with each push; size() and write() join them at the end.
 */
#include "osr/net/osc.hpp"

#include <bit>
#include <cstring>
#include <utility>

namespace osr::net::osc {

namespace {

// Callers pass at most a buffer's size plus 4, far from overflowing.
constexpr std::size_t pad4(std::size_t n)
{
    // Rounds up to a multiple of four: 5 gives 8, and 8 stays 8.
    return (n + 3) & ~std::size_t{3};
}

// True for n = 0, so an atom that needs no padding passes.
bool all_zero(const char* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

std::uint64_t load_be(const char* p, int bytes)
{
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        // The cast keeps a byte of 0x80 or more from being sign-extended over the bytes already
        // gathered.
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    return v;
}

// The first NUL in [p, p + n), or nullptr.
const char* find_nul(const char* p, std::size_t n)
{
    // An empty vector may have a null data pointer, which memchr must not be given even for a
    // length of zero.
    return n == 0 ? nullptr : static_cast<const char*>(std::memchr(p, 0, n));
}

} // namespace

message::message() : error_(malformed_address)
{
}

message::message(std::span<const char> bytes) : storage_(bytes.begin(), bytes.end())
{
    parse();
}

message::message(std::vector<char>&& bytes) : storage_(std::move(bytes))
{
    parse();
}

void message::parse()
{
    const char* data = storage_.data();
    const std::size_t n = storage_.size();

    // Address: a text atom starting with "/".
    const char* nul = find_nul(data, n);
    if (nul == nullptr) {
        error_ = malformed_address;
        return;
    }
    std::size_t zero = static_cast<std::size_t>(nul - data);
    // The NUL counts as text, so "/ab" ends at 4, while "/abc" has its NUL at 4 and ends at 8.
    std::size_t end = pad4(zero + 1);
    // The bounds test comes first, as it keeps all_zero within the storage.
    if (end > n || !all_zero(data + zero + 1, end - zero - 1) || data[0] != '/') {
        error_ = malformed_address;
        return;
    }
    address_size_ = zero;

    // Type tags: a text atom starting with ",".
    std::size_t pos = end;
    // When the message ends after the address, the length is 0 and the missing tag string is
    // reported.
    nul = find_nul(data + pos, n - pos);
    if (nul == nullptr) {
        error_ = malformed_type_tags;
        return;
    }
    // This offset counts from the start of the message, not from pos; the padding still comes out
    // right because pos is a multiple of four.
    zero = static_cast<std::size_t>(nul - data);
    end = pad4(zero + 1);
    if (end > n || !all_zero(data + zero + 1, end - zero - 1) || data[pos] != ',') {
        error_ = malformed_type_tags;
        return;
    }
    // For "/ab" followed by ",if", pos is 4 and zero is 7, giving offset 5 and size 2.
    tags_offset_ = pos + 1;
    tags_size_ = zero - pos - 1;

    // Arguments, one atom per tag, ending exactly at the end.
    arguments_.reserve(tags_size_);
    pos = end;
    for (const char tag : type_tags()) {
        // Cannot wrap, since pos moves on only after the padded size was found to fit.
        const std::size_t left = n - pos;
        std::size_t size = 0;
        switch (tag) {
        case 'i':
        case 'f':
            size = 4;
            break;
        case 'h':
        case 'd':
            size = 8;
            break;
        case 'T':
        case 'F':
            // The tag itself is the value; the empty entry still pushed below keeps argument and
            // tag indexes equal.
            size = 0;
            break;
        case 's': {
            const char* text_nul = find_nul(data + pos, left);
            if (text_nul == nullptr) {
                error_ = malformed_arguments;
                return;
            }
            size = static_cast<std::size_t>(text_nul - (data + pos)) + 1;
            break;
        }
        case 'b': {
            if (left < 4) {
                error_ = malformed_arguments;
                return;
            }
            const std::uint64_t count = load_be(data + pos, 4);
            // Subtracting from left, known to be at least 4 here, avoids adding to a count chosen
            // by the sender.
            if (count > left - 4) {
                error_ = malformed_arguments;
                return;
            }
            size = 4 + static_cast<std::size_t>(count);
            break;
        }
        default:
            error_ = unsupported_tag;
            return;
        }
        // Both bounds are tested before the padding is read: a blob of 5 bytes has size 9 and
        // takes up 12.
        if (size > left || pad4(size) > left || !all_zero(data + pos + size, pad4(size) - size)) {
            error_ = malformed_arguments;
            return;
        }
        arguments_.push_back({pos, size});
        pos += pad4(size);
    }
    // With no tags, pos is still the end of the tag string, so the message must stop there.
    if (arguments_.size() < tags_size_ || pos != n) {
        error_ = malformed_arguments;
    }
}

// The index advances only on a match, so after a failure it still points at the argument that was
// refused. The pointer returned leads into the message, which must outlive the reader.
const argument* reader::next(char tag)
{
    if (error_ != no_error) {
        return nullptr;
    }
    const auto args = message_->arguments();
    const auto tags = message_->type_tags();
    if (index_ >= args.size() || index_ >= tags.size()) {
        error_ = not_enough_arguments;
        return nullptr;
    }
    if (tags[index_] != tag) {
        error_ = type_mismatch;
        return nullptr;
    }
    return &args[index_++];
}

reader& reader::pop_int32(std::int32_t& out)
{
    if (const auto* a = next('i')) {
        // The parse has already made sure that an "i" argument has four bytes here.
        out = static_cast<std::int32_t>(load_be(message_->storage().data() + a->offset, 4));
    }
    return *this;
}

reader& reader::pop_int64(std::int64_t& out)
{
    if (const auto* a = next('h')) {
        out = static_cast<std::int64_t>(load_be(message_->storage().data() + a->offset, 8));
    }
    return *this;
}

reader& reader::pop_float(float& out)
{
    if (const auto* a = next('f')) {
        out = std::bit_cast<float>(
            static_cast<std::uint32_t>(load_be(message_->storage().data() + a->offset, 4)));
    }
    return *this;
}

reader& reader::pop_double(double& out)
{
    if (const auto* a = next('d')) {
        out = std::bit_cast<double>(load_be(message_->storage().data() + a->offset, 8));
    }
    return *this;
}

reader& reader::pop_string(std::string_view& out)
{
    if (const auto* a = next('s')) {
        // The parse found the text's first NUL at its last byte.
        out = std::string_view(message_->storage().data() + a->offset, a->size - 1);
    }
    return *this;
}

reader& reader::pop_blob(std::span<const char>& out)
{
    if (const auto* a = next('b')) {
        out = message_->storage().subspan(a->offset + 4, a->size - 4);
    }
    return *this;
}

reader& reader::pop_bool(bool& out)
{
    if (error_ != no_error) {
        return *this;
    }
    const auto tags = message_->type_tags();
    // With no tag left, "T" is only a filler that lets next() report not_enough_arguments; a tag
    // other than T or F makes it report type_mismatch.
    const char tag = index_ < tags.size() ? tags[index_] : 'T';
    if (next(tag == 'F' ? 'F' : 'T') != nullptr) {
        out = tag == 'T';
    }
    return *this;
}

message_builder::message_builder(std::string_view address) : address_(address)
{
    // A NUL inside would end the address early in the packet, and the rest would be read as
    // padding or tags.
    if (address.empty() || address.front() != '/' || address.find('\0') != std::string_view::npos) {
        error_ = malformed_address;
    }
}

void message_builder::append_be(std::uint64_t v, int bytes)
{
    // Highest byte first: 258 in four bytes becomes 0, 0, 1, 2.
    for (int i = bytes - 1; i >= 0; --i) {
        storage_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
}

message_builder& message_builder::push_int32(std::int32_t v)
{
    tags_ += 'i';
    append_be(static_cast<std::uint32_t>(v), 4);
    return *this;
}

message_builder& message_builder::push_int64(std::int64_t v)
{
    tags_ += 'h';
    append_be(static_cast<std::uint64_t>(v), 8);
    return *this;
}

message_builder& message_builder::push_float(float v)
{
    tags_ += 'f';
    append_be(std::bit_cast<std::uint32_t>(v), 4);
    return *this;
}

message_builder& message_builder::push_double(double v)
{
    tags_ += 'd';
    append_be(std::bit_cast<std::uint64_t>(v), 8);
    return *this;
}

message_builder& message_builder::push_string(std::string_view v)
{
    // Without a NUL, find gives npos and substr keeps the whole text.
    v = v.substr(0, v.find('\0'));
    tags_ += 's';
    storage_.insert(storage_.end(), v.begin(), v.end());
    // Adds one to four zeros, so there is always a terminator: one after "abc", four after "abcd".
    storage_.resize(storage_.size() + pad4(v.size() + 1) - v.size(), 0);
    return *this;
}

message_builder& message_builder::push_blob(std::span<const char> v)
{
    tags_ += 'b';
    append_be(static_cast<std::uint32_t>(v.size()), 4);
    storage_.insert(storage_.end(), v.begin(), v.end());
    // A blob has no terminator: 4 bytes get no padding, 5 bytes get three zeros.
    storage_.resize(storage_.size() + pad4(v.size()) - v.size(), 0);
    return *this;
}

message_builder& message_builder::push_bool(bool v)
{
    tags_ += v ? 'T' : 'F';
    return *this;
}

// A valid packet has at least 8 bytes, four each for address and tags, so 0 can only mean an
// error. "/ab" with one int32 takes 4 + 4 + 4 = 12.
std::size_t message_builder::size() const
{
    if (error_ != no_error) {
        return 0;
    }
    return pad4(address_.size() + 1) + pad4(tags_.size() + 1) + storage_.size();
}

void message_builder::write(char* out) const
{
    if (error_ != no_error) {
        return;
    }
    // Captures out by reference, so each call leaves it just past the padded text, where the next
    // part goes.
    const auto put_text = [&out](std::string_view text) {
        std::memcpy(out, text.data(), text.size());
        const std::size_t padded = pad4(text.size() + 1);
        std::memset(out + text.size(), 0, padded - text.size());
        out += padded;
    };
    put_text(address_);
    put_text(tags_);
    // Arguments were padded as they were pushed, so they are copied as they are; with none, the
    // data pointer may be null and memcpy is skipped.
    if (!storage_.empty()) {
        std::memcpy(out, storage_.data(), storage_.size());
    }
}

std::vector<char> message_builder::bytes() const
{
    std::vector<char> out(size());
    write(out.data());
    return out;
}

} // namespace osr::net::osc
