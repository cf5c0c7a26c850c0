/*
 * Turns failed server replies into verdicts (update required, busy, feature off, auth rate limit,
 * other) and remembers what they imply for later calls. endpoint and classify work on their
 * arguments alone; observe stores a verdict, where a recognised code pauses a feature and a bare
 * busy reply leaves only a hint. observe_response runs that chain for a reply just received, while
 * read_app_gate feeds the same observe from a reply the caller fetches. The remembered state sits
 * behind one mutex, with deadlines on the monotonic clock that are dropped when a reader finds
 * them expired. The update-required flag is different: once set, no method here clears it.
 */
#include "backend/server_gate.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "foundation/log.h"
#include "foundation/text.h"

namespace tarnwick::backend::server_gate {
namespace {

using platform::MonoTime;
using platform::UtcTime;

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// A linear search where the first match wins. An empty result means the code is not one this
// client knows, and callers then treat it as if the server had sent no code.
std::optional<std::string_view> code_kind(std::string_view code) {
    for (const auto& [c, k] : CODES)
        if (c == code) return k;
    return std::nullopt;
}

bool is_feature(std::string_view f) { return in(FEATURES, f); }

// A body that is no object, a missing member and a member of another type all give the same empty
// result, so callers can probe untrusted JSON without checking its shape first.
std::optional<std::string> text_member(const Json& body, std::string_view name) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find(std::string(name));
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Empty text counts as not digits. Callers rely on that to reject empty parts before std::stoi,
// which would throw on them.
bool is_ascii_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- HTTP dates: IMF-fixdate, RFC 850 and asctime forms; a date without a known zone is UTC.

std::optional<int> month_number(std::string_view name) {
    static constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                              "jul", "aug", "sep", "oct", "nov", "dec"};
    // Only the first three letters count, in any case: "November" becomes "nov" and gives 11. A
    // weekday such as "Monday" gives "mon", which is no month, so weekdays fall through.
    if (name.size() < 3) return std::nullopt;
    std::string low;
    // The cast to unsigned char matters because tolower is undefined for negative char values,
    // which non-ASCII bytes can produce.
    for (char c : name.substr(0, 3)) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::size_t i = 0; i < kMonths.size(); ++i)
        if (kMonths[i] == low) return static_cast<int>(i) + 1;
    return std::nullopt;
}

// Accepts "hh:mm" or "hh:mm:ss"; with two parts the seconds are 0. The outputs may already be
// written when the range check fails, so a caller must not use them after false.
bool parse_clock(std::string_view t, int& h, int& m, int& s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The loop runs one step past the end so that the last part is closed like the others.
    for (std::size_t i = 0; i <= t.size(); ++i) {
        if (i == t.size() || t[i] == ':') {
            parts.push_back(t.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.size() < 2 || parts.size() > 3) return false;
    // Two digits at most keeps std::stoi within range, and an empty part, as in "8::10", is
    // refused here.
    for (auto p : parts)
        if (!is_ascii_digits(p) || p.size() > 2) return false;
    h = std::stoi(std::string(parts[0]));
    m = std::stoi(std::string(parts[1]));
    s = parts.size() == 3 ? std::stoi(std::string(parts[2])) : 0;
    // Second 60 is let through for leap seconds; the date arithmetic later carries it into the
    // next minute.
    return h <= 23 && m <= 59 && s <= 60;
}

// Gives the zone's distance from UTC in seconds, east positive: "-0530" is 5 * 3600 + 30 * 60 =
// 19800, returned as -19800. Names are matched in any case, and an unknown one gives no value.
std::optional<int> zone_offset_s(std::string_view z) {
    if ((z.size() == 5) && (z[0] == '+' || z[0] == '-') && is_ascii_digits(z.substr(1))) {
        int hh = std::stoi(std::string(z.substr(1, 2))), mm = std::stoi(std::string(z.substr(3, 2)));
        int off = hh * 3600 + mm * 60;
        return z[0] == '-' ? -off : off;
    }
    static constexpr std::array<std::pair<std::string_view, int>, 12> kZones{{{"UT", 0},
                                                                              {"UTC", 0},
                                                                              {"GMT", 0},
                                                                              {"Z", 0},
                                                                              {"EST", -5},
                                                                              {"EDT", -4},
                                                                              {"CST", -6},
                                                                              {"CDT", -5},
                                                                              {"MST", -7},
                                                                              {"MDT", -6},
                                                                              {"PST", -8},
                                                                              {"PDT", -7}}};
    std::string up;
    for (char c : z) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& [name, hours] : kZones)
        if (name == up) return hours * 3600;
    return std::nullopt;
}

// Splits the text on spaces, tabs and commas, then recognises each token by its shape rather than
// its position, which is how one loop reads all three forms. Day, month, year and a clock time are
// required; the zone is optional.
std::optional<UtcTime> parse_http_date(std::string_view text) {
    std::vector<std::string> tokens;
    std::string cur;
    for (char c : text) {
        if (c == ' ' || c == ',' || c == '\t') {
            if (!cur.empty()) tokens.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) tokens.push_back(std::move(cur));
    // "06-Nov-94" (RFC 850) becomes three tokens.
    std::vector<std::string> flat;
    for (auto& t : tokens) {
        auto d1 = t.find('-');
        // A leading dash is not split, so a numeric zone such as "-0500" stays one token for
        // zone_offset_s.
        if (d1 != std::string::npos && d1 > 0 && t.find('-', d1 + 1) != std::string::npos && !is_ascii_digits(t)) {
            auto d2 = t.find('-', d1 + 1);
            flat.push_back(t.substr(0, d1));
            flat.push_back(t.substr(d1 + 1, d2 - d1 - 1));
            flat.push_back(t.substr(d2 + 1));
        } else {
            flat.push_back(t);
        }
    }
    std::optional<int> day, month, year, offset;
    int h = -1, mi = 0, s = 0;
    for (const auto& t : flat) {
        if (t.find(':') != std::string::npos) {
            // h stays -1 until a clock is read, so this also refuses a second one.
            if (h >= 0 || !parse_clock(t, h, mi, s)) return std::nullopt;
        } else if (is_ascii_digits(t)) {
            // Long digit runs are swapped for a fixed number so that std::stoi cannot overflow.
            // Such a token matches neither the day nor the year lengths below, so the date is
            // refused.
            int v = std::stoi(t.size() > 6 ? std::string("9999999") : t);
            // The first short number is the day unless a year came before it. In "06 Nov 94" the
            // 06 is the day and 94, being above 68, becomes 1994; a two-digit 68 would become
            // 2068. In the asctime form the day 6 comes first and the four-digit year last.
            if (!day && t.size() <= 2 && !year) day = v;
            else if (!year && (t.size() == 2 || t.size() == 4)) year = t.size() == 2 ? (v > 68 ? 1900 + v : 2000 + v) : v;
            else if (!day && t.size() <= 2) day = v;
            else return std::nullopt;
        } else if (auto mo = month_number(t); mo && !month && t.size() <= 9) {
            month = mo;
        } else if (auto z = zone_offset_s(t)) {
            offset = z;
        } else if (!month && !day) {
            continue;  // a weekday name
        } else {
            continue;  // an unknown zone name counts as UTC
        }
    }
    if (!day || !month || !year || h < 0) return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                    std::chrono::day(static_cast<unsigned>(*day))};
    // Catches days the month does not have, such as 31 February, which the token loop lets
    // through.
    if (!ymd.ok()) return std::nullopt;
    // The offset is subtracted because it says how far local time is ahead of UTC: 10:00 EST has
    // the offset -18000 and becomes 15:00 UTC.
    auto tp = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s) -
              std::chrono::seconds(offset.value_or(0));
    return std::chrono::time_point_cast<UtcTime::duration>(tp);
}

Verdict other_verdict() {
    Verdict v;
    v.kind = std::string(kind::OTHER);
    return v;
}

double clamp_wait(double s) { return std::clamp(s, RETRY_AFTER_MIN_S, RETRY_AFTER_MAX_S); }

std::chrono::steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// The label is the optional build part after "+", kept as two numbers so that pair comparison
// orders it by the first and then the second.
struct Version {
    int x, y, z;
    std::optional<std::pair<int, int>> label;
};

// Takes exactly three dotted numbers of one to three digits, optionally followed by "+", eight
// digits, a dot and two digits. "1.4.2+20300105.07" gives 1, 4, 2 and the label (20300105, 7).
// Anything else gives no value, including a bare trailing "+".
std::optional<Version> parse_version(std::string_view v) {
    std::string_view core = v, label;
    if (auto plus = v.find('+'); plus != std::string_view::npos) {
        core = v.substr(0, plus);
        label = v.substr(plus + 1);
        if (label.size() != 11 || label[8] != '.' || !is_ascii_digits(label.substr(0, 8)) ||
            !is_ascii_digits(label.substr(9)))
            return std::nullopt;
    }
    int nums[3];
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        // The third part runs to the end of the core, so a fourth number leaves a dot inside it
        // and fails the digit test.
        std::size_t end = i < 2 ? core.find('.', start) : core.size();
        if (end == std::string_view::npos) return std::nullopt;
        auto part = core.substr(start, end - start);
        if (!is_ascii_digits(part) || part.size() > 3) return std::nullopt;
        nums[i] = std::stoi(std::string(part));
        start = end + 1;
    }
    Version out{nums[0], nums[1], nums[2], std::nullopt};
    if (!label.empty())
        out.label = std::pair{std::stoi(std::string(label.substr(0, 8))), std::stoi(std::string(label.substr(9)))};
    return out;
}

// The Retry-After header, else the body's retry_after.
std::optional<double> retry_after_of(const Json& body, const Headers& headers, std::optional<UtcTime> now) {
    if (auto h = platform::header_value(headers, contract::HEADER_RETRY_AFTER)) {
        // A header that cannot be read does not end the search; the body's value still gets its
        // turn.
        if (auto v = parse_retry_after(Json(*h), now)) return v;
    }
    if (body.is_object() && body.contains(std::string(contract::FIELD_RETRY_AFTER)))
        return parse_retry_after(body.at(std::string(contract::FIELD_RETRY_AFTER)), now);
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> notice_text(std::string_view key) {
    if (key == "update_required")
        return "새 버전으로 업데이트해 주세요. 지금 버전은 곧(또는 이미) 서버가 받지 않아요.";
    if (key == "update_recommended") return "새 버전이 나왔어요. 업데이트해 주세요.";
    if (key == "maintenance") return "서버 점검 중이에요. 일부 기능이 잠시 멈출 수 있어요.";
    if (key == "service_paused") return "사용량이 많아 일부 기능을 잠시 쉬고 있어요. 잠시 뒤 다시 시도해 주세요.";
    return std::nullopt;
}

// Reads a wait in seconds from a number, a digit string or an HTTP date, and clamps it to the
// allowed range. A date is turned into its distance from `now`: 08:49:37 seen at 08:49:07 gives 30
// before clamping. Booleans, null, non-finite numbers, negative waits and dates already past give
// no value, so the caller's default applies.
std::optional<double> parse_retry_after(const Json& value, std::optional<UtcTime> now) {
    std::optional<double> seconds_value;
    if (value.is_boolean() || value.is_null()) return std::nullopt;
    if (value.is_number()) {
        double v = value.get<double>();
        if (!std::isfinite(v)) return std::nullopt;
        seconds_value = v;
    } else if (value.is_string()) {
        std::string t = foundation::text::trim(value.get<std::string>());
        if (t.empty()) return std::nullopt;
        // A longer run of digits goes to the date parser, which refuses it, so it ends as no value
        // rather than a huge wait.
        if (is_ascii_digits(t) && t.size() <= 10) {
            seconds_value = std::stod(t);
        } else {
            auto date = parse_http_date(t);
            if (!date) return std::nullopt;
            UtcTime at = now.value_or(std::chrono::system_clock::now());
            seconds_value = std::chrono::duration<double>(*date - at).count();
        }
    } else {
        return std::nullopt;
    }
    if (*seconds_value < 0) return std::nullopt;
    return clamp_wait(*seconds_value);
}

// Compares numerically, so "1.4.2" is below "1.10.0" because 4 < 10. The labels decide only when
// the three numbers are equal and both sides carry one. A version that cannot be parsed is never
// below, so a malformed minimum cannot demand an update.
bool version_below(std::string_view version, std::string_view minimum) {
    auto a = parse_version(version), b = parse_version(minimum);
    if (!a || !b) return false;
    if (std::tie(a->x, a->y, a->z) != std::tie(b->x, b->y, b->z))
        return std::tie(a->x, a->y, a->z) < std::tie(b->x, b->y, b->z);
    if (a->label && b->label) return *a->label < *b->label;
    return false;
}

// Reads the scope and feature from the path: ".../functions/v1/name?x=1" splits into functions, v1
// and name once the query is cut. An edge function absent from EDGE_FEATURES still gets the edge
// scope but no feature. Other paths give no value, and observe_response then ignores the reply.
std::optional<Endpoint> endpoint(std::string_view url) {
    auto scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view path = rest.substr(slash);
    if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
    std::vector<std::string_view> segs;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            // Empty segments are skipped, so doubled slashes do not shift the positions tested
            // below.
            if (i > start) segs.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    if (segs.size() >= 2 && segs[1] == "v1") {
        if (segs[0] == "functions" && segs.size() >= 3) {
            Endpoint e{"edge", std::nullopt};
            for (const auto& [name, feature] : EDGE_FEATURES)
                if (name == segs[2]) e.feature = std::string(feature);
            return e;
        }
        if (segs[0] == "auth") return Endpoint{"auth", std::nullopt};
        if (segs[0] == "rest") return Endpoint{"rest", std::string("rest")};
    }
    return std::nullopt;
}

// Decides from the reply alone and changes no stored state. A recognised code outranks the status;
// without one, only 429 or 503 with a readable wait counts as busy. Statuses from 200 to 399
// return the default verdict, while 0, used for a failure with no status, goes through the same
// tests as an error.
Verdict classify(int status, const Json& raw_body, const Headers& headers, std::string_view scope,
                 const std::optional<std::string>& feature, std::optional<UtcTime> now) {
    Verdict v;
    if (status >= 200 && status <= 399) return v;
    const Json body = raw_body.is_object() ? raw_body : Json::object();
    v.retry_after = retry_after_of(body, headers, now);

    // Auth replies are settled here, before the general code table, so they can only become a rate
    // limit or other and never pause a feature.
    if (scope == "auth") {
        auto code = text_member(body, contract::FIELD_CODE);
        if (!code) code = text_member(body, contract::FIELD_ERROR_CODE);
        bool rate_code = code && in(AUTH_RATE_CODES, *code);
        v.kind = (status == 429 || rate_code) ? kind::AUTH_RATE_LIMITED : kind::OTHER;
        if (v.kind == kind::AUTH_RATE_LIMITED && rate_code) v.code = code;
        return v;
    }

    std::optional<std::string> code;
    // Only a code listed in CODES is accepted, so an unknown value in the first member does not
    // hide a known one in the second.
    for (auto member : {contract::FIELD_CODE, contract::FIELD_ERROR}) {
        auto c = text_member(body, member);
        if (c && code_kind(*c)) {
            code = c;
            break;
        }
    }
    // Some replies carry a generic wrapper code and put the real one in the message. The message
    // is trusted as a code only under such a wrapper and only when it is itself a known code.
    if (!code) {
        auto c = text_member(body, contract::FIELD_CODE);
        auto m = text_member(body, contract::FIELD_MESSAGE);
        if (c && in(WRAPPER_CODES, *c) && m && code_kind(*m)) code = m;
    }
    for (auto member : {std::string_view("notice"), contract::FIELD_HINT}) {
        auto n = text_member(body, member);
        if (n && in(NOTICE_KEYS, *n)) {
            v.notice = n;
            break;
        }
    }
    if (code) {
        std::string_view k = *code_kind(*code);
        v.kind = std::string(k);
        v.code = code;
        if (k == kind::UPDATE_REQUIRED) {
            v.feature.reset();
        } else if (k == kind::FEATURE_OFF) {
            // The feature named in the body wins over the caller's, because the endpoint called
            // need not be the one switched off. A name outside FEATURES is ignored and the
            // caller's feature stays.
            v.feature = feature;
            for (auto member : {std::string_view("feature"), contract::FIELD_DETAILS}) {
                auto f = text_member(body, member);
                if (f && is_feature(*f)) {
                    v.feature = f;
                    break;
                }
            }
        } else {
            v.feature = feature;
        }
        return v;
    }
    // A notice counts only beside a recognised code.
    v.notice.reset();
    // The verdict carries no code on purpose of its branch: observe reads that absence as a hint
    // and does not block the feature.
    if ((status == 429 || status == 503) && v.retry_after) {
        v.kind = std::string(kind::BUSY);
        v.feature = feature;
        return v;
    }
    v.kind = std::string(kind::OTHER);
    return v;
}

// Maps an edge reply to the reason shown for it. A busy verdict drawn from the status alone has no
// code and therefore gives no reason.
std::optional<std::string> edge_reason(const Json& status, const Json& data) {
    if (!status.is_number_integer() || status.get<long long>() < 400) return std::nullopt;
    Verdict v = classify(static_cast<int>(status.get<long long>()), data, {}, "edge");
    if (!v.code) return std::nullopt;
    if (v.kind == kind::UPDATE_REQUIRED) return std::string("app_update_required");
    if (v.kind == kind::BUSY || v.kind == kind::FEATURE_OFF) return std::string("server_busy");
    return std::nullopt;
}

RejectionMemory::RejectionMemory(platform::Clock& clock) : clock_(clock) {}

// Failures without ClassifiableFailure, and anything thrown while reading the facts, come out as
// other, so a caller handling one error does not meet a second.
Verdict RejectionMemory::classify_exception(const std::exception& error, std::string_view scope,
                                            const std::optional<std::string>& feature) {
    try {
        const auto* described = dynamic_cast<const ClassifiableFailure*>(&error);
        if (!described) return other_verdict();
        FailureFacts facts = described->failure_facts();
        int status = facts.status.value_or(0);
        // The parsed reply is preferred; the failure's own fields stand in when there is no reply
        // object.
        Json body = (facts.reply_json && facts.reply_json->is_object()) ? *facts.reply_json : facts.fields;
        Verdict v = classify(status, body, facts.headers, scope, feature);
        // A rest failure without its own wait borrows what is left of an earlier rest pause or
        // hint. retry_hint takes the mutex, so this method must not be called with it held.
        if ((v.kind == kind::BUSY || v.kind == kind::FEATURE_OFF) && !v.retry_after && scope == "rest") {
            double hint = retry_hint("rest");
            if (hint > 0) v.retry_after = hint;
        }
        return v;
    } catch (...) {
        return other_verdict();
    }
}

// A null pointer throws nothing and drops to the last return, as does an exception not derived
// from std::exception.
Verdict RejectionMemory::classify_exception(std::exception_ptr error, std::string_view scope,
                                            const std::optional<std::string>& feature) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return classify_exception(e, scope, feature);
    } catch (...) {
    }
    return other_verdict();
}

std::optional<std::string> RejectionMemory::exception_reason(const std::exception& error) {
    Verdict v = classify_exception(error);
    if (!v.code) return std::nullopt;
    if (v.kind == kind::UPDATE_REQUIRED) return std::string("app_update_required");
    if (v.kind == kind::BUSY || v.kind == kind::FEATURE_OFF) return std::string("server_busy");
    return std::nullopt;
}

// The caller must hold mutex_. An expired pause is erased here, and a deadline equal to `now`
// counts as expired. After true, the entry is sure to exist for as long as the lock is held, which
// is why callers index blocked_ directly.
bool RejectionMemory::live_pause_locked(const std::string& feature, MonoTime now) {
    auto it = blocked_.find(feature);
    if (it == blocked_.end()) return false;
    if (it->second.until <= now) {
        blocked_.erase(it);
        return false;
    }
    return true;
}

// Stores what the verdict implies and returns it unchanged. Log fields are gathered under the lock
// and written after it is released. Update, busy and pause events are logged only when the state
// begins, so repeated refusals do not fill the log; auth rate limits are logged each time.
Verdict RejectionMemory::observe(const Verdict& verdict, const std::optional<std::string>& feature,
                                 std::optional<int> status, const Json& body, std::string_view source) {
    std::optional<Json> log_fields;
    {
        std::lock_guard lock(mutex_);
        MonoTime now = clock_.monotonic();
        Json http_status = status ? Json(*status) : Json(nullptr);
        if (verdict.kind == kind::UPDATE_REQUIRED) {
            if (!update_required_)
                log_fields = Json{{"reason", "app_update_required"}, {"where", source}, {"http_status", http_status}};
            update_required_ = true;
            notice_ = "update_required";
        } else if (verdict.kind == kind::AUTH_RATE_LIMITED) {
            if (verdict.retry_after) auth_until_ = now + seconds(*verdict.retry_after);
            log_fields = Json{{"reason", "auth_rate_limited"},
                              {"http_status", http_status},
                              {"retry_after_s", verdict.retry_after ? Json(*verdict.retry_after) : Json(nullptr)}};
        } else if (verdict.kind == kind::BUSY || verdict.kind == kind::FEATURE_OFF) {
            std::optional<std::string> target = verdict.feature ? verdict.feature : feature;
            // Without a known feature there is nothing to pause, so the verdict is passed back and
            // leaves no trace.
            if (target && is_feature(*target)) {
                double wait = clamp_wait(verdict.retry_after.value_or(
                    verdict.kind == kind::BUSY ? DEFAULT_WAIT_BUSY_S : DEFAULT_WAIT_FEATURE_OFF_S));
                Json rounded = static_cast<long long>(std::llround(wait));
                // No code means a hint: retry_hint reports it, but background_allowed and
                // edge_replay look only at blocked_ and go on as before.
                if (!verdict.code) {
                    auto it = hints_.find(*target);
                    bool live = it != hints_.end() && it->second > now;
                    MonoTime until = now + seconds(wait);
                    hints_[*target] = live ? std::max(until, it->second) : until;
                    if (!live)
                        log_fields = Json{{"reason", "busy"},
                                          {"where", *target},
                                          {"http_status", http_status},
                                          {"retry_after_s", rounded}};
                } else {
                    bool live = live_pause_locked(*target, now);
                    // The old deadline and replay are copied before the entry is overwritten
                    // below, so a report without a status, such as the app gate's, keeps the reply
                    // already recorded.
                    std::optional<Json> replay;
                    MonoTime old_until = now;
                    if (live) {
                        replay = blocked_[*target].replay;
                        old_until = blocked_[*target].until;
                    }
                    if (status && *status >= 400) {
                        // Only recognised codes are copied from the body into the replay; its
                        // other members are dropped.
                        Json data = Json::object();
                        if (body.is_object()) {
                            for (auto member : {contract::FIELD_ERROR, contract::FIELD_CODE}) {
                                auto v = text_member(body, member);
                                if (v && code_kind(*v)) data[std::string(member)] = *v;
                            }
                        }
                        replay = Json{{"status", "wire"}, {"http_status", *status}, {"data", data}, {"gate", "replayed"}};
                    }
                    // A live pause is never shortened: with 40 s left, a new wait of 15 s keeps
                    // the 40 s, while one of 60 s extends it.
                    blocked_[*target] = Pause{std::max(now + seconds(wait), old_until), verdict.kind, replay};
                    // The first notice stays. The update key is left out because it is tied to
                    // update_required_, which has its own branch.
                    if (verdict.notice && *verdict.notice != "update_required" && in(NOTICE_KEYS, *verdict.notice) &&
                        !notice_)
                        notice_ = verdict.notice;
                    if (!live)
                        log_fields = Json{{"reason", *verdict.code},
                                          {"where", *target},
                                          {"http_status", http_status},
                                          {"retry_after_s", rounded}};
                }
            }
        }
    }
    if (log_fields) foundation::log::event("server_gate", *log_fields);
    return verdict;
}

std::optional<Verdict> RejectionMemory::observe_response(std::string_view url, int status, const Json& body,
                                                         const Headers& headers) {
    if (status < 400) return std::nullopt;
    auto ep = endpoint(url);
    if (!ep) return std::nullopt;
    Verdict v = classify(status, body, headers, ep->scope, ep->feature);
    // Only edge bodies are handed on, since edge_replay is the one reader of the recorded reply.
    return observe(v, ep->feature, status, ep->scope == "edge" ? body : Json(nullptr), ep->scope);
}

// Gives a paused edge function's answer without a call, or no value when the call should go ahead.
// Rest and auth addresses are not replayed.
std::optional<Json> RejectionMemory::edge_replay(std::string_view url) {
    auto ep = endpoint(url);
    if (!ep || ep->scope != "edge" || !ep->feature) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (!live_pause_locked(*ep->feature, clock_.monotonic())) return std::nullopt;
    const Pause& p = blocked_[*ep->feature];
    if (p.replay) return *p.replay;
    // A pause set by the app gate has no recorded reply, so one is built in the same shape, with
    // the code under both "error" and "code" for readers of either.
    std::string code = p.kind == kind::FEATURE_OFF ? "feature_disabled" : "service_paused";
    return Json{{"status", "wire"}, {"http_status", 503}, {"gate", "replayed"}, {"data", {{"error", code}, {"code", code}}}};
}

// The rest pause is checked whatever features are asked for, so it stops all background work that
// consults this method.
bool RejectionMemory::background_allowed(std::initializer_list<std::string_view> features) {
    std::lock_guard lock(mutex_);
    if (update_required_) return false;
    MonoTime now = clock_.monotonic();
    if (live_pause_locked("rest", now)) return false;
    for (auto f : features)
        if (live_pause_locked(std::string(f), now)) return false;
    return true;
}

// Seconds left until the later of the feature's pause and its hint, or 0 when neither is live.
// With 20 s left on the pause and 35 s on the hint it gives 35.
double RejectionMemory::retry_hint(std::string_view feature) {
    std::lock_guard lock(mutex_);
    MonoTime now = clock_.monotonic();
    std::string f(feature);
    double best = 0;
    if (live_pause_locked(f, now)) best = platform::seconds_between(now, blocked_[f].until);
    if (auto it = hints_.find(f); it != hints_.end()) {
        if (it->second <= now) hints_.erase(it);
        else best = std::max(best, platform::seconds_between(now, it->second));
    }
    return best;
}

bool RejectionMemory::update_required() {
    std::lock_guard lock(mutex_);
    return update_required_;
}

std::optional<double> RejectionMemory::auth_retry_after() {
    std::lock_guard lock(mutex_);
    if (!auth_until_) return std::nullopt;
    MonoTime now = clock_.monotonic();
    if (*auth_until_ <= now) {
        auth_until_.reset();
        return std::nullopt;
    }
    return platform::seconds_between(now, *auth_until_);
}

std::optional<Json> RejectionMemory::ui_notice() {
    std::lock_guard lock(mutex_);
    // The update flag is looked at first, so it outranks any stored notice and still shows after
    // the notice has been reset.
    std::optional<std::string> key = update_required_ ? std::optional<std::string>("update_required") : notice_;
    if (!key) return std::nullopt;
    auto text = notice_text(*key);
    if (!text) return std::nullopt;
    return Json{{"key", *key}, {"text", std::string(*text)}, {"update_required", update_required_}};
}

bool RejectionMemory::app_gate_started() {
    std::lock_guard lock(mutex_);
    return gate_ != "not_started";
}

// Test and set under one lock, so of several threads asking at once only one gets true and does
// the read.
bool RejectionMemory::begin_app_gate_read() {
    std::lock_guard lock(mutex_);
    if (gate_ != "not_started") return false;
    gate_ = "pending";
    return true;
}

std::string RejectionMemory::gate_state() {
    std::lock_guard lock(mutex_);
    return gate_;
}

// Pauses, hints and the update flag survive this; only the gate state and the notice start afresh.
void RejectionMemory::reset_app_gate_for_tests() {
    std::lock_guard lock(mutex_);
    gate_ = "not_started";
    notice_.reset();
}

// Applies each part of the reply that has the expected type and skips the rest. Returns how many
// known features the flags switch off, including those already paused. It goes through observe,
// which locks by itself, so the mutex must not be held here.
int RejectionMemory::apply_app_gate(const Json& reply, std::string_view app_version) {
    // A reply may come as a single row in an array; the row is then used as the object.
    const Json& data = (reply.is_array() && reply.size() == 1) ? reply[0] : reply;
    if (!data.is_object()) return 0;
    if (auto it = data.find("min_supported"); it != data.end() && it->is_object()) {
        auto win = it->find(std::string(GATE_PLATFORM));
        if (win != it->end() && win->is_string() && version_below(app_version, win->get<std::string>())) {
            Verdict v{std::string(kind::UPDATE_REQUIRED), std::string("app_update_required"), std::nullopt,
                      std::nullopt, std::string("update_required")};
            observe(v, std::nullopt, std::nullopt, nullptr, "app_gate");
        }
    }
    if (auto n = text_member(data, "notice"); n && in(NOTICE_KEYS, *n)) {
        std::lock_guard lock(mutex_);
        // Runs after the version check, so a notice in the same reply cannot replace the update
        // notice just set.
        if (!update_required_) notice_ = n;
    }
    int switched_off = 0;
    if (auto it = data.find("flags"); it != data.end() && it->is_object()) {
        std::optional<double> retry;
        if (data.contains("retry_after")) retry = parse_retry_after(data.at("retry_after"));
        for (const auto& [name, value] : it->items()) {
            // Only an explicit false acts. A true flag does not lift a pause already running; that
            // one ends by its own deadline.
            if (!is_feature(name) || !value.is_boolean() || value.get<bool>()) continue;
            Verdict v{std::string(kind::FEATURE_OFF), std::string("feature_disabled"), name,
                      retry.value_or(DEFAULT_WAIT_FEATURE_OFF_S), std::nullopt};
            observe(v, name, std::nullopt, nullptr, "app_gate");
            ++switched_off;
        }
    }
    return switched_off;
}

// Runs the caller's read without holding the lock and records how it ended. A failed read becomes
// a state, not an exception, and leaves pauses and the update flag as they were.
std::string RejectionMemory::read_app_gate(const std::function<Json()>& call, std::string_view app_version) {
    Json reply;
    try {
        reply = call();
    } catch (const std::exception& e) {
        std::optional<int> status;
        std::optional<std::string> code;
        if (const auto* d = dynamic_cast<const ClassifiableFailure*>(&e)) {
            FailureFacts f = d->failure_facts();
            status = f.status;
            if (f.fields.is_object() && f.fields.contains("code") && f.fields["code"].is_string())
                code = f.fields["code"].get<std::string>();
        }
        // PGRST202 is PostgREST's code for a function it cannot find, so it is treated like a 404:
        // the gate is absent rather than broken.
        std::string state = (status == 404 || code == "PGRST202") ? "not_found" : "error";
        {
            std::lock_guard lock(mutex_);
            gate_ = state;
        }
        foundation::log::event("app_gate", Json{{"status", state}, {"http_status", status ? Json(*status) : Json(nullptr)}});
        return state;
    } catch (...) {
        std::lock_guard lock(mutex_);
        gate_ = "error";
        return gate_;
    }
    // The reply is applied before the state turns to "ok", so a thread that sees "ok" also sees
    // the pauses and the update flag it brought.
    int count = apply_app_gate(reply, app_version);
    bool on = update_required();
    {
        std::lock_guard lock(mutex_);
        gate_ = "ok";
    }
    foundation::log::event("app_gate", Json{{"status", "ok"}, {"count", count}, {"on", on}});
    return "ok";
}

// The language makes concurrent first calls wait for one construction, so all threads share the
// same memory.
RejectionMemory& memory() {
    static auto* m = new RejectionMemory();  // used by detached call threads: never destroyed
    return *m;
}

}  // namespace tarnwick::backend::server_gate
