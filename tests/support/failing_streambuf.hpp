#pragma once

#include <cstddef>
#include <stdexcept>
#include <streambuf>

namespace osr::test {

// Gives `good` bytes of 'x', one at a time, then throws std::runtime_error
// "entry broke off", as a ZIP entry stream does when its data break off.
class failing_streambuf : public std::streambuf
{
public:
    explicit failing_streambuf(std::size_t good) : left_{good} {}

protected:
    int_type underflow() override
    {
        if (left_ == 0)
            throw std::runtime_error("entry broke off");
        --left_;
        ch_ = 'x';
        setg(&ch_, &ch_, &ch_ + 1);
        return traits_type::to_int_type(ch_);
    }

private:
    std::size_t left_;
    char ch_ = 0;
};

} // namespace osr::test
