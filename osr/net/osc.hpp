// The OSC 1.0 message codec of the remote control: one message per datagram,
// no bundles, eight argument types (i f h d s b T F), a type tag string
// required and zero padding enforced. Parsing never reads outside the
// message's own bytes and never throws; every failure is an error code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace osr::net::osc {

// The first failure of a parse or of an argument reader; once set it stays.
enum errc : int {
    no_error = 0,
    malformed_address = 1,    // no NUL, bad or missing padding, or no leading "/"
    malformed_type_tags = 2,  // missing, no NUL, bad padding, or no leading ","
    malformed_arguments = 3,  // cut short, bad padding, or bytes after the last one
    unsupported_tag = 4,      // a tag outside i f h d s b T F
    type_mismatch = 5,        // reader: the next tag is not the one asked for
    not_enough_arguments = 6, // reader: no argument left
};

// Where one argument's bytes lie in the message's storage; the size excludes
// the padding (a text counts its NUL, a blob its 4-byte count).
struct argument
{
    std::size_t offset = 0;
    std::size_t size = 0;
};

// A received message, parsed over a copy of its bytes. The address and the
// type tags are views into the storage; arguments are located, not decoded.
class message
{
public:
    // An empty datagram: error malformed_address.
    message();
    // Copies the bytes and parses them.
    explicit message(std::span<const char> bytes);
    // Parses the bytes in place.
    explicit message(std::vector<char>&& bytes);

    // Empty when the address could not be read.
    std::string_view address() const { return {storage_.data(), address_size_}; }
    // Without the leading "," and the NUL.
    std::string_view type_tags() const { return {storage_.data() + tags_offset_, tags_size_}; }
    // The arguments read, in tag order; fewer than the tags when parsing failed.
    std::span<const argument> arguments() const { return arguments_; }
    std::span<const char> storage() const { return storage_; }
    errc error() const { return error_; }

private:
    void parse();

    std::vector<char> storage_;
    std::size_t address_size_ = 0;
    std::size_t tags_offset_ = 0;
    std::size_t tags_size_ = 0;
    std::vector<argument> arguments_;
    errc error_ = no_error;
};

// Takes a message's arguments in order. Each pop does nothing once an error
// is set (the message's own error to begin with); otherwise it sets
// not_enough_arguments when none is left, type_mismatch when the next tag is
// another, and else decodes the argument and moves on.
class reader
{
public:
    explicit reader(const message& m) : message_(&m), error_(m.error()) {}

    reader& pop_int32(std::int32_t& out);
    reader& pop_int64(std::int64_t& out);
    reader& pop_float(float& out);
    reader& pop_double(double& out);
    // The text up to its NUL, a view into the message.
    reader& pop_string(std::string_view& out);
    // The blob's bytes without the count, a view into the message.
    reader& pop_blob(std::span<const char>& out);
    // Tag T or F.
    reader& pop_bool(bool& out);

    errc error() const { return error_; }
    bool ok() const { return error_ == no_error; }
    // Index of the next argument.
    std::size_t index() const { return index_; }
    // Arguments not taken yet.
    std::size_t remaining() const { return message_->arguments().size() - index_; }

private:
    const argument* next(char tag);

    const message* message_;
    errc error_;
    std::size_t index_ = 0;
};

// Builds one outbound message. An empty address or one without the leading
// "/" sets malformed_address, and then nothing is written.
class message_builder
{
public:
    explicit message_builder(std::string_view address);

    message_builder& push_int32(std::int32_t v);
    message_builder& push_int64(std::int64_t v);
    message_builder& push_float(float v);
    message_builder& push_double(double v);
    // A text with a NUL inside is cut there, so the packet stays well formed.
    message_builder& push_string(std::string_view v);
    message_builder& push_blob(std::span<const char> v);
    message_builder& push_bool(bool v);

    errc error() const { return error_; }
    std::string_view address() const { return address_; }
    // Without the leading ",".
    std::string_view type_tags() const { return std::string_view(tags_).substr(1); }
    // The argument bytes appended so far, padded.
    std::span<const char> storage() const { return storage_; }

    // Bytes of the packet; 0 when the error is set.
    std::size_t size() const;
    // Writes size() bytes to out.
    void write(char* out) const;
    std::vector<char> bytes() const;

private:
    void append_be(std::uint64_t v, int bytes);

    std::string address_;
    std::string tags_ = ",";
    std::vector<char> storage_;
    errc error_ = no_error;
};

} // namespace osr::net::osc
