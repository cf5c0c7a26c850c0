/*
 * Turns an event name and a JSON object of fields into one line of JSON made of listed words,
 * numbers, booleans, identifiers, times and hashes. append_record first sorts the caller's fields
 * into slots by key, then walks the slots in table order, lets each member's Rule admit or drop
 * its value, and ends with the members taken from RecordContext. LineWriter does the writing and
 * escapes nothing, so the context's texts must hold no quotes, backslashes or control characters.
 * The remaining functions make and check the session ids, times, hashes and class names that
 * records and file names use. The tables are constants, so a call leaves no state behind but the
 * line it appended to.
 */
#include "foundation/log_record.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "foundation/constants.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "platform/type_name.h"

namespace tarnwick::foundation::log {
namespace {

using std::string_view;

template <std::size_t N>
constexpr std::array<string_view, N> sorted(std::array<string_view, N> values) {
    // Sorted at compile time, so a table can be written in any order. The order is by character
    // code, with upper case before lower case.
    std::sort(values.begin(), values.end());
    return values;
}

template <std::size_t A, std::size_t B>
constexpr std::array<string_view, A + B> joined(const std::array<string_view, A>& a,
                                                const std::array<string_view, B>& b) {
    // The result is in the order given, not sorted; it must pass through sorted() before listed()
    // can search it.
    std::array<string_view, A + B> out{};
    std::copy(a.begin(), a.end(), out.begin());
    std::copy(b.begin(), b.end(), out.begin() + A);
    return out;
}

template <std::size_t N>
bool listed(const std::array<string_view, N>& sorted_values, string_view value) {
    // Binary search needs a sorted table; in an unsorted one it would miss words without any
    // error. The match is exact and case-sensitive, which is why some tables hold both "unknown"
    // and "UNKNOWN".
    return std::binary_search(sorted_values.begin(), sorted_values.end(), value);
}

// The allow-lists. Tables are constexpr so that threads still logging while the process exits
// never meet a destroyed table.
constexpr auto STAGES = sorted(std::to_array<string_view>(
    {"login", "offline", "profile_read", "profile", "assistants", "unexpected", "auth_rate_limited"}));

constexpr auto DETAILS = sorted(
    std::to_array<string_view>({"timeout", "read_late", "empty", "window_changed", "superseded", "account_changed"}));

constexpr auto AUTH_CODES = sorted(std::to_array<string_view>(
    {"invalid_credentials", "email_not_confirmed", "weak_password", "user_already_exists", "email_exists",
     "email_address_invalid", "validation_failed", "over_email_send_rate_limit", "over_request_rate_limit",
     "signup_disabled", "email_provider_disabled", "network", "other", "wrong_password", "rate_limited", "unauthorized",
     "failed"}));

// The drive and error codes (`code`); every one is a `reason` as well.
constexpr string_view CODE_VALUES[] = {"auth_required",
                                       "network_unavailable",
                                       "server_error",
                                       "conflict",
                                       "quota_exceeded",
                                       "not_authenticated",
                                       "drive_not_found",
                                       "not_found",
                                       "page_count_out_of_range",
                                       "batch_size_out_of_range",
                                       "batch_shape_invalid",
                                       "document_not_found",
                                       "page_no_out_of_range",
                                       "page_text_too_long",
                                       "pages_incomplete",
                                       "toc_invalid",
                                       "thread_turn_limit",
                                       "user_text_quota_exceeded",
                                       "copy_corrupt",
                                       "count_shape",
                                       "file_not_found",
                                       "id_invalid",
                                       "local_backend_only",
                                       "local_busy",
                                       "pages_empty",
                                       "pdf_library_missing",
                                       "pdf_unreadable",
                                       "user_local_path_required",
                                       "different_file",
                                       "drive_not_deletable",
                                       "drive_not_study",
                                       "message_len_out_of_range",
                                       "mode_invalid",
                                       "name_invalid",
                                       "not_pdf",
                                       "prompt_invalid",
                                       "selection_len_out_of_range",
                                       "setting_invalid",
                                       "locate_failed",
                                       "app_update_required",
                                       "server_busy"};
// CODE_VALUES stays a plain array because REASONS is built from it as well: a code added there is
// admitted as a reason without a second entry.
constexpr auto CODES = sorted(std::to_array(CODE_VALUES));

constexpr auto REASON_EXTRAS = std::to_array<string_view>(
    {"CAPTURE_CAPACITY", "COPY_IDENTITY_OR_DEADLINE", "LOOKUP_CAPACITY", "SAVE_CAPACITY",
     "SAVE_ADMISSION_CLOSED_OR_FULL", "POPUP_CAPACITY", "GUI_CAPACITY", "UNKNOWN", "source_resolve_network",
     "source_resolve_rejected", "save_admission", "mainloop_end", "ai_off", "auth_admission_closed", "boot_failed",
     "circle_stop", "logged_out", "signal", "wm_close", "single_sense", "no_context", "no_title_vector",
     "no_sense_vectors", "ranked", "detect_off", "capture_alive", "one_key_only", "other_key_between", "too_slow",
     "stale_reset", "url_refused", "url_path_refused", "url_open_failed", "spawn", "start", "no_webview2", "timeout",
     "exited", "fatal", "none", "unknown", "web_process", "no_shown", "FEEDBACK_NETWORK", "FEEDBACK_FAILED", "FEEDBACK_UNAVAILABLE",
     "FEEDBACK_RATE_LIMITED", "FEEDBACK_TEXT_INVALID", "AUTH_ADMISSION_CLOSED",
     // the gate reasons
     "app_update_required", "feature_disabled", "service_paused", "global_budget_exceeded", "busy", "feature_off",
     "auth_rate_limited"});
// "app_update_required" stands in both sources and so occurs twice here, which a binary search
// does not mind.
constexpr auto REASONS = sorted(joined(std::to_array(CODE_VALUES), REASON_EXTRAS));

// Serves both `status` and `error_code`, so a word added for one is admitted for the other too.
constexpr auto STATUSES = sorted(std::to_array<string_view>(
    {"ok", "error", "unknown", "unavailable", "no_session", "server_misconfigured", "quota_exceeded",
     "LOG_WRITE_FAILED", "FATAL", "UNKNOWN", "PASS", "FAIL", "not_found"}));

constexpr auto DRIVE_OUTCOMES = sorted(std::to_array<string_view>({"gated",
                                                                   "fire",
                                                                   "busy",
                                                                   "ok",
                                                                   "rejected",
                                                                   "not_found",
                                                                   "ready",
                                                                   "failed",
                                                                   "spawn_failed",
                                                                   "timeout",
                                                                   "skipped",
                                                                   "auth_required",
                                                                   "quota_exceeded",
                                                                   "network_unavailable",
                                                                   "upstream_timeout",
                                                                   "server_error",
                                                                   "no_popup",
                                                                   "no_text",
                                                                   "image_only",
                                                                   "own_window",
                                                                   "assign_failed",
                                                                   "unavailable",
                                                                   "thread_turn_limit",
                                                                   "app_update_required",
                                                                   "server_busy"}));

constexpr auto SRCS = sorted(std::to_array<string_view>({"circle", "circle_menu", "ui"}));
constexpr auto LAYERS = sorted(std::to_array<string_view>({"enabled", "watching"}));

// How a caller's field is admitted.
enum class Rule {
    hashed,       // hash of the value, when not null
    number,       // integer or fraction strictly inside ±10^12
    boolean,      // a boolean
    src,          // listed value
    layer,        // listed value
    status_code,  // listed value, exact
    outcome,      // listed value, drive events only
    digest,       // 64 lower-case hex digits
    where,        // hash of the value, stored as where_id
    stage,        // listed value after the cut at ":"
    // This and the next three work as `stage` does: the text is cut at the first ":" and looked up
    // in the table of that name.
    reason,
    code,
    detail,
    auth_code,
    exc,  // an identifier, else "Exception"
};

struct Member {
    string_view key;
    Rule rule;
};

// The caller's fields that can survive, in the order the record writes them.
constexpr auto MEMBERS = std::to_array<Member>({
    {"operation_id", Rule::hashed},
    {"op_id", Rule::hashed},
    {"build_id", Rule::hashed},
    {"account_generation", Rule::number},
    {"config_generation", Rule::number},
    {"count", Rule::number},
    {"length", Rule::number},
    {"ms", Rule::number},
    {"ms_boot", Rule::number},
    {"pid", Rule::number},
    {"chars", Rule::number},
    {"ms_clip", Rule::number},
    {"ms_queue", Rule::number},
    {"ms_look", Rule::number},
    {"senses", Rule::number},
    {"accepted", Rule::number},
    {"confirmed", Rule::number},
    {"failed_terminal", Rule::number},
    {"cancelled_not_sent", Rule::number},
    {"commit_unknown", Rule::number},
    {"pending", Rule::number},
    {"transport_active", Rule::number},
    {"http_status", Rule::number},
    {"retry_after_s", Rule::number},
    {"rss_mb", Rule::number},
    {"cpu_s", Rule::number},
    {"threads", Rule::number},
    {"available", Rule::boolean},
    {"configured", Rule::boolean},
    {"success", Rule::boolean},
    {"cleanup_incomplete", Rule::boolean},
    {"on", Rule::boolean},
    {"src", Rule::src},
    {"layer", Rule::layer},
    {"status", Rule::status_code},
    {"error_code", Rule::status_code},
    {"outcome", Rule::outcome},
    {"config_digest", Rule::digest},
    {"where", Rule::where},
    {"stage", Rule::stage},
    {"reason", Rule::reason},
    {"code", Rule::code},
    {"detail", Rule::detail},
    {"auth_code", Rule::auth_code},
    {"exc", Rule::exc},
});
// Also the answer of slot_of for an unknown key, since valid slots end one below it.
constexpr std::size_t MEMBER_COUNT = MEMBERS.size();

struct KeyIndex {
    string_view key;
    std::size_t slot;
};

// MEMBERS keeps the order of writing, so lookup needs this second table, sorted by key, that leads
// back to the slot. Its first entries are "accepted" with slot 15 and "account_generation" with
// slot 3.
constexpr auto KEY_INDEX = [] {
    std::array<KeyIndex, MEMBER_COUNT> out{};
    for (std::size_t i = 0; i < MEMBER_COUNT; ++i) out[i] = {MEMBERS[i].key, i};
    std::sort(out.begin(), out.end(), [](const KeyIndex& a, const KeyIndex& b) { return a.key < b.key; });
    return out;
}();

std::size_t slot_of(string_view key) {
    auto it = std::lower_bound(KEY_INDEX.begin(), KEY_INDEX.end(), key,
                               [](const KeyIndex& a, string_view k) { return a.key < k; });
    // lower_bound gives the first key not below the one sought, which may be another key: "counts"
    // lands on "cpu_s". Without the comparison an unknown field would be taken for its neighbour.
    if (it == KEY_INDEX.end() || it->key != key) return MEMBER_COUNT;
    return it->slot;
}

// append_record knows these two members by their slot. Inserting a member ahead of them in MEMBERS
// shifts the slots, and the assertions below then stop the build until the numbers are adjusted.
constexpr std::size_t SLOT_PID = 9;
constexpr std::size_t SLOT_ACCOUNT_GENERATION = 3;
static_assert(MEMBERS[SLOT_PID].key == "pid");
static_assert(MEMBERS[SLOT_ACCOUNT_GENERATION].key == "account_generation");
static_assert(MEMBERS[MEMBER_COUNT - 1].key == "exc");

// The bound for fractions; admitted_number writes the same limit out as integers for the two
// integer forms.
constexpr double NUMBER_LIMIT = 1e12;

bool is_lower_hex(string_view s) {
    // True for an empty text, so callers check the length as well.
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_digits(string_view s) {
    // False for an empty text, which is how is_session_id refuses an id with nothing between its
    // dashes.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Points into the JSON value without copying, so the result lives no longer than that value. Null
// means that it is not a text.
const std::string* text_of(const base::json::Json& v) { return v.is_string() ? &v.get_ref<const std::string&>() : nullptr; }

// The text value before its first ":", when it is listed.
template <std::size_t N>
std::optional<string_view> cut_and_listed(const base::json::Json& v, const std::array<string_view, N>& list) {
    const std::string* s = text_of(v);
    if (s == nullptr) return std::nullopt;
    string_view cut(*s);
    // "timeout: after 30 s" is cut to "timeout", and whatever follows the colon stays out of the
    // record. A text without a colon is looked up whole.
    if (auto colon = cut.find(':'); colon != string_view::npos) cut = cut.substr(0, colon);
    if (!listed(list, cut)) return std::nullopt;
    return cut;
}

template <std::size_t N>
std::optional<string_view> exactly_listed(const base::json::Json& v, const std::array<string_view, N>& list) {
    const std::string* s = text_of(v);
    // No cut is made here, so "ok: 3" is refused although "ok" is listed.
    if (s == nullptr || !listed(list, *s)) return std::nullopt;
    return string_view(*s);
}

// The hex digits of an identifier's hash, appended.
void append_hash(std::string& out, string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string digest = sha256(text);
    // The first 12 bytes of the digest become 24 hex digits, enough to tell ids apart while
    // keeping lines short.
    for (std::size_t i = 0; i < 12; ++i) {
        // Where char is signed, a byte such as 0xa7 would be negative and the shift would give an
        // index before the table. As unsigned it gives 10 and 7, written "a7".
        auto byte = static_cast<unsigned char>(digest[i]);
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
    }
}

void append_hash(std::string& out, const base::json::Json& value) {
    const std::string* s = text_of(value);
    // A text is hashed without JSON quotes, other values in their JSON form. The number 5 and the
    // text "5" therefore get the same hash.
    if (s != nullptr) append_hash(out, string_view(*s));
    else append_hash(out, string_view(value.dump()));
}

// Declared ahead of its definition because LineWriter::time calls it.
void append_utc(std::string& out, platform::UtcTime time);

// Appends one record to a line, member by member.
class LineWriter {
public:
    // The line may already hold text, so the start of this record is kept. The caller must end
    // with finish(), which writes the closing brace.
    explicit LineWriter(std::string& out) : line_(out), start_(out.size()) { line_ += '{'; }
    void key(string_view k) {
        // More than the opening brace since start_ means that a member came before, so a comma is
        // due. Counting from start_ keeps this right when the line was not empty.
        if (line_.size() > start_ + 1) line_ += ',';
        line_ += '"';
        line_ += k;
        line_ += "\":";
    }
    // Every text a record holds is a fixed name, hex digits, an identifier or a time: nothing in it
    // needs escaping.
    void text(string_view k, string_view v) {
        key(k);
        line_ += '"';
        line_ += v;
        line_ += '"';
    }
    // A text or any JSON value, as its hash.
    template <typename Value>
    void hashed(string_view k, const Value& v) {
        key(k);
        line_ += '"';
        append_hash(line_, v);
        line_ += '"';
    }
    void time(string_view k, platform::UtcTime t) {
        key(k);
        line_ += '"';
        append_utc(line_, t);
        line_ += '"';
    }
    // The value goes in without quotes, so it must already be valid JSON, such as a number, true
    // or null.
    void raw(string_view k, string_view v) {
        key(k);
        line_ += v;
    }
    void integer(string_view k, std::int64_t v) {
        key(k);
        // The longest 64-bit value takes 20 characters with its sign. to_chars writes no
        // terminating zero, hence the append by range.
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, v);
        line_.append(buf, res.ptr);
    }
    void finish() { line_ += '}'; }

private:
    std::string& line_;
    std::size_t start_;
};

// A number the record admits, in its written form.
std::optional<std::string> admitted_number(const base::json::Json& v) {
    char buf[24];
    // is_number_integer holds for unsigned values too, so these are kept for the next branch. Read
    // as signed, 18446744073709551611 would become -5 and pass the limit.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        auto n = v.get<std::int64_t>();
        // Both ends are excluded: 999999999999 is admitted, 1000000000000 is not.
        if (n <= -1'000'000'000'000 || n >= 1'000'000'000'000) return std::nullopt;
        auto res = std::to_chars(buf, buf + sizeof buf, n);
        return std::string(buf, res.ptr);
    }
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n >= 1'000'000'000'000ULL) return std::nullopt;
        auto res = std::to_chars(buf, buf + sizeof buf, n);
        return std::string(buf, res.ptr);
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!(d > -NUMBER_LIMIT && d < NUMBER_LIMIT)) return std::nullopt;  // NaN fails both
        return v.dump();  // the shortest form that reads back as the same number
    }
    // Text, booleans, null and containers are not numbers here; even "5" in quotes is refused.
    return std::nullopt;
}

}  // namespace

// Gives the same digits that a record holds for this text, so a known id can be matched with its
// log lines.
std::string hash_text(std::string_view text) {
    std::string out;
    append_hash(out, text);
    return out;
}

// For a JSON text this equals hash_text of its content; any other value is hashed in its written
// JSON form.
std::string hash_id(const base::json::Json& value) {
    std::string out;
    append_hash(out, value);
    return out;
}

bool is_identifier(string_view text) {
    if (text.empty() || text.size() > 64) return false;
    // Compares plain ASCII ranges, so the result does not depend on the locale. "Error2" is an
    // identifier; "2Error" and "ns::Error" are not.
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!letter(text.front())) return false;
    return std::all_of(text.begin() + 1, text.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

string_view normalize_role(string_view role) {
    // The view returned is the table's entry and not the argument, so it does not depend on how
    // long the caller's text lives.
    for (string_view r : ROLES)
        if (r == role) return r;
    return "app";
}

namespace {
struct CivilTime {
    int year;
    unsigned month, day, hour, minute, second;
    // The part below a full second, from 0 to 999999.
    std::int64_t micros;
};

CivilTime civil(platform::UtcTime time) {
    using namespace std::chrono;
    // floor rounds towards the past, also before 1970, so the time within the day below cannot be
    // negative.
    auto us = floor<microseconds>(time);
    auto day = floor<days>(us);
    year_month_day ymd{day};
    auto in_day = us - day;
    // Whole seconds since midnight, split below: 3725 is hour 1, minute 2, second 5.
    auto secs = duration_cast<seconds>(in_day).count();
    return {static_cast<int>(ymd.year()),       static_cast<unsigned>(ymd.month()),    static_cast<unsigned>(ymd.day()),
            static_cast<unsigned>(secs / 3600), static_cast<unsigned>(secs / 60 % 60), static_cast<unsigned>(secs % 60),
            (in_day - seconds(secs)).count()};
}

void put_digits(std::string& out, std::int64_t value, int width) {
    char buf[20];
    // Fills from the right, so 7 in width 2 is "07". The value must not be negative nor the width
    // above 20; digits beyond the width are lost at the left, as 123 in width 2 gives "23".
    for (int i = width - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(buf, static_cast<std::size_t>(width));
}
}  // namespace

// The same form as the `t` member of a record.
std::string format_utc(platform::UtcTime time) {
    std::string out;
    append_utc(out, time);
    return out;
}

namespace {
void append_utc(std::string& out, platform::UtcTime time) {
    CivilTime c = civil(time);
    put_digits(out, c.year, 4);
    out += '-';
    put_digits(out, c.month, 2);
    out += '-';
    put_digits(out, c.day, 2);
    out += 'T';
    put_digits(out, c.hour, 2);
    out += ':';
    put_digits(out, c.minute, 2);
    out += ':';
    put_digits(out, c.second, 2);
    // The fraction is left out when it is zero and has six digits otherwise: "03:04:05" or, with
    // 120 microseconds, "03:04:05.000120". Readers of the log must accept both forms.
    if (c.micros != 0) {
        out += '.';
        put_digits(out, c.micros, 6);
    }
    out += "+00:00";
}
}  // namespace

// Example: "20240102T030405Z-4321-0123456789ab". The fixed-width time comes first so that text
// order is age order, on which retention relies. `hex12` must be 12 lower-case hex digits and
// `pid` not negative, or is_session_id refuses the id and files named with it are not recognised
// as managed.
std::string make_session_id(platform::UtcTime start, std::int64_t pid, string_view hex12) {
    CivilTime c = civil(start);
    std::string out;
    put_digits(out, c.year, 4);
    put_digits(out, c.month, 2);
    put_digits(out, c.day, 2);
    out += 'T';
    put_digits(out, c.hour, 2);
    put_digits(out, c.minute, 2);
    put_digits(out, c.second, 2);
    out += "Z-";
    out += std::to_string(pid);
    out += '-';
    out += hex12;
    return out;
}

bool is_session_id(string_view text) {
    // yyyymmddThhmmssZ-<pid>-<12 hex>
    if (text.size() < 16 + 1 + 1 + 1 + 12) return false;
    // The length test above keeps these positions in range. The shape is tested, not whether the
    // date exists.
    if (!is_digits(text.substr(0, 8)) || text[8] != 'T' || !is_digits(text.substr(9, 6)) || text[15] != 'Z' ||
        text[16] != '-')
        return false;
    string_view rest = text.substr(17);
    // The first dash ends the pid. A further dash would fall into the tail, where it is no hex
    // digit.
    auto dash = rest.find('-');
    if (dash == string_view::npos || !is_digits(rest.substr(0, dash))) return false;
    string_view tail = rest.substr(dash + 1);
    return tail.size() == 12 && is_lower_hex(tail);
}

// "ns::Error<a::b>" gives "Error". Searching for "::" with the arguments still in place would find
// the one inside them and give "b>".
std::string last_identifier(string_view type_name) {
    // Drop template arguments ("ns::Error<int>" is "ns::Error"), then keep what follows the last "::".
    std::string plain;
    int depth = 0;
    for (char c : type_name) {
        // Counting the depth handles nested arguments; text is kept only at depth 0. A stray ">"
        // leaves the depth at 0, so the rest of the name is not swallowed.
        if (c == '<')
            ++depth;
        else if (c == '>')
            depth = depth > 0 ? depth - 1 : 0;
        else if (depth == 0)
            plain += c;
    }
    auto colons = plain.rfind("::");
    return colons == std::string::npos ? plain : plain.substr(colons + 2);
}

std::string exception_class_name(const std::exception& error) {
    // A CodedError names its own kind, which takes precedence over its C++ class name.
    if (const auto* coded = dynamic_cast<const CodedError*>(&error)) return std::string(coded->kind());
    // typeid on a reference to a polymorphic class gives the type that was thrown, not
    // std::exception.
    return last_identifier(platform::type_name(typeid(error)));
}

std::string exception_class_name(std::exception_ptr error) {
    // rethrow_exception must not be given a null pointer, so that case is answered first.
    if (!error) return "Exception";
    try {
        // An exception_ptr does not show its object; throwing it again and catching it here is how
        // the type is reached.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return exception_class_name(e);
    } catch (...) {
        // Something not derived from std::exception was thrown, such as an int; its type is taken
        // from the exception now being handled.
        return last_identifier(platform::exception_type_name(std::current_exception()));
    }
}

std::string build_record(string_view name, const base::json::Json& fields, const RecordContext& context) {
    std::string line;
    // Room for a usual record, so that the line seldom has to grow while members are appended.
    line.reserve(512);
    append_record(line, name, fields, context);
    return line;
}

// Adds one object at the end of `line` and leaves what is there untouched. No line end is written;
// that is left to the caller.
void append_record(std::string& line, string_view name, const base::json::Json& fields, const RecordContext& context) {
    const bool listed_kind = std::find(KINDS.begin(), KINDS.end(), name) != KINDS.end();
    // Goes by the name as given, so an unlisted "drive_" name may still carry an outcome although
    // its kind is written as "event".
    const bool drive_event = name.starts_with("drive_");

    // A null pointer means that the caller did not give the member; a JSON null is a pointer to a
    // value, and the rules treat the two differently. The pointers refer into `fields`, which must
    // not change until the record is written.
    std::array<const base::json::Json*, MEMBER_COUNT> given{};
    // Anything but an object counts as no fields at all; the record is still written with its
    // fixed members.
    if (fields.is_object()) {
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            std::size_t slot = slot_of(it.key());
            // A key outside MEMBERS has no slot and is dropped here, before its value is looked
            // at.
            if (slot < MEMBER_COUNT) given[slot] = &it.value();
        }
    }

    LineWriter w(line);
    w.text("kind", listed_kind ? name : "event");
    // An unlisted name does not appear in clear: the kind becomes "event" and event_id holds the
    // hash of the name, unless the context brings an id of its own, which is written as it is.
    if (!listed_kind || name == "event") {
        if (context.event_id.empty()) w.hashed("event_id", name);
        else w.text("event_id", context.event_id);
    }

    // These remember which members the loop has written, so that the defaults at the end fill the
    // gaps without repeating a key.
    bool wrote_operation_id = false, wrote_build_id = false, wrote_digest = false, wrote_pid = false,
         wrote_generation = false;
    // Walking the slots and not the caller's object gives every record the same order of members.
    for (std::size_t slot = 0; slot < MEMBER_COUNT; ++slot) {
        const base::json::Json* v = given[slot];
        if (v == nullptr) continue;
        const Member& m = MEMBERS[slot];
        // Rules that yield a text set this and share the one write after the switch; the others
        // write for themselves and leave it empty.
        std::optional<string_view> value;
        switch (m.rule) {
            case Rule::hashed:
                // A null id is not hashed. operation_id and build_id then get a plain null at the
                // end, while op_id is left out.
                if (v->is_null()) break;
                w.hashed(m.key, *v);
                if (m.key == "operation_id") wrote_operation_id = true;
                if (m.key == "build_id") wrote_build_id = true;
                break;
            case Rule::number:
                // A refused number drops the member, but pid and account_generation still get
                // their defaults after the loop.
                if (auto number = admitted_number(*v)) {
                    // A caller's pid never survives; the member keeps the place it was given.
                    if (slot == SLOT_PID) {
                        w.integer(m.key, context.pid);
                        wrote_pid = true;
                    } else {
                        w.raw(m.key, *number);
                    }
                    if (slot == SLOT_ACCOUNT_GENERATION) wrote_generation = true;
                }
                break;
            case Rule::boolean:
                // Strictly a JSON boolean: 1 or "true" is dropped.
                if (v->is_boolean()) w.raw(m.key, v->get<bool>() ? "true" : "false");
                break;
            case Rule::src: value = exactly_listed(*v, SRCS); break;
            case Rule::layer: value = exactly_listed(*v, LAYERS); break;
            case Rule::status_code: value = exactly_listed(*v, STATUSES); break;
            case Rule::outcome:
                if (drive_event) value = exactly_listed(*v, DRIVE_OUTCOMES);
                break;
            case Rule::digest:
                // The length is tested first because is_lower_hex accepts any length.
                // config_digest is the one member with this rule, so wrote_digest speaks for it
                // alone.
                if (const std::string* s = text_of(*v); s != nullptr && s->size() == 64 && is_lower_hex(*s)) {
                    value = *s;
                    wrote_digest = true;
                }
                break;
            case Rule::where:
                // The key changes as well: a given `where` appears as where_id, and its text stays
                // out of the record.
                if (!v->is_null()) w.hashed("where_id", *v);
                break;
            case Rule::stage: value = cut_and_listed(*v, STAGES); break;
            case Rule::reason: value = cut_and_listed(*v, REASONS); break;
            case Rule::code: value = cut_and_listed(*v, CODES); break;
            case Rule::detail: value = cut_and_listed(*v, DETAILS); break;
            case Rule::auth_code: value = cut_and_listed(*v, AUTH_CODES); break;
            case Rule::exc: {
                const std::string* s = text_of(*v);
                // A value that is no identifier, even a null, is replaced by "Exception" and not
                // dropped, so the record still shows that an exception was named.
                value = s != nullptr && is_identifier(*s) ? string_view(*s) : string_view("Exception");
                break;
            }
        }
        // An empty value means that the rule refused the field. The view still points into
        // `fields` or a constant, so nothing is copied before this.
        if (value) w.text(m.key, *value);
    }

    w.time("t", context.now);
    w.text("role", context.role);
    w.text("session_id", context.session_id);
    // pid stands here unless the caller gave a number for it; then it was written at its place in
    // the loop, with the same context value.
    if (!wrote_pid) w.integer("pid", context.pid);
    w.text("app_version", APP_VERSION);
    // These members are present in every record: the ids and the digest as a JSON null, the
    // generation as 0, when the caller gave nothing that was admitted.
    if (!wrote_operation_id) w.raw("operation_id", "null");
    if (!wrote_build_id) w.raw("build_id", "null");
    if (!wrote_digest) w.raw("config_digest", "null");
    if (!wrote_generation) w.integer("account_generation", 0);
    w.finish();
}

}  // namespace tarnwick::foundation::log
