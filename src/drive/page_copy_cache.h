#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process_probe.h"

namespace tarnwick::drive {

namespace locate_code {
inline constexpr std::string_view USER_LOCAL_PATH_REQUIRED = "user_local_path_required";
inline constexpr std::string_view ID_INVALID = "id_invalid";
inline constexpr std::string_view PAGES_EMPTY = "pages_empty";
inline constexpr std::string_view COPY_CORRUPT = "copy_corrupt";
}  // namespace locate_code

// A page-copy or locator failure: one fixed lower-case code.
class LocateError : public foundation::CodedError {
public:
    explicit LocateError(std::string_view code)
        : CodedError(code, "LocateError", foundation::ErrorFamily::runtime) {}
};

// Raised whenever the normalisation changes: copies of an older version are rebuilt.
inline constexpr int COPY_VERSION = 2;
inline constexpr std::string_view CACHE_DIR = "drive_cache";
inline constexpr std::string_view THUMBS_DIR = "thumbs";
inline constexpr double YIELD_AFTER_S = 0.004;  // background writers pause after this much work...
inline constexpr double YIELD_S = 0.002;        // ...for this long, so the popup threads get the CPU
inline constexpr int DELETE_TRIES = 8;
inline constexpr double DELETE_RETRY_S = 0.1;
inline constexpr double STALE_TMP_S = 3600;
// The largest meta.json read: 72 bytes with a 10-digit page count and an empty fingerprint, plus
// the fingerprint's text (64 digits); the rest leaves room for a longer or escaped one.
inline constexpr std::uint64_t META_MAX_BYTES = 1024;

// 8-4-4-4-12 hexadecimal digits, either case.
bool is_uuid(std::string_view id);

// The in-memory side that must hear of every replaced or removed copy (the locator).
class CopyMemory {
public:
    virtual ~CopyMemory() = default;
    virtual void forget(std::string_view document_id) = 0;
    virtual void clear_memory() = 0;
};

// What a complete copy's meta.json says.
struct CopyMeta {
    int page_count = 0;
    std::string text_sha256;
};

// Per-account page copies of drive documents under the user-local drive_cache folder: the
// normalised page texts (pages.bin + pages.idx), a word-signature index (sig.bin) and meta.json.
// A copy only ever appears under its final name complete (written beside it, then renamed).
class PageCopyCache {
public:
    explicit PageCopyCache(const platform::Env& env = platform::process_env(),
                           platform::FileSystem& fs = platform::real_fs(),
                           platform::Clock& clock = platform::system_clock(),
                           platform::ProcessProbe& process = platform::process_probe());

    // The memory told about replacements and removals; none until attached.
    void attach_memory(CopyMemory* memory) { memory_.store(memory); }

    // Throw LocateError user_local_path_required / id_invalid; create nothing. The root is
    // link-checked like every user-local folder; an account or copy folder that is a link (or not a
    // folder) is refused the same way, so nothing is ever written or removed through one.
    std::filesystem::path cache_root();
    std::filesystem::path user_dir(std::string_view account_id);
    std::filesystem::path copy_dir(std::string_view account_id, std::string_view document_id);
    // The account's cover folder (THUMBS_DIR in the account folder), refused the same way when it
    // is a link or not a folder; asked again at every use, so a link planted meanwhile is found.
    std::filesystem::path thumbs_dir(std::string_view account_id);

    // The cover thumbnail's file name: 32 hex digits of the SHA-256 of the id as passed, ".png".
    static std::string thumb_name(std::string_view document_id);

    // Replaces the document's copy; returns the page count. Throws LocateError or std::system_error;
    // on failure nothing new is left under the final name.
    std::size_t write_copy(std::string_view account_id, std::string_view document_id,
                           const std::vector<std::string>& pages, std::string_view fingerprint,
                           bool background = false);
    // Never throws.
    bool has_copy(std::string_view account_id, std::string_view document_id, std::string_view fingerprint);
    // The checked meta of a complete copy with that fingerprint (the checks of has_copy); never throws.
    std::optional<CopyMeta> complete_copy(std::string_view account_id, std::string_view document_id,
                                          std::string_view fingerprint);
    // True when the copy folder is gone afterwards; also deletes the thumbnail. Never throws.
    bool delete_copy(std::string_view account_id, std::string_view document_id);
    // True when the cache root is gone afterwards (or never existed); false when unresolvable.
    bool clear_cache();
    // Removes every account folder not in `keep` (sweeping the kept ones); the number removed.
    // `proceed`, when given, is asked before each folder and stops the walk by answering false.
    std::size_t prune_other_users(const std::vector<std::string>& keep,
                                  const std::function<bool()>& proceed = {});

    platform::FileSystem& fs() { return fs_; }

private:
    void forget(std::string_view document_id);
    void sweep(const std::filesystem::path& account_dir);

    const platform::Env& env_;
    platform::FileSystem& fs_;
    platform::Clock& clock_;
    platform::ProcessProbe& process_;
    std::atomic<CopyMemory*> memory_{nullptr};
};

// The process's cache (the locator attaches itself). Created on first use, never destroyed.
PageCopyCache& page_copies();

}  // namespace tarnwick::drive
