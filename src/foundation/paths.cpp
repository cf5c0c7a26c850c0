/*
 * Works out the folders the program writes to and refuses unusable ones with a PathError.
 * resolve_paths builds the whole set of runtime folders and user_local a single path; both start
 * from the same environment value, resolve it through physical_base and keep the answer in a
 * mutex-guarded memo. A base may lie behind links, which are resolved, while a link in a path
 * passed to checked_absolute, or in a part user_local appends, is refused. Neither function
 * creates anything: ensure_directory does that and tests that the folder can be written.
 */
#include "foundation/paths.h"

#include <map>
#include <mutex>
#include <system_error>
#include <tuple>

#include "foundation/build_info.h"
#include "foundation/constants.h"
#include "platform/path_form.h"
#include "platform/process_info.h"

namespace tarnwick::foundation {
namespace {

using std::filesystem::path;
// An answer is reused only while it is younger than this, so a link or folder changed on disk can
// go unnoticed for up to 30 seconds.
constexpr auto kMemoAge = std::chrono::seconds(30);
constexpr std::size_t kResolveMemoMax = 16;
constexpr std::size_t kUserLocalMemoMax = 64;

bool is_link(platform::FileSystem& fs, const path& p) {
    try {
        auto st = fs.lstat(p);
        return st && st->type == platform::FileStatus::Type::link;
    } catch (const std::system_error&) {
        return false;  // unreadable is not a link; creating or using it fails later on its own
    }
}

// The value LOCALAPPDATA stands for: the variable when present (even empty, which is refused),
// else the XDG data folder.
std::optional<std::string> localappdata_value(const platform::Env& env) {
    if (auto v = env.get(LOCALAPPDATA)) return v;
    return user_local_base(env);
}

// The one comparison form of an absolute path (lexical normal form, no trailing "/").
path normal_form(const path& p) { return platform::canonical_path(p.string()).value_or(p.string()); }

void require_absolute(std::string_view value) {
    if (value.empty() || value.front() != '/' || value.find('\0') != std::string_view::npos)
        throw PathError(path_code::USER_LOCAL_ABSOLUTE_PATH_REQUIRED);
}

// Holds every input the result depends on, so a changed variable misses the memo at once. The file
// system counts by address, which keeps the answers of two file systems apart.
struct ResolveKey {
    std::optional<std::string> localappdata, log_dir, install;
    const void* fs;
    auto operator<=>(const ResolveKey&) const = default;
};
struct UserLocalKey {
    std::optional<std::string> localappdata;
    std::vector<std::string> parts;
    const void* fs;
    auto operator<=>(const UserLocalKey&) const = default;
};
// V is a pair used only to carry the key and value types; each entry stores the time it was made
// beside the value.
template <typename V>
struct Memo {
    std::mutex mutex;
    std::map<typename V::first_type, std::pair<platform::MonoTime, typename V::second_type>> entries;
};
using ResolveMemo = Memo<std::pair<ResolveKey, RuntimePaths>>;
using UserLocalMemo = Memo<std::pair<UserLocalKey, path>>;

// Allocated once and never destroyed, so a call made while static objects are being torn down
// still finds it.
ResolveMemo& resolve_memo() {
    static auto* memo = new ResolveMemo();
    return *memo;
}
UserLocalMemo& user_local_memo() {
    static auto* memo = new UserLocalMemo();
    return *memo;
}

// Returns a copy made under the lock, because memo_put or clear_path_memos may empty the map right
// afterwards.
template <typename M, typename K>
std::optional<typename decltype(M::entries)::mapped_type::second_type> memo_get(M& memo, const K& key,
                                                                               platform::MonoTime now) {
    std::lock_guard lock(memo.mutex);
    auto it = memo.entries.find(key);
    if (it == memo.entries.end() || now - it->second.first >= kMemoAge) return std::nullopt;
    return it->second.second;
}

template <typename M, typename K, typename V>
void memo_put(M& memo, const K& key, const V& value, platform::MonoTime now, std::size_t max) {
    std::lock_guard lock(memo.mutex);
    // Stale entries are not removed one by one: once the map holds more than max, it is emptied
    // whole before the new entry goes in.
    if (memo.entries.size() > max) memo.entries.clear();
    memo.entries[key] = {now, value};
}

// A part must be exactly one component, so that it can neither climb out of the base nor add
// levels. The explicit length 4 makes the NUL one of the refused characters.
void check_part(const std::string& part) {
    if (part.empty() || part == "." || part == ".." ||
        part.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos)
        throw PathError(path_code::USER_LOCAL_PART_INVALID);
}

}  // namespace

// A relative or empty XDG_DATA_HOME is passed over for HOME: "/home/u" gives
// "/home/u/.local/share". With neither usable, the callers turn the missing value into "", which
// require_absolute refuses.
std::optional<std::string> user_local_base(const platform::Env& env) {
    if (auto xdg = env.get("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') return xdg;
    if (auto home = env.get("HOME"); home && !home->empty() && (*home)[0] == '/')
        return (path(*home) / ".local" / "share").string();
    return std::nullopt;
}

// Compares whole components, so "/a/bc" is not under "/a/b", while a path is under itself. Purely
// lexical: links must be resolved or refused beforehand.
bool is_at_or_under(const path& p, const path& base) {
    auto a = normal_form(p);
    auto b = normal_form(base);
    auto ai = a.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
        if (ai == a.end() || *ai != *bi) return false;
    }
    return true;
}

std::optional<path> first_link(const path& p, platform::FileSystem& fs) {
    // The path as written, component by component, so that a link before a ".." is seen too.
    path so_far;
    for (const auto& part : p) {
        so_far /= part;
        if (part == "/" || part.empty()) continue;
        if (is_link(fs, so_far)) return so_far;
    }
    return std::nullopt;
}

path checked_absolute(std::string_view value, platform::FileSystem& fs) {
    require_absolute(value);
    // Must run on the text as written: the normal form of "/a/link/../b" is "/a/b", in which the
    // link no longer shows.
    if (first_link(path(value), fs)) throw PathError(path_code::RUNTIME_REPARSE_PATH_REFUSED);
    return normal_form(path(value));
}

path physical_base(std::string_view value, platform::FileSystem& fs) {
    require_absolute(value);
    const path written(value);
    const std::vector<path> parts(written.begin(), written.end());
    // The longest beginning of the value that exists, resolved; the rest does not exist yet, so it
    // holds no link (whatever is made there later is link-tested where it is used).
    for (std::size_t k = parts.size(); k > 0; --k) {
        path prefix;
        for (std::size_t i = 0; i < k; ++i) prefix /= parts[i];
        std::optional<path> real;
        try {
            real = fs.real_path(prefix);
        } catch (const std::system_error&) {
            continue;  // not resolvable here (unreadable, or a file system that cannot tell)
        }
        if (!real) continue;
        for (std::size_t i = k; i < parts.size(); ++i) *real /= parts[i];
        return normal_form(*real);
    }
    return normal_form(written);
}

RuntimePaths resolve_paths(const platform::Env& env, const std::optional<path>& install_dir,
                           platform::FileSystem& fs, platform::Clock& clock) {
    auto local = localappdata_value(env);
    auto log_dir = env.get("QZ_LOG_DIR");
    ResolveKey key{local, log_dir, install_dir ? std::optional(install_dir->string()) : std::nullopt, &fs};
    auto now = clock.monotonic();
    if (auto hit = memo_get(resolve_memo(), key, now)) return *hit;

    RuntimePaths out;
    out.root = physical_base(local.value_or(""), fs) / std::string(PRODUCT_FOLDER);
    // An empty QZ_LOG_DIR counts as unset.
    out.logs = (log_dir && !log_dir->empty()) ? checked_absolute(*log_dir, fs) : out.root / "logs";
    out.state = out.root / "state";
    out.runtime = out.root / "runtime";
    out.webview = out.root / "webview";
    out.external_logs = !is_at_or_under(out.logs, out.root);
    if (install_dir) {
        auto install = checked_absolute(install_dir->string(), fs);
        // The logs are tested separately because QZ_LOG_DIR can place them outside the root.
        if (is_at_or_under(out.root, install) || is_at_or_under(out.logs, install))
            throw PathError(path_code::INSTALL_DIRECTORY_WRITE_REFUSED);
    }
    // Reached only on success, so a refusal is worked out afresh on each call.
    memo_put(resolve_memo(), key, out, now, kResolveMemoMax);
    return out;
}

path user_local(const std::vector<std::string>& parts, const platform::Env& env, platform::FileSystem& fs,
                platform::Clock& clock) {
    if (parts.empty()) throw PathError(path_code::USER_LOCAL_PART_INVALID);
    for (const auto& part : parts) check_part(part);
    UserLocalKey key{localappdata_value(env), parts, &fs};
    auto now = clock.monotonic();
    if (auto hit = memo_get(user_local_memo(), key, now)) return *hit;

    path out = physical_base(key.localappdata.value_or(""), fs);
    for (const auto& part : parts) {
        out /= part;
        // Tested after each append, so a link is refused before anything below it is looked at. A
        // part that does not exist yet passes.
        if (is_link(fs, out)) throw PathError(path_code::RUNTIME_REPARSE_PATH_REFUSED);
    }
    memo_put(user_local_memo(), key, out, now, kUserLocalMemoMax);
    return out;
}

path ensure_directory(const path& p, platform::FileSystem& fs) {
    path dir = checked_absolute(p.string(), fs);
    try {
        fs.create_directories(dir, 0700);
        // Creating the folder does not show that files can be written in it, so that is tried
        // separately.
        fs.probe_writable(dir);
    } catch (const std::system_error&) {
        throw PathError(path_code::USER_LOCAL_DIRECTORY_UNWRITABLE);
    }
    return dir;
}

std::optional<path> developer_test_log_dir(const platform::Env& env, const path& executable) {
    if (is_packaged()) return std::nullopt;
    if (auto log_dir = env.get("QZ_LOG_DIR"); log_dir && !log_dir->empty()) return std::nullopt;
    path exe = executable.empty() ? platform::executable_path() : executable;
    // Matches a whole component after "." and ".." are folded: "/src/tests/run" counts,
    // "/src/mytests/run" and "/src/tests/../run" do not.
    for (const auto& part : exe.lexically_normal())
        if (part == "tests")
            return physical_base(platform::temp_directory().string(), platform::real_fs()) / "TARNWICK-test-logs";
    return std::nullopt;
}

void clear_path_memos() {
    {
        // The inner block releases this lock before the other memo's is taken, so the two are
        // never held together.
        std::lock_guard lock(resolve_memo().mutex);
        resolve_memo().entries.clear();
    }
    std::lock_guard lock(user_local_memo().mutex);
    user_local_memo().entries.clear();
}

}  // namespace tarnwick::foundation
