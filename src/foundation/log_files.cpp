/*
 * Builds and reads the names of log segment files, marks finished segments as closed and deletes
 * files to keep the log folder within its bounds. segment_base_name and parse_managed_name are
 * inverse to each other, and retention leaves alone every name that does not parse. run_retention
 * first drops stale open files and gathers the rest, then removes closed ones by session age and
 * total size. A segment counts as closed when its companion marker is intact, so the marker
 * belongs after the last write. The caller's MarkerMemo carries marker results from one run to the
 * next.
 */
#include "foundation/log_files.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>
#include <system_error>
#include <vector>

#include "foundation/log_record.h"

namespace tarnwick::foundation::log {
namespace {

using std::string_view;

bool all_digits(string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <typename T>
std::optional<T> decimal(string_view s) {
    if (!all_digits(s)) return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // A value too large for T comes back as an error and gives none, not a wrapped number.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// The part after the last "_" of `rest`, which loses it and the "_".
std::optional<string_view> take_last_part(string_view& rest) {
    // "ui_12_0123456789ab_3" gives "3" and leaves "ui_12_0123456789ab". Both are views into the
    // caller's text.
    auto at = rest.rfind('_');
    if (at == string_view::npos) return std::nullopt;
    string_view part = rest.substr(at + 1);
    rest = rest.substr(0, at);
    return part;
}

bool marker_valid(platform::FileSystem& fs, const std::filesystem::path& marker, const MarkerMemo* known,
                  MarkerMemo& seen) {
    auto st = fs.lstat(marker);
    // The size test turns away a half-written marker without reading it; such a marker is not
    // remembered in `seen`.
    if (!st || st->type != platform::FileStatus::Type::file || st->size != CLOSED_MARKER.size()) return false;
    std::string name = marker.filename().string();
    if (known != nullptr) {
        auto it = known->find(name);
        // A remembered verdict holds while the modification time is the same. It is copied to
        // `seen` because that map replaces the memo after the run.
        if (it != known->end() && it->second.first == st->mtime_ns) {
            seen.insert(*it);
            return it->second.second;
        }
    }
    bool valid = false;
    try {
        valid = fs.read_file(marker) == CLOSED_MARKER;
    } catch (const std::system_error& e) {
        // The other logging process's retention may have removed it just now.
        if (e.code() == std::errc::no_such_file_or_directory) return false;
        throw;
    }
    seen.emplace(std::move(name), std::pair{st->mtime_ns, valid});
    return valid;
}

std::filesystem::path marker_of(const std::filesystem::path& file) {
    std::filesystem::path marker = file;
    // += adds no path separator: "a.log" becomes "a.log.closed" in the same folder.
    marker += CLOSED_SUFFIX;
    return marker;
}

struct Managed {
    std::string name;
    ManagedName parts;
    std::uint64_t size = 0;
    bool closed = false;
};

}  // namespace

std::optional<ManagedName> parse_managed_name(string_view name) {
    ManagedName out;
    if (name.ends_with(".jsonl")) {
        out.jsonl = true;
        name.remove_suffix(6);
    } else if (name.ends_with(".log")) {
        name.remove_suffix(4);
    } else {
        return std::nullopt;
    }
    // The session id holds no "_"; a role may ("check_identity"), so the rest is read from the end.
    auto first = name.find('_');
    if (first == string_view::npos || !is_session_id(name.substr(0, first))) return std::nullopt;
    out.session_id = std::string(name.substr(0, first));
    string_view rest = name.substr(first + 1);
    auto segment = take_last_part(rest);
    auto nonce = take_last_part(rest);
    auto pid = take_last_part(rest);
    if (!segment || !nonce || !pid) return std::nullopt;
    auto segment_value = decimal<std::uint64_t>(*segment);
    auto pid_value = decimal<std::int64_t>(*pid);
    bool nonce_ok = nonce->size() == 12 && std::all_of(nonce->begin(), nonce->end(), [](char c) {
                        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                    });
    if (!segment_value || !pid_value || !nonce_ok) return std::nullopt;
    // What is left must be a role as a whole, so a name with one part too many fails here.
    if (std::find(ROLES.begin(), ROLES.end(), rest) == ROLES.end()) return std::nullopt;
    out.role = std::string(rest);
    out.pid = *pid_value;
    out.nonce = std::string(*nonce);
    out.segment = *segment_value;
    return out;
}

std::string segment_base_name(string_view session_id, string_view role, std::int64_t pid, string_view nonce,
                              std::uint64_t segment) {
    std::string out;
    out.reserve(96);
    out.append(session_id).append("_").append(role).append("_").append(std::to_string(pid)).append("_");
    out.append(nonce).append("_").append(std::to_string(segment));
    return out;
}

void write_closed_marker(platform::FileSystem& fs, const std::filesystem::path& file) {
    // Creation is exclusive, so closing the same file twice throws instead of overwriting the
    // first marker.
    auto marker = fs.create_exclusive(marker_of(file));
    marker->write(CLOSED_MARKER);
    marker->close();
}

base::json::Json RetentionResult::to_json() const {
    base::json::Json out = base::json::Json::object();
    out["status"] = status;
    out["bytes"] = bytes ? base::json::Json(*bytes) : base::json::Json(nullptr);
    out["sessions"] = sessions ? base::json::Json(*sessions) : base::json::Json(nullptr);
    return out;
}

RetentionResult run_retention(const std::filesystem::path& folder, platform::FileSystem& fs, platform::Clock& clock,
                              platform::ProcessProbe& probe, MarkerMemo* memo) {
    try {
        using namespace std::chrono;
        const std::int64_t now_ns = duration_cast<nanoseconds>(clock.utc_now().time_since_epoch()).count();
        const std::int64_t stale_ns = duration_cast<nanoseconds>(days(STALE_UNCLOSED_DAYS)).count();

        MarkerMemo seen;
        std::vector<Managed> files;
        for (std::string& name : fs.list_directory(folder)) {
            auto parts = parse_managed_name(name);
            // Markers end in ".closed" and so fail to parse; they are reached through the file
            // they belong to.
            if (!parts) continue;
            auto path = folder / name;
            auto st = fs.lstat(path);
            if (!st || st->type != platform::FileStatus::Type::file) continue;
            bool closed = marker_valid(fs, marker_of(path), memo, seen);
            // A modification time in the future gives a negative age, which is not stale. The
            // process is probed last, for stale open files alone.
            if (!closed && now_ns - st->mtime_ns > stale_ns && !probe.alive(parts->pid)) {
                fs.remove_file(path);
                fs.remove_file(marker_of(path));
                // A marker of the right size but wrong content was remembered as invalid, so its
                // entry has to go with it.
                seen.erase(marker_of(path).filename().string());
                continue;
            }
            files.push_back({std::move(name), std::move(*parts), st->size, closed});
        }

        std::set<std::string> sessions;
        std::uint64_t total = 0;
        for (const auto& f : files) {
            sessions.insert(f.parts.session_id);
            total += f.size;
        }
        // Session ids begin with their UTC start, so text order is age order.
        std::set<std::string> old;
        if (sessions.size() > KEEP_SESSIONS) {
            auto end = sessions.begin();
            // With 62 sessions the first 2 in text order become old.
            std::advance(end, static_cast<std::ptrdiff_t>(sessions.size() - KEEP_SESSIONS));
            old.insert(sessions.begin(), end);
        }

        std::sort(files.begin(), files.end(), [](const Managed& a, const Managed& b) { return a.name < b.name; });
        std::set<std::string> left;
        for (const auto& f : files) {
            // The total is tested anew for each file, so removal for size stops as soon as the
            // rest fits. Open files stay even in an old session.
            if (f.closed && (old.contains(f.parts.session_id) || total > MAX_BYTES)) {
                auto path = folder / f.name;
                // The file goes before its marker: a failure between the two cannot leave a closed
                // file that looks open.
                fs.remove_file(path);
                fs.remove_file(marker_of(path));
                seen.erase(marker_of(path).filename().string());
                total -= f.size;
                continue;
            }
            left.insert(f.parts.session_id);
        }
        // `seen` holds just the markers met in this run, so entries of vanished files drop out.
        // After an exception the old memo stays.
        if (memo != nullptr) *memo = std::move(seen);
        // Open files that may not be removed can keep either bound exceeded; that is reported as
        // incomplete, not as a failure.
        bool ok = total <= MAX_BYTES && left.size() <= KEEP_SESSIONS;
        return {ok ? "ok" : "retention_incomplete", total, left.size()};
    } catch (const std::exception&) {
        return {"retention_failed", std::nullopt, std::nullopt};
    }
}

}  // namespace tarnwick::foundation::log
