/*
 * Keeps one section per account in a JSON file that several processes share. A change takes the
 * byte lock, reads the file strictly, cleans and decodes the sections, alters them and lets put
 * swap in a complete new file. Plain reads skip the lock and may fall back on the last text that
 * parsed. In memory source paths are raw bytes; put encodes them again just before writing. After
 * a write the file's stamp is nudged forward if it would otherwise look unchanged.
 */
#include "drive/drive_local.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "drive/drive_backend.h"
#include "drive/drive_core.h"
#include "foundation/constants.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "platform/byte_lock.h"

namespace tarnwick::drive {
namespace fsys = std::filesystem;
namespace {

void pause_s(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// The suffix goes after the whole file name: ".lock" gives drive_local.json.lock in the same
// folder. The temporary file relies on this as well, since a rename is atomic only within one file
// system.
fsys::path sibling(const fsys::path& path, std::string_view suffix) {
    return path.parent_path() / (path.filename().string() + std::string(suffix));
}

// The length of the valid UTF-8 sequence at `at`, or 0 when the byte there starts none.
std::size_t utf8_run(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte announces the length: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3. Bytes 0x80 to
    // 0xBF only continue a sequence, so they give 0, as does a sequence cut off by the end of the
    // text.
    const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (len == 0 || at + len > text.size()) return 0;
    return foundation::text::valid_utf8(text.substr(at, len)) ? len : 0;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Every section's source paths passed through `convert` (entries it answers none for are dropped).
template <typename Convert>
Json paths_converted(Json section, Convert&& convert) {
    auto paths = section.find("source_paths");
    if (paths == section.end() || !paths->is_object()) return section;
    // Collected in a new object because entries may drop out, and removing keys from the map being
    // iterated would upset the loop.
    Json out = Json::object();
    for (auto& [id, value] : paths->items())
        if (value.is_string())
            if (std::optional<std::string> converted = convert(value.template get_ref<const std::string&>()))
                out[id] = std::move(*converted);
    *paths = std::move(out);
    return section;
}

// The result may hold strings that are not valid UTF-8, so a decoded section has to pass through
// put's encoding before it is dumped as JSON.
Json decoded(Json section) {
    return paths_converted(std::move(section), [](const std::string& v) { return path_from_stored(v); });
}

}  // namespace

std::string stored_path(std::string_view path) {
    if (foundation::text::valid_utf8(path)) return std::string(path);
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out(STORED_BYTES_PREFIX);
    for (std::size_t i = 0; i < path.size();) {
        // "%" is escaped although it is plain ASCII; otherwise a literal "%41" in the path would
        // come back as "A". The bytes 61 FF 25 become "bytes:a%FF%25".
        std::size_t run = path[i] == '%' ? 0 : utf8_run(path, i);
        if (run > 0) {
            out.append(path.substr(i, run));
            i += run;
            continue;
        }
        const auto byte = static_cast<unsigned char>(path[i++]);
        out += '%';
        out += HEX[byte >> 4];
        out += HEX[byte & 0xF];
    }
    return out;
}

std::optional<std::string> path_from_stored(std::string_view stored) {
    if (!stored.starts_with(STORED_BYTES_PREFIX)) return std::string(stored);
    stored.remove_prefix(STORED_BYTES_PREFIX.size());
    std::string out;
    out.reserve(stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (stored[i] != '%') {
            out += stored[i];
            continue;
        }
        // Two characters must follow the "%": a trailing "%4" makes the whole value undecodable
        // instead of yielding a shortened path.
        if (i + 2 >= stored.size()) return std::nullopt;
        const int hi = hex_digit(stored[i + 1]), lo = hex_digit(stored[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// Builds the result from known keys instead of deleting unknown ones, so whatever is not
// recognised disappears at the next write. `settings` and `source_paths` exist in the result even
// when the input is no object, and other methods index `settings` on the strength of that.
// Cleaning a cleaned section changes nothing.
Json local_clean(const Json& section) {
    Json settings = Json::object(), paths = Json::object();
    if (section.is_object()) {
        if (auto it = section.find("settings"); it != section.end() && it->is_object()) {
            for (std::string_view key : LOCAL_SETTING_KEYS) {
                auto value = it->find(std::string(key));
                if (value == it->end() || !value->is_string()) continue;
                if (key == "account_delete" && *value != "pending") continue;
                settings[std::string(key)] = *value;
            }
        }
        if (auto it = section.find("source_paths"); it != section.end() && it->is_object()) {
            for (const auto& [id, path] : it->items())
                if (path.is_string()) paths[id] = path;
        }
    }
    Json out{{"settings", std::move(settings)}, {"source_paths", std::move(paths)}};
    if (auto it = section.is_object() ? section.find(std::string(LOCAL_UPLOADING)) : section.end();
        it != section.end() && it->is_object()) {
        Json uploading = Json::object();
        for (const auto& [id, at] : it->items())
            if (at.is_string()) uploading[id] = at;
        if (!uploading.empty()) out[std::string(LOCAL_UPLOADING)] = std::move(uploading);
    }
    return out;
}

DriveLocal::DriveLocal(const platform::Env& env, platform::FileSystem& fs, platform::Clock& clock, AccountFn account)
    : env_(env), fs_(fs), clock_(clock), account_(std::move(account)) {}

fsys::path DriveLocal::local_path() {
    try {
        return foundation::user_local({std::string(foundation::PRODUCT_FOLDER), std::string(LOCAL_FILE)}, env_, fs_,
                                      clock_);
    } catch (const foundation::PathError&) {
        throw DriveError("user_local_path_required");
    } catch (const std::system_error&) {
        throw DriveError("user_local_path_required");
    }
}

// Tries up to three times, since a read can fail for a moment while the file is being replaced. A
// lenient read then falls back on the remembered text, or on an empty object. A strict read, which
// precedes a write, reports broken content as `unparsed` and throws when the file could not be
// read at all.
DriveLocal::Raw DriveLocal::raw(const fsys::path& path, bool strict) {
    std::optional<std::string> text;
    bool refused = false;  // not a regular file, or too large: as unreadable as a file that is no object
    for (int attempt = 0; attempt < 3 && !text && !refused; ++attempt) {
        try {
            text = fs_.read_regular_file(path, LOCAL_MAX_BYTES);
        } catch (const std::system_error& e) {
            if (platform::is_missing_file(e)) {
                std::lock_guard lock(memory_mutex_);
                // The remembered text goes with the file; kept, it would bring removed sections
                // back at the next failed read.
                last_.erase(path);
                Raw absent;
                absent.current = true;
                return absent;
            }
            // Waiting does not cure a refusal, so it ends the loop. Other errors wait 20 ms, and
            // not after the last try.
            if (platform::is_refused_file(e)) refused = true;
            else if (attempt < 2) pause_s(REPLACE_WAIT_S);
        }
    }
    auto as_raw = [](Json&& value) {
        Raw r;
        r.value = std::move(value);
        auto users = r.value.find("users");
        r.current_form = users != r.value.end() && users->is_object();
        return r;
    };
    if (text || refused) {
        if (auto parsed = text ? base::json::parse(*text) : std::nullopt; parsed && parsed->is_object()) {
            // Remembered only once it has parsed as an object, so a broken file never displaces
            // the last good text.
            std::lock_guard lock(memory_mutex_);
            last_[path] = std::move(*text);
            Raw r = as_raw(std::move(*parsed));
            r.current = true;
            return r;
        }
        // Read, but not an object: a writer sets it aside; a reader may still use the remembered text.
        if (strict) {
            Raw r;
            r.unparsed = true;
            return r;
        }
    } else if (strict) {
        // Never write on a remembered text: the file on disk may hold other accounts' newer sections.
        throw DriveError("local_busy");
    }
    // Lenient reads alone get this far. `current` stays false, which tells the caller that the
    // answer may be out of date.
    std::lock_guard lock(memory_mutex_);
    if (auto it = last_.find(path); it != last_.end())
        if (auto parsed = base::json::parse(it->second); parsed && parsed->is_object())
            return as_raw(std::move(*parsed));
    return {};
}

template <typename Fn>
auto DriveLocal::locked(const fsys::path& path, Fn&& fn) {
    fs_.create_directories(path.parent_path(), 0700);
    const auto deadline = clock_.monotonic() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                   std::chrono::duration<double>(LOCAL_LOCK_S));
    // The lock sits on a separate file because put replaces the data file, and a lock on the
    // replaced one would no longer guard the name. There is at least one try, then another about
    // every 10 ms until 1 s has passed. The monotonic clock keeps changes of the system time out
    // of that limit. `held` lives until `fn` has returned or thrown.
    std::unique_ptr<platform::HeldByteLock> held;
    while (!(held = platform::try_lock_first_byte(sibling(path, ".lock")))) {
        if (clock_.monotonic() >= deadline) throw DriveError("local_busy");
        pause_s(0.01);
    }
    return fn();
}

std::optional<FileStamp> DriveLocal::file_stamp(const fsys::path& path) {
    try {
        auto status = fs_.stat(path);
        if (!status) return FileStamp{true, 0, 0};
        return FileStamp{false, status->mtime_ns, status->size};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<FileStamp> DriveLocal::stamp() {
    try {
        return file_stamp(local_path());
    } catch (const DriveError&) {
        return std::nullopt;
    }
}

// Someone comparing stamps would miss a write of equal size that falls in the same clock tick or
// follows a clock set back. The time is then put 1000 ns past the earlier one: 5000 before and
// 5000 after becomes 6000. A different size or a later time already shows the change and is left
// alone.
void DriveLocal::stamp_moved(const fsys::path& path, const std::optional<FileStamp>& before) {
    std::optional<FileStamp> after = file_stamp(path);
    if (!before || !after || before->absent || after->absent) return;
    if (after->size != before->size || after->mtime_ns > before->mtime_ns) return;
    try {
        platform::set_file_times(path, before->mtime_ns + 1000);
    } catch (const std::exception&) {
    }
}

// Renames instead of deleting, so the unreadable content survives, and the random part keeps files
// set aside earlier from being overwritten. Callers hold the lock and put a new file right
// afterwards.
void DriveLocal::move_aside(const fsys::path& path) {
    fs_.replace_file(path, sibling(path, ".unreadable-" + foundation::random_hex(8)));
    foundation::log::event("drive_local_set_aside");
}

void DriveLocal::put(const fsys::path& path, const Json& users) {
    Json stored = Json::object();
    for (const auto& [id, section] : users.items())
        stored[id] = paths_converted(section, [](const std::string& v) { return std::optional(stored_path(v)); });
    std::string text = Json{{"users", std::move(stored)}}.dump(1, ' ', false);
    // Past the reading bound the file would read as unreadable and be set aside: keep the old one.
    if (text.size() > LOCAL_MAX_BYTES) throw DriveError("local_busy");
    // Must be taken before the replacement; afterwards the old time and size are gone and
    // stamp_moved has nothing to compare with.
    const std::optional<FileStamp> before = file_stamp(path);
    const fsys::path tmp = sibling(path, "." + foundation::random_hex(16) + ".tmp");
    // Declared before the file is created, so a failure in writing, syncing or replacing leaves no
    // temporary file behind. After a successful replacement the name no longer exists, and an
    // error from removing it is swallowed.
    struct Sweep {
        platform::FileSystem& fs;
        const fsys::path& tmp;
        ~Sweep() {
            try {
                fs.remove_file(tmp);
            } catch (const std::exception&) {
            }
        }
    } sweep{fs_, tmp};
    {
        auto out = fs_.create_exclusive(tmp, 0600);
        out->write(text);
        // Synced before the replacement, so that the final name does not come to point at content
        // that has not reached the disk.
        out->sync();
        out->close();
    }
    for (int attempt = 1;; ++attempt) {
        try {
            fs_.replace_file(tmp, path);
            break;
        } catch (const std::system_error& e) {
            // Permission denied can be temporary, for instance while another process has the file
            // open. Ten tries with nine pauses of 20 ms make about 0.18 s of waiting; other errors
            // are thrown at once.
            if (e.code() != std::errc::permission_denied || attempt >= REPLACE_TRIES) throw;
            pause_s(REPLACE_WAIT_S);
        }
    }
    stamp_moved(path, before);
    ++writes_;
    // Updated only after the replacement succeeded, so a failed write leaves the remembered text
    // as it was.
    std::lock_guard lock(memory_mutex_);
    last_[path] = std::move(text);
}

// Answers an empty map for the older form and for an unparsed file, so a caller that needs the
// older content must take it through section_of or from `raw.value`.
Json DriveLocal::sections_of(const Raw& raw) {
    Json users = Json::object();
    if (!raw.current_form) return users;
    for (const auto& [id, section] : raw.value["users"].items()) users[id] = decoded(local_clean(section));
    return users;
}

Json DriveLocal::section_of(const Raw& raw, const std::string& account) {
    // Here the whole value is the section, and it counts as belonging to whichever account is
    // asked for. An unparsed Raw holds an empty object and so gives an empty section.
    if (!raw.current_form) return decoded(local_clean(raw.value));  // the older single-account form
    auto it = raw.value["users"].find(account);
    return decoded(local_clean(it == raw.value["users"].end() ? Json::object() : *it));
}

// Moves the time without touching the content and creates no file when there is none. If the clock
// lags behind the file's time, stamp_moved still pushes the stamp forward.
void DriveLocal::touch(const fsys::path& path) {
    const std::optional<FileStamp> before = file_stamp(path);
    if (!before || before->absent) return;
    try {
        platform::set_file_times(path, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           clock_.utc_now().time_since_epoch())
                                           .count());
    } catch (const std::exception&) {
    }
    stamp_moved(path, before);
    ++writes_;
}

Json DriveLocal::read() {
    bool current = false;
    return read(current);
}

Json DriveLocal::read(bool& current) {
    current = false;
    std::optional<std::string> account = account_();
    // `current` stays false here because the file was not looked at.
    if (!account) return local_clean(Json::object());
    Raw r = raw(local_path(), false);
    current = r.current;
    return section_of(r, *account);
}

Json DriveLocal::update(const std::function<void(Json& section)>& change) {
    const fsys::path path = local_path();
    return locked(path, [&] {
        // Asked under the lock, so a sign-in or sign-out during the wait decides which section is
        // changed.
        std::optional<std::string> account = account_();
        if (!account) {
            // Before sign-in no account's content is written: only the stamp moves.
            Json section = local_clean(Json::object());
            // The change still runs, on an empty section, so the caller gets a cleaned result
            // although nothing of it is stored.
            change(section);
            touch(path);
            return local_clean(section);
        }
        Raw r = raw(path, true);
        Json section = section_of(r, *account);
        change(section);
        return write_raw(path, r, *account, section);
    });
}

Json DriveLocal::rewrite() {
    return update([](Json&) {});
}

// Carries the other accounts over from `r`, which must have been read under the same lock or newer
// sections would be lost. For an older single-account file the content arrives through `section`
// and ends up under `account`. Setting aside comes before put, which would otherwise replace the
// unreadable file.
Json DriveLocal::write_raw(const fsys::path& path, const Raw& r, const std::string& account, const Json& section) {
    if (r.unparsed) move_aside(path);
    Json users = sections_of(r);
    users[account] = local_clean(section);
    put(path, users);
    return users[account];
}

bool DriveLocal::forget(std::string_view account) {
    try {
        const fsys::path path = local_path();
        // Looked at before locking, because locked creates the folder and there may be nothing to
        // forget.
        if (!fs_.lstat(path)) return true;
        return locked(path, [&] {
            Raw r = raw(path, true);
            if (r.unparsed) move_aside(path);
            Json users = sections_of(r);  // an older single-account file is emptied
            // An id without a section is no error: the file is simply written again.
            users.erase(std::string(account));
            put(path, users);
            return true;
        });
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<std::string> DriveLocal::delete_pending() {
    // A lenient read without the lock, so the ids may come from the remembered text while the file
    // cannot be read.
    Raw r = raw(local_path(), false);
    std::vector<std::string> ids;
    const Json users = sections_of(r);
    for (const auto& [id, section] : users.items())
        if (section["settings"].value("account_delete", "") == "pending") ids.push_back(id);
    return ids;  // object keys come sorted
}

// Setting needs a non-empty id. All sections are loaded, the mark is erased where the call applies
// and, when setting, put back for the one account; the file is written only if that made a
// difference or it lacked the `users` form.
bool DriveLocal::set_delete_pending(const std::optional<std::string>& account, bool on) {
    if (on && (!account || account->empty())) return false;
    try {
        const fsys::path path = local_path();
        if (!on && !fs_.lstat(path)) return true;  // nothing to clear, and no file is created
        return locked(path, [&] {
            Raw r = raw(path, true);
            Json users;
            if (r.current_form) {
                users = sections_of(r);
            } else if (on) {
                // Turns older content into this account's section, so that setting the mark does
                // not lose its settings and paths. An unparsed file gives an empty section here.
                users = Json{{*account, decoded(local_clean(r.value))}};
            } else {
                // Clearing leaves an older or unparsed file as it is; delete_pending lists no ids
                // from either.
                return true;
            }
            const Json before = users;
            for (auto& [id, section] : users.items()) {
                if (on && id != *account) continue;
                if (!on && account && id != *account) continue;
                section["settings"].erase("account_delete");
            }
            if (on) {
                if (!users.contains(*account)) users[*account] = local_clean(Json::object());
                users[*account]["settings"]["account_delete"] = "pending";
            }
            if (r.unparsed) move_aside(path);
            // Both sides are already cleaned, so setting a mark that is present compares equal and
            // causes no write. A file without `users` is written regardless, to bring it into the
            // per-account form.
            if (users != before || !r.current_form) put(path, users);
            return true;
        });
    } catch (const std::exception&) {
        return false;
    }
}

DriveLocal& drive_local() {
    // Allocated and left alive on purpose, so code running during process exit can still use it.
    // The account is asked of the backend at each call, so a later sign-in is noticed without
    // building a new object.
    static auto* local = new DriveLocal(platform::process_env(), platform::real_fs(), platform::system_clock(),
                                        []() -> std::optional<std::string> {
                                            backend::ContextPtr ctx = backend_adapter().ctx();
                                            if (!ctx) return std::nullopt;
                                            return ctx->user_id;
                                        });
    return *local;
}

}  // namespace tarnwick::drive
