#pragma once

#include <istream>

namespace osr::format {

// Leaves a stream where and as it was found: position, state flags and
// exception mask come back at the end of the scope, also while an exception
// passes.
//
// The state goes back before the mask. Putting a mask back first tests the
// current state against it, and a stream whose buffer failed during the look
// (a directory opened as a file, a ZIP entry that broke off) would throw from
// the destructor. Nothing in the restore throws.
class istream_restore_guard
{
public:
    explicit istream_restore_guard(std::istream& stream) noexcept
        : stream_{stream}
        , state_{stream.rdstate()}
        , exceptions_{stream.exceptions()}
    {
        try {
            position_ = stream.tellg();
        } catch (...) {
            position_ = std::istream::pos_type(-1);
        }
    }

    // Keeps the stream as it is now: for a caller that goes on reading.
    void dismiss() noexcept { dismissed_ = true; }

    istream_restore_guard(const istream_restore_guard&) = delete;
    istream_restore_guard& operator=(const istream_restore_guard&) = delete;

    ~istream_restore_guard()
    {
        if (dismissed_)
            return;
        try {
            stream_.exceptions(std::ios::goodbit);
            stream_.clear(state_);
            if (position_ != std::istream::pos_type(-1))
                stream_.seekg(position_);
            // A failed seek must not leave the caller's state changed.
            stream_.clear(state_);
            stream_.exceptions(exceptions_);
        } catch (...) {
        }
    }

private:
    std::istream& stream_;
    std::istream::pos_type position_;
    std::ios::iostate state_;
    std::ios::iostate exceptions_;
    bool dismissed_ = false;
};

} // namespace osr::format
