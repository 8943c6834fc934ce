/*
 * Creates a randomly named directory and removes it again on destruction. create_directory tests
 * and claims a name in one step, so two test processes cannot end up with the same one.
 */
#include "tests/support/temp_dir.hpp"

#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace osr::test {

temp_dir::temp_dir()
{
    auto base = std::filesystem::temp_directory_path();
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("osr-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::error_code ec;
        // False when the name is taken and also on an error; either way the next attempt draws new
        // random numbers.
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("could not create a temporary directory");
}

temp_dir::~temp_dir()
{
    // With an error code the removal reports failure without throwing a filesystem error out of
    // the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

} // namespace osr::test
