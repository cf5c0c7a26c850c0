#include "drive/page_copy_cache.h"

#include <fmt/format.h>

#include <chrono>
#include <climits>
#include <system_error>
#include <thread>

#include "drive/page_text.h"
#include "foundation/constants.h"
#include "foundation/digest.h"
#include "base/json.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "platform/process_info.h"

namespace tarnwick::drive {
namespace {

namespace fsys = std::filesystem;
using platform::FileStatus;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "<lower-case uuid>.tmp-<digits>-<digits>": a copy being written (or a writer's remnant).
bool is_temporary_name(std::string_view name) {
    const auto id = name.substr(0, std::min<std::size_t>(36, name.size()));
    if (name.size() < 36 + 5 || !is_uuid(id) || foundation::text::to_lower(id) != id) return false;
    auto rest = name.substr(36);
    if (!rest.starts_with(".tmp-")) return false;
    rest.remove_prefix(5);
    auto dash = rest.find('-');
    return dash != std::string_view::npos && all_digits(rest.substr(0, dash)) && all_digits(rest.substr(dash + 1));
}

std::string little_endian(const std::vector<std::uint64_t>& values) {
    std::string out(values.size() * 8, '\0');
    for (std::size_t i = 0; i < values.size(); ++i)
        for (int b = 0; b < 8; ++b) out[i * 8 + b] = static_cast<char>((values[i] >> (8 * b)) & 0xFF);
    return out;
}

void write_whole(platform::FileSystem& fs, const fsys::path& p, std::string_view bytes) {
    auto file = fs.create_exclusive(p, 0600);
    file->write(bytes);
    file->sync();
    file->close();
}

std::optional<platform::FileStatus> lstat_quiet(platform::FileSystem& fs, const fsys::path& p) {
    try {
        return fs.lstat(p);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// The meta.json checks of a complete copy (without the fingerprint comparison).
std::optional<CopyMeta> read_meta(platform::FileSystem& fs, const fsys::path& dir) {
    std::string bytes;
    try {
        bytes = fs.read_regular_file(dir / "meta.json", META_MAX_BYTES);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    for (char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    auto meta = base::json::parse(bytes);
    if (!meta || !meta->is_object()) return std::nullopt;
    const auto& m = *meta;
    auto integer = [&](const char* key) -> std::optional<std::int64_t> {
        auto it = m.find(key);
        if (it == m.end() || !it->is_number_integer()) return std::nullopt;
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return it->get<std::int64_t>();
    };
    if (integer("v") != COPY_VERSION || integer("sig_bits") != static_cast<std::int64_t>(SIG_BITS))
        return std::nullopt;
    auto pages = integer("page_count");
    if (!pages || *pages < 1 || *pages > INT_MAX) return std::nullopt;
    auto sha = m.find("text_sha256");
    if (sha == m.end() || !sha->is_string()) return std::nullopt;
    return CopyMeta{static_cast<int>(*pages), sha->get<std::string>()};
}

// A copy folder goes meta.json first: a removal cut short then leaves an orphan that the next
// prune sweeps, never a folder that still claims to be a copy.
// A folder level below the link-checked cache root: a link there (or anything but a folder) would
// take writes and removals outside the cache, so the path is refused like a link on the root.
void refuse_non_folder(platform::FileSystem& fs, const fsys::path& p) {
    std::optional<FileStatus> st;
    try {
        st = fs.lstat(p);
    } catch (const std::system_error&) {
        throw LocateError(locate_code::USER_LOCAL_PATH_REQUIRED);
    }
    if (st && st->type != FileStatus::Type::directory) throw LocateError(locate_code::USER_LOCAL_PATH_REQUIRED);
}

bool remove_copy_folder(platform::FileSystem& fs, const fsys::path& dir) {
    try {
        auto st = fs.lstat(dir);
        if (st && st->type == FileStatus::Type::directory) fs.remove_file(dir / "meta.json");
    } catch (const std::system_error&) {
    }
    return platform::remove_tree(fs, dir);
}

}  // namespace

bool is_uuid(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? id[i] != '-' : !is_hex(id[i])) return false;
    }
    return true;
}

PageCopyCache::PageCopyCache(const platform::Env& env, platform::FileSystem& fs, platform::Clock& clock,
                             platform::ProcessProbe& process)
    : env_(env), fs_(fs), clock_(clock), process_(process) {}

fsys::path PageCopyCache::cache_root() {
    try {
        return foundation::user_local({std::string(foundation::PRODUCT_FOLDER), std::string(CACHE_DIR)}, env_, fs_,
                                      clock_);
    } catch (const foundation::PathError&) {
        throw LocateError(locate_code::USER_LOCAL_PATH_REQUIRED);
    } catch (const std::system_error&) {
        throw LocateError(locate_code::USER_LOCAL_PATH_REQUIRED);
    }
}

fsys::path PageCopyCache::user_dir(std::string_view account_id) {
    if (!is_uuid(account_id)) throw LocateError(locate_code::ID_INVALID);
    fsys::path dir = cache_root() / foundation::text::to_lower(account_id);
    refuse_non_folder(fs_, dir);
    return dir;
}

fsys::path PageCopyCache::copy_dir(std::string_view account_id, std::string_view document_id) {
    if (!is_uuid(account_id) || !is_uuid(document_id)) throw LocateError(locate_code::ID_INVALID);
    fsys::path dir = user_dir(account_id) / foundation::text::to_lower(document_id);
    refuse_non_folder(fs_, dir);
    return dir;
}

fsys::path PageCopyCache::thumbs_dir(std::string_view account_id) {
    fsys::path dir = user_dir(account_id) / std::string(THUMBS_DIR);
    refuse_non_folder(fs_, dir);
    return dir;
}

std::string PageCopyCache::thumb_name(std::string_view document_id) {
    return foundation::sha256_hex(document_id).substr(0, 32) + ".png";
}

void PageCopyCache::forget(std::string_view document_id) {
    if (auto* memory = memory_.load()) memory->forget(document_id);
}

std::size_t PageCopyCache::write_copy(std::string_view account_id, std::string_view document_id,
                                      const std::vector<std::string>& pages, std::string_view fingerprint,
                                      bool background) {
    const fsys::path final_dir = copy_dir(account_id, document_id);
    if (pages.empty()) throw LocateError(locate_code::PAGES_EMPTY);
    const std::size_t n = pages.size();
    const std::size_t width = (n + 7) / 8;
    std::string sig(static_cast<std::size_t>(SIG_BITS) * width, '\0');
    std::vector<std::uint64_t> offsets{0};
    offsets.reserve(n + 1);

    const fsys::path temp = final_dir.parent_path() / fmt::format("{}.tmp-{}-{}", final_dir.filename().string(),
                                                                  process_.pid(), platform::current_thread_id());
    // Whatever stays under this writer's temporary name (a link is never removed through) is refused.
    if (!platform::remove_tree(fs_, temp)) throw LocateError(locate_code::USER_LOCAL_PATH_REQUIRED);
    fs_.create_directories(temp, 0700);
    try {
        auto out = fs_.create_exclusive(temp / "pages.bin", 0600);
        auto since_pause = clock_.monotonic();
        std::uint64_t end = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (background && platform::seconds_between(since_pause, clock_.monotonic()) >= YIELD_AFTER_S) {
                std::this_thread::sleep_for(std::chrono::duration<double>(YIELD_S));
                since_pause = clock_.monotonic();
            }
            std::string norm = normalize_text(pages[i]);
            out->write(norm);
            end += norm.size();
            offsets.push_back(end);
            const auto bit = static_cast<char>(1u << (i % 8));
            for (const auto& word : words(norm)) sig[signature_row(word) * width + i / 8] |= bit;
        }
        out->sync();
        out->close();
        write_whole(fs_, temp / "pages.idx", little_endian(offsets));
        write_whole(fs_, temp / "sig.bin", sig);
        base::json::Json sha = std::string(fingerprint);
        write_whole(fs_, temp / "meta.json",
                    fmt::format(R"({{"v": {}, "text_sha256": {}, "page_count": {}, "sig_bits": {}}})", COPY_VERSION,
                                sha.dump(-1, ' ', true), n, SIG_BITS));
        forget(document_id);
        remove_copy_folder(fs_, final_dir);
        try {
            fs_.replace_file(temp, final_dir);
        } catch (...) {
            // A rename that could not be forced to disk already shows the new copy (the temporary
            // name is gone): a failed write leaves nothing of it under the final name. A rename that
            // did not happen (another writer's complete copy took the name first) leaves the final
            // folder to that writer; only the temporary folder goes.
            if (!lstat_quiet(fs_, temp)) remove_copy_folder(fs_, final_dir);
            throw;
        }
    } catch (...) {
        platform::remove_tree(fs_, temp);
        throw;
    }
    return n;
}

std::optional<CopyMeta> PageCopyCache::complete_copy(std::string_view account_id, std::string_view document_id,
                                                     std::string_view fingerprint) {
    try {
        const fsys::path dir = copy_dir(account_id, document_id);
        auto meta = read_meta(fs_, dir);
        if (!meta || meta->text_sha256 != fingerprint) return std::nullopt;
        const auto width = static_cast<std::uint64_t>((meta->page_count + 7) / 8);
        auto sig = fs_.lstat(dir / "sig.bin");
        auto idx = fs_.lstat(dir / "pages.idx");
        auto bin = fs_.lstat(dir / "pages.bin");
        if (!sig || sig->type != FileStatus::Type::file || sig->size != SIG_BITS * width) return std::nullopt;
        if (!idx || idx->type != FileStatus::Type::file ||
            idx->size != 8 * (static_cast<std::uint64_t>(meta->page_count) + 1))
            return std::nullopt;
        if (!bin || bin->type != FileStatus::Type::file) return std::nullopt;
        return meta;
    } catch (...) {
        return std::nullopt;
    }
}

bool PageCopyCache::has_copy(std::string_view account_id, std::string_view document_id, std::string_view fingerprint) {
    return complete_copy(account_id, document_id, fingerprint).has_value();
}

bool PageCopyCache::delete_copy(std::string_view account_id, std::string_view document_id) {
    forget(document_id);
    fsys::path dir;
    try {
        dir = copy_dir(account_id, document_id);
    } catch (const LocateError&) {
        return false;
    }
    try {
        fs_.remove_file(thumbs_dir(account_id) / thumb_name(document_id));
    } catch (const std::system_error&) {
    } catch (const LocateError&) {
    }
    bool gone = remove_copy_folder(fs_, dir);
    for (int retry = 0; !gone && retry < DELETE_TRIES; ++retry) {
        std::this_thread::sleep_for(std::chrono::duration<double>(DELETE_RETRY_S));
        gone = remove_copy_folder(fs_, dir);
    }
    return gone;
}

bool PageCopyCache::clear_cache() {
    if (auto* memory = memory_.load()) memory->clear_memory();
    fsys::path root;
    try {
        root = cache_root();
    } catch (const LocateError&) {
        return false;
    }
    return platform::remove_tree(fs_, root);
}

std::size_t PageCopyCache::prune_other_users(const std::vector<std::string>& keep,
                                             const std::function<bool()>& proceed) {
    std::vector<std::string> kept;
    for (const auto& id : keep) {
        if (!is_uuid(id)) return 0;
        kept.push_back(foundation::text::to_lower(id));
    }
    if (kept.empty()) return 0;
    fsys::path root;
    std::vector<std::string> names;
    try {
        root = cache_root();
        auto st = fs_.lstat(root);
        if (!st) return 0;
        names = fs_.list_directory(root);
    } catch (...) {
        return 0;
    }
    std::size_t removed = 0;
    for (const auto& name : names) {
        auto st = lstat_quiet(fs_, root / name);
        if (!st || st->type != FileStatus::Type::directory) continue;
        if (proceed && !proceed()) break;
        if (std::find(kept.begin(), kept.end(), name) != kept.end()) {
            sweep(root / name);
        } else if (platform::remove_tree(fs_, root / name)) {
            ++removed;
        }
    }
    return removed;
}

void PageCopyCache::sweep(const fsys::path& account_dir) {
    try {
        const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                clock_.utc_now().time_since_epoch())
                                .count();
        const auto stale_ns = static_cast<std::int64_t>(STALE_TMP_S * 1e9);
        for (const auto& name : fs_.list_directory(account_dir)) {
            const fsys::path entry = account_dir / name;
            if (is_temporary_name(name)) {
                auto st = fs_.lstat(entry);
                if (st && st->mtime_ns < now_ns - stale_ns) platform::remove_tree(fs_, entry);
            } else if (is_uuid(name)) {
                auto st = fs_.lstat(entry);
                if (st && st->type == FileStatus::Type::directory && !read_meta(fs_, entry))
                    platform::remove_tree(fs_, entry);
            }
        }
    } catch (const std::system_error&) {
    }
}

PageCopyCache& page_copies() {
    static auto* cache = new PageCopyCache();
    return *cache;
}

}  // namespace tarnwick::drive
