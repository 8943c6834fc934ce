#pragma once

// What the upload benchmarks share: a temporary folder with the loopback
// server's certificates and a 1 GiB file of pseudo-random bytes, removed at
// exit, and the server that receives the file.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/tls/test_certificates.hpp"
#include "tests/support/tls/tls_test_server.hpp"

namespace osr::bench {

inline constexpr std::uint64_t upload_file_size = std::uint64_t{1} << 30;

struct upload_fixture
{
    upload_fixture(const std::string& file_name, osr::test::server_script script)
    {
        auto tmpl = (std::filesystem::temp_directory_path() / "osr-upload-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        certs = std::make_unique<osr::test::test_certificates>(dir);
        // Bodies of a gigabyte are counted, not kept or hashed.
        script.hash_bodies = false;
        script.record_limit = 4096;
        server = std::make_unique<osr::test::tls_test_server>(certs->localhost, std::move(script));

        file = dir / file_name;
        std::vector<char> chunk(1 << 20);
        std::mt19937 gen{1};
        for (auto& c : chunk)
            c = static_cast<char>(gen());
        std::ofstream out{file, std::ios::binary};
        for (std::uint64_t n = 0; n < upload_file_size; n += chunk.size())
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    ~upload_fixture()
    {
        server.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    upload_fixture(const upload_fixture&) = delete;
    upload_fixture& operator=(const upload_fixture&) = delete;

    std::filesystem::path dir;
    std::unique_ptr<osr::test::test_certificates> certs;
    std::unique_ptr<osr::test::tls_test_server> server;
    std::filesystem::path file;
};

} // namespace osr::bench
