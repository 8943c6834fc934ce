#pragma once

#include <filesystem>

#include <gtest/gtest.h>

namespace osr::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class temp_dir
{
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

private:
    std::filesystem::path path_;
};

// Fixture giving each test its own temporary directory.
class temp_dir_test : public ::testing::Test
{
protected:
    temp_dir tmp;
};

} // namespace osr::test
