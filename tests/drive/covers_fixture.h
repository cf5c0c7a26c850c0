#pragma once
// What the cover tests share: a signed-in drive whose document remembers a PDF, and a PNG read
// back chunk by chunk.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "drive/drive_thumbs.h"
#include "platform/env.h"
#include "support/pdf_maker.h"
#include "support/signed_in.h"
#include "support/temp_dir.h"

namespace tarnwick::drive {

namespace fsys = std::filesystem;

inline std::uint32_t be32(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
           static_cast<unsigned char>(s[at + 3]);
}

struct Chunk {
    std::string type, data;
    bool crc_ok = false;
};
inline std::vector<Chunk> chunks(const std::string& png) {
    std::vector<Chunk> out;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        std::uint32_t n = be32(png, at);
        Chunk c{png.substr(at + 4, 4), png.substr(at + 8, n)};
        std::string body = png.substr(at + 4, 4 + n);
        c.crc_ok = be32(png, at + 8 + n) == crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
        out.push_back(c);
        at += 12 + n;
    }
    return out;
}

class Covers : public ::testing::Test {
protected:
    testing::TempDir dir;
    platform::FakeEnv env{{"LOCALAPPDATA", (dir / "local").string()}};
    const std::string account = "7b7b7b7b-2c2c-4d4d-8e8e-9f9f9f9f9f9f";
    backend::ContextPtr ctx = testing::signed_in_context("https://client-test.invalid", account);
    DriveLocal local{env, platform::real_fs(), platform::system_clock(),
                     [this]() -> std::optional<std::string> { return account; }};
    PageCopyCache copies{env, platform::real_fs(), platform::system_clock()};
    DriveServer drive{DriveServer::Deps{local, copies, platform::pdf_reader(), platform::real_fs(),
                                        platform::system_clock(), {}, {}}};
    const std::string doc = "11111111-2222-4333-8444-555555555555";

    fsys::path keep(const fsys::path& pdf) {
        local.update([&](Json& s) { s["source_paths"][doc] = pdf.string(); });
        return pdf;
    }
};


}  // namespace tarnwick::drive
