/*
 * Publishes a capture process's state as a small JSON file and reads it back. publish writes a
 * record to a temporary file and then replaces the target, after checking that an existing target
 * names the same instance, pid and start id. read_health accepts a record only while the process
 * still runs under the given identity and the heartbeat is recent. cleanup removes the file when
 * identity and generation match. Reading and cleanup answer failures with an empty or false
 * result, while publish throws.
 */
#include "capture/health_file.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "capture/capture_error.h"
#include "capture/detect_signal.h"
#include "capture/rejections.h"
#include "foundation/digest.h"
#include "foundation/paths.h"

namespace tarnwick::capture {
namespace {

using base::json::OrderedJson;
namespace fs = std::filesystem;

// Reads an integer member; none when absent or not an integer (booleans are no integers).
template <typename Int>
std::optional<Int> integer_member(const OrderedJson& v, const char* key, bool& bad) {
    auto it = v.find(key);
    if (it == v.end()) return std::nullopt;
    // Unsigned is tested first because is_number_integer is also true for unsigned values, and
    // reading one above the signed maximum as int64 would wrap. For a signed type,
    // 9223372036854775808 therefore sets bad, while 9223372036854775807 fits.
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        if constexpr (std::is_signed_v<Int>) {
            if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
                bad = true;
                return std::nullopt;
            }
        }
        return static_cast<Int>(u);
    }
    if (it->is_number_integer()) {
        auto s = it->get<std::int64_t>();
        if constexpr (std::is_unsigned_v<Int>) {
            // A start_id of -1 is refused here; a plain cast would turn it into
            // 18446744073709551615.
            if (s < 0) {
                bad = true;
                return std::nullopt;
            }
        }
        return static_cast<Int>(s);
    }
    bad = true;
    return std::nullopt;
}

// An absent flag reads as false without setting bad, so a record lacking healthy counts as not
// healthy. A value of another type, such as 1, sets bad, and from_json then discards the record.
bool bool_member(const OrderedJson& v, const char* key, bool& bad) {
    auto it = v.find(key);
    if (it == v.end()) return false;
    if (!it->is_boolean()) {
        bad = true;
        return false;
    }
    return it->get<bool>();
}

// Whether the parsed file names this instance and process.
bool names_process(const OrderedJson& v, std::string_view instance, const platform::ProcessIdentity& identity) {
    if (!v.is_object()) return false;
    bool bad = false;
    auto schema = integer_member<std::int64_t>(v, "schema_version", bad);
    auto pid = integer_member<std::int64_t>(v, "pid", bad);
    auto start = integer_member<std::uint64_t>(v, "start_id", bad);
    auto inst = v.find("instance");
    // An empty optional never equals a value, so an absent schema, pid or start id fails the
    // comparison without a check of its own.
    return !bad && schema == HEALTH_SCHEMA_VERSION && pid == identity.pid && start == identity.creation_time &&
           inst != v.end() && inst->is_string() && inst->get_ref<const std::string&>() == instance;
}

// None when the file is missing, no regular file or larger than a record can be; other
// file-system failures pass on.
std::optional<OrderedJson> read_json(platform::FileSystem& files, const fs::path& p) {
    std::string bytes;
    try {
        bytes = files.read_regular_file(p, HEALTH_MAX_BYTES);
    } catch (const std::system_error& e) {
        if (platform::is_missing_file(e) || platform::is_refused_file(e)) return std::nullopt;
        throw;
    }
    return base::json::parse_ordered(bytes);
}

}  // namespace

// Exactly 32 lowercase hex digits, so a file name built from an accepted id gains no path
// separator. Uppercase digits and hyphenated forms fail.
bool is_instance_id(std::string_view text) {
    return text.size() == 32 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string capture_instance(const platform::Env& env) {
    // A given value is returned unchecked; the HealthFile constructor throws on a malformed one.
    // An empty value counts as absent.
    if (auto given = env.get(TARNWICK_CAPTURE_INSTANCE); given && !given->empty()) return *given;
    std::string id = foundation::uuid4();
    // The usual 36-character UUID text loses its 4 hyphens, leaving the 32 characters
    // is_instance_id asks for.
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return id;
}

std::string health_file_name(std::string_view instance) { return "capture-" + std::string(instance) + ".json"; }

// Keeps the fraction: 1500 ms becomes 1.5. read_health subtracts the heartbeat from this value, so
// heartbeats passed to publish need the same epoch and unit.
double epoch_seconds(platform::UtcTime t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Names and types must agree with from_json and names_process, or a process would refuse its own
// file as foreign. Unset optional members are left out, not written as null: from_json rejects a
// null optional_credentials.
OrderedJson HealthRecord::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["schema_version"] = HEALTH_SCHEMA_VERSION;
    out["pid"] = pid;
    out["start_id"] = start_id;
    out["instance"] = instance;
    out["generation"] = generation;
    out["heartbeat"] = heartbeat;
    out["requested"] = state.requested;
    out["enabled"] = state.enabled;
    out["watching"] = state.watching;
    out["ready"] = state.ready;
    out["healthy"] = state.healthy;
    out["admission"] = state.admission;
    out["queues"] = OrderedJson{{"capture", queues.capture},
                                {"lookup", queues.lookup},
                                {"save", queues.save},
                                {"retry", queues.retry},
                                {"popup_requested", queues.popup_requested},
                                {"popup_visible", queues.popup_visible},
                                {"title", queues.title}};
    if (rejections) out["rejections"] = *rejections;
    if (optional_credentials) out["optional_credentials"] = *optional_credentials;
    return out;
}

std::optional<HealthRecord> HealthRecord::from_json(const OrderedJson& v) {
    if (!v.is_object()) return std::nullopt;
    // One flag gathers type and range errors from the helpers. It is tested after the identity
    // members and again at the end, because the state flags and queue counts are read in between.
    bool bad = false;
    HealthRecord r;
    auto schema = integer_member<std::int64_t>(v, "schema_version", bad);
    auto pid = integer_member<std::int64_t>(v, "pid", bad);
    auto start = integer_member<std::uint64_t>(v, "start_id", bad);
    auto generation = integer_member<long long>(v, "generation", bad);
    auto instance = v.find("instance");
    auto heartbeat = v.find("heartbeat");
    if (bad || schema != HEALTH_SCHEMA_VERSION || !pid || !start || instance == v.end() || !instance->is_string() ||
        heartbeat == v.end() || !base::json::is_finite_number(*heartbeat))
        return std::nullopt;
    r.pid = *pid;
    r.start_id = *start;
    r.instance = instance->get<std::string>();
    r.generation = generation.value_or(0);
    r.heartbeat = heartbeat->get<double>();
    r.state = CaptureFlags{bool_member(v, "requested", bad), bool_member(v, "enabled", bad),
                           bool_member(v, "watching", bad),  bool_member(v, "ready", bad),
                           bool_member(v, "healthy", bad),   bool_member(v, "admission", bad)};
    if (auto q = v.find("queues"); q != v.end()) {
        if (!q->is_object()) return std::nullopt;
        auto count = [&](const char* key) { return integer_member<std::int64_t>(*q, key, bad).value_or(0); };
        r.queues = HealthCounts{count("capture"),         count("lookup"),        count("save"), count("retry"),
                                count("popup_requested"), count("popup_visible"), count("title")};
    }
    if (auto rej = v.find("rejections"); rej != v.end()) r.rejections = project_rejections(*rej);
    if (auto ack = v.find("optional_credentials"); ack != v.end()) {
        if (!ack->is_object()) return std::nullopt;
        r.optional_credentials = *ack;
    }
    if (bad) return std::nullopt;
    return r;
}

HealthFile::HealthFile(fs::path directory, std::string instance, std::optional<platform::ProcessIdentity> identity,
                       Acknowledgement acknowledgement, HealthSeams seams)
    : directory_(std::move(directory)),
      instance_(std::move(instance)),
      acknowledgement_(std::move(acknowledgement)),
      fs_(seams.fs ? *seams.fs : platform::real_fs()),
      clock_(seams.clock ? *seams.clock : platform::system_clock()),
      env_(seams.env ? *seams.env : platform::process_env()),
      sleep_(seams.sleep ? std::move(seams.sleep)
                         : [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }) {
    // Checked first, because the path is built from the id and the optional identity is
    // dereferenced below.
    if (!is_instance_id(instance_) || !identity) throw CaptureError(capture_code::HEALTH_IDENTITY_REQUIRED);
    identity_ = *identity;
    path_ = directory_ / health_file_name(instance_);
}

// Throws unless path_ is free or holds this process's own record. With required set, a missing
// target also throws, using code, so a refused replacement with no target present is not retried.
void HealthFile::check_owned(bool required, std::string_view code) {
    auto st = fs_.lstat(path_);
    if (!st) {
        if (required) throw CaptureError(code);
        return;
    }
    std::optional<OrderedJson> found;
    try {
        found = read_json(fs_, path_);
    } catch (const std::system_error&) {
        // Unreadable counts as foreign: it is never overwritten.
    }
    if (!found || !names_process(*found, instance_, identity_))
        throw CaptureError(capture_code::HEALTH_FOREIGN_OR_UNKNOWN_PRESERVED);
}

HealthRecord HealthFile::publish(long long generation, const CaptureFlags& state, const HealthCounts& counts,
                                 double heartbeat, const std::optional<OrderedJson>& rejections) {
    HealthRecord record;
    record.pid = identity_.pid;
    record.start_id = identity_.creation_time;
    record.instance = instance_;
    record.generation = generation;
    record.heartbeat = heartbeat;
    record.state = state;
    record.queues = counts;
    if (rejections) record.rejections = project_rejections(*rejections);
    auto token = env_.get(TARNWICK_OPTIONAL_CONFIG_TOKEN);
    // The acknowledgement is requested only when a config token is present and this state is
    // ready, healthy and admitting; an empty answer leaves the member out.
    if (token && !token->empty() && state.ready && state.healthy && state.admission && acknowledgement_)
        if (auto ack = acknowledgement_()) record.optional_credentials = OrderedJson(*ack);

    // Names the file the error path must remove. It is set only after creation succeeds, so a name
    // collision cannot delete someone else's file, and cleared once the file has replaced the
    // target.
    std::optional<fs::path> temporary;
    try {
        if (!folder_ensured_) {
            foundation::ensure_directory(directory_, fs_);
            folder_ensured_ = true;
        }
        check_owned(false, capture_code::HEALTH_FOREIGN_OR_UNKNOWN_PRESERVED);
        const std::string bytes = base::json::compact_ascii(record.to_json());
        std::unique_ptr<platform::OutputFile> out;
        for (int attempt = 0; !out; ++attempt) {
            fs::path candidate = directory_ / ("." + instance_ + "-" + foundation::random_hex(8));
            try {
                out = fs_.create_exclusive(candidate, 0600);
                temporary = candidate;
            } catch (const std::system_error& e) {
                // Collisions at attempts 0, 1 and 2 pick a new random name; a fourth, at attempt
                // 3, is thrown. Other errors are thrown at once.
                if (e.code() != std::errc::file_exists || attempt >= 3) throw;
            }
        }
        out->write(bytes);
        // Closed before it takes the target's name, so a half-written record is not put at path_.
        out->close();
        out.reset();

        const auto deadline = clock_.monotonic() + HEALTH_REPLACE_RETRY;
        for (;;) {
            try {
                fs_.replace_file(*temporary, path_);
                temporary.reset();
                break;
            } catch (const std::system_error& e) {
                // A reader holding the file refuses the replacement for a moment on the design's
                // platform; retry within the budget, proving each time the file is still ours.
                if (e.code() != std::errc::permission_denied) throw;
                auto left = deadline - clock_.monotonic();
                if (left <= std::chrono::nanoseconds(0)) throw;
                // When less time is left than one full sleep, only the remainder is slept, which
                // leaves room for a last attempt at the deadline.
                sleep_(std::min<std::chrono::nanoseconds>(HEALTH_RETRY_SLEEP, left));
                check_owned(true, capture_code::HEALTH_RETRY_TARGET_UNKNOWN_PRESERVED);
            }
        }
    } catch (...) {
        // Removal is best effort: its own error is swallowed so that the original failure still
        // reaches the caller.
        if (temporary) {
            try {
                fs_.remove_file(*temporary);
            } catch (...) {
            }
        }
        // Rethrown here to sort it by type. A CaptureError keeps the folder flag; after other
        // failures the directory may be gone, so the flag is cleared and the next publish ensures
        // it again.
        try {
            throw;
        } catch (const CaptureError&) {
            throw;
        } catch (...) {
            folder_ensured_ = false;
            throw;
        }
    }
    // Set only after the replacement, so after a failed publish cleanup still works with the
    // generation last written.
    written_generation_ = generation;
    return record;
}

bool HealthFile::cleanup(long long generation) {
    try {
        auto found = read_json(fs_, path_);
        if (!found || !names_process(*found, instance_, identity_)) return false;
        bool bad = false;
        auto stored = integer_member<long long>(*found, "generation", bad);
        // The file's generation and the last one written here must both match the argument: with 4
        // in both, cleanup(3) returns false and leaves the file. An absent generation counts as 0,
        // as in from_json.
        if (bad || stored.value_or(0) != generation || written_generation_ != generation) return false;
        return fs_.remove_file(path_);
    } catch (...) {
        return false;
    }
}

std::optional<HealthRecord> read_health(std::string_view instance,
                                        const std::optional<platform::ProcessIdentity>& identity,
                                        const std::optional<fs::path>& runtime_dir, platform::ProcessFacade* processes,
                                        HealthSeams seams) {
    try {
        if (!identity || !is_instance_id(instance)) return std::nullopt;
        auto& facade = processes ? *processes : platform::linux_process_facade();
        // The process is checked before the file, so a record left behind by a finished process is
        // turned away however recent its heartbeat.
        auto now_running = facade.query(identity->pid);
        if (!now_running || !now_running->matches(*identity)) return std::nullopt;

        auto& files = seams.fs ? *seams.fs : platform::real_fs();
        auto& clock = seams.clock ? *seams.clock : platform::system_clock();
        fs::path dir = runtime_dir ? *runtime_dir
                                   : foundation::resolve_paths(seams.env ? *seams.env : platform::process_env()).runtime;
        auto found = read_json(files, dir / health_file_name(instance));
        if (!found) return std::nullopt;
        auto record = HealthRecord::from_json(*found);
        if (!record || record->instance != instance || record->pid != identity->pid ||
            record->start_id != identity->creation_time)
            return std::nullopt;
        // from_json admits only finite heartbeats; a NaN would make both comparisons below false
        // and pass as recent. A heartbeat of 100.5 read at 100.0 gives -0.5 and is refused as
        // lying in the future.
        const double age = epoch_seconds(clock.utc_now()) - record->heartbeat;
        if (age < 0 || age > std::chrono::duration<double>(HEALTH_MAX_AGE).count()) return std::nullopt;
        return record;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace tarnwick::capture
