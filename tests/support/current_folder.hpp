#pragma once

#include <filesystem>

namespace osr::test {

// Makes `folder` the process's current folder for the scope's life, so that
// relative paths resolve inside a test's own folder.
class current_folder
{
public:
    explicit current_folder(const std::filesystem::path& folder)
        : old_{std::filesystem::current_path()}
    {
        std::filesystem::current_path(folder);
    }
    ~current_folder() { std::filesystem::current_path(old_); }
    current_folder(const current_folder&) = delete;
    current_folder& operator=(const current_folder&) = delete;

private:
    std::filesystem::path old_;
};

} // namespace osr::test
