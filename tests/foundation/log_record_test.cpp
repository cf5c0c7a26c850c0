/*
 * Pins the exact text of a log record by comparing whole lines as strings, so member order and
 * number spelling count as much as the values. Each table row passes through build, which parses
 * its fields and supplies a fixed role, session id, pid and time. The expected line is the row's
 * own members followed by tail, which spells what that fixed context and the defaults add. The
 * remaining tests cover what a record is made from: the time text, the session id, the role and
 * the class name of an exception.
 */
#include "foundation/log_record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "foundation/errors.h"
#include "base/json.h"

namespace tarnwick::foundation::log {
namespace {

using namespace std::chrono;

constexpr const char* kSession = "20260101T000000Z-4242-0123456789ab";
// A whole second, so the time in tail has no fraction; a fraction here would change the end of
// every expected line.
const platform::UtcTime kNoon = sys_days(year(2026) / 1 / 1) + hours(12);

// Fields text that does not parse fails the test but then counts as an empty object, so the loop
// over the table still reaches the rows after it. The context here must agree with tail: role ui,
// pid 4242 and noon appear in both.
std::string build(std::string_view name, std::string_view fields_json) {
    auto fields = base::json::parse(fields_json);
    EXPECT_TRUE(fields) << fields_json;
    return build_record(name, fields.value_or(base::json::Json::object()), {"ui", kSession, 4242, kNoon});
}

// The members every record ends with, in their order; `without` leaves out those already placed.
std::string tail(std::initializer_list<std::string_view> without = {}) {
    // A member that a row places earlier must not be spelled twice: tail({"pid"}) goes from
    // session_id straight to app_version. Only the five names asked for below have an effect;
    // tail({"role"}) would still print the role.
    auto skip = [&](std::string_view k) { return std::find(without.begin(), without.end(), k) != without.end(); };
    // Every later member brings its own leading comma, so any of the optional ones can drop out
    // without leaving a stray comma.
    std::string out = std::string(R"("t":"2026-01-01T12:00:00+00:00","role":"ui","session_id":")") + kSession + "\"";
    if (!skip("pid")) out += R"(,"pid":4242)";
    out += R"(,"app_version":"0.2.0")";
    // These defaults stand both for a field that was not given and for one that was refused, which
    // is why the row with an upper-case digest ends in the plain tail.
    if (!skip("operation_id")) out += R"(,"operation_id":null)";
    if (!skip("build_id")) out += R"(,"build_id":null)";
    if (!skip("config_digest")) out += R"(,"config_digest":null)";
    if (!skip("account_generation")) out += R"(,"account_generation":0)";
    return out + "}";
}

// One row of the table: name and fields go into build, and the result must equal expected to the
// last character.
struct Case {
    const char* what;
    std::string_view name;
    // Held as JSON text so that a row can give wrong types, such as "ms":"12", and members in an
    // order other than the one they are stored in.
    std::string fields;
    // Written in the spelling of the output, not of the input: 1e-7 goes in and 1e-07 is expected.
    // It is an owned string because rows are joined from literals, tail and kDigest.
    std::string expected;
};

// Has to stand above kCases: both are set up in the order of definition, and the rows copy this
// string. The round brackets matter too, since braces would make a string of the two characters
// '@' (64) and 'a'.
const std::string kDigest(64, 'a');

// Hashes are the first 24 hex digits of SHA-256, taken from an independent tool.
const Case kCases[] = {
    // kinds and event ids
    {"a listed kind is stored as itself", "lookup", "{}", R"({"kind":"lookup",)" + tail()},
    {"another name becomes kind event with its hash", "capture_boot_failed", R"({"stage":"offline"})",
     R"({"kind":"event","event_id":"020dabdfcc52986f7ac10832","stage":"offline",)" + tail()},
    {"the name event itself also carries its hash", "event", "{}",
     R"({"kind":"event","event_id":"b8e1f80bd70ae0784c7855a4",)" + tail()},
    // hashed identifiers
    {"identifiers are hashed; null ones are left out", "save", R"({"operation_id":"op-1","op_id":null,"build_id":12})",
     R"({"kind":"save","operation_id":"71a0ef7195df486543f63f0c","build_id":"6b51d431df5d7f141cbececc",)" +
         tail({"operation_id", "build_id"})},
    {"where is stored only as its hash", "caught", R"({"where":"lookup.fetch"})",
     R"({"kind":"caught","where_id":"2d4f5b5b996d9fa996e9abb6",)" + tail()},
    // numbers
    {"numbers keep their order; 0 stays; text, boolean and 10^12 go", "lookup",
     R"({"cpu_s":0.25,"senses":-999999999999,"ms":"12","length":true,"chars":1000000000000,"count":0,"rss_mb":1e-7})",
     R"({"kind":"lookup","count":0,"senses":-999999999999,"rss_mb":1e-07,"cpu_s":0.25,)" + tail()},
    {"-10^12 and fractions just past the limit go", "lookup",
     R"({"count":-1000000000000,"ms":999999999999.5,"ms_look":1e12})",
     R"({"kind":"lookup","ms":999999999999.5,)" + tail()},
    {"a caller's pid keeps its place but never its value", "capture", R"({"chars":4,"pid":1,"ms_boot":3,"count":2})",
     R"({"kind":"capture","count":2,"ms_boot":3,"pid":4242,"chars":4,)" + tail({"pid"})},
    {"a given account generation keeps its place", "save", R"({"http_status":200,"account_generation":7})",
     R"({"kind":"save","account_generation":7,"http_status":200,)" + tail({"account_generation"})},
    {"an account generation that is not a number becomes 0 at the end", "save", R"({"account_generation":"7"})",
     R"({"kind":"save",)" + tail()},
    // booleans and listed values
    {"booleans only as booleans", "http_config", R"({"on":true,"success":1,"available":false,"configured":"yes"})",
     R"({"kind":"http_config","available":false,"on":true,)" + tail()},
    {"src and layer from their lists", "capture", R"({"layer":"watching","src":"circle_menu"})",
     R"({"kind":"capture","src":"circle_menu","layer":"watching",)" + tail()},
    {"unlisted src and layer go", "capture", R"({"src":"tray","layer":"Enabled"})", R"({"kind":"capture",)" + tail()},
    {"status and error code match exactly, no cut", "save", R"({"status":"ok","error_code":"FATAL:x"})",
     R"({"kind":"save","status":"ok",)" + tail()},
    {"outcome only for drive events", "drive_ai_answer", R"({"outcome":"fire"})",
     R"({"kind":"event","event_id":"2fa68b79b4e8e56bc21d0963","outcome":"fire",)" + tail()},
    {"outcome of another event goes", "lookup", R"({"outcome":"fire"})", R"({"kind":"lookup",)" + tail()},
    {"outcome not in the drive list goes", "drive_ai_answer", R"({"outcome":"exploded"})",
     R"({"kind":"event","event_id":"2fa68b79b4e8e56bc21d0963",)" + tail()},
    {"config digest of 64 lower-case hex digits", "http_config", R"({"config_digest":")" + kDigest + R"("})",
     R"({"kind":"http_config","config_digest":")" + kDigest + R"(",)" + tail({"config_digest"})},
    {"upper-case digest goes and the record says null", "http_config",
     R"({"config_digest":")" + std::string(64, 'A') + R"("})", R"({"kind":"http_config",)" + tail()},
    // cuts
    {"spawn: followed by a failure kind counts as spawn", "x", R"({"reason":"spawn:OSError"})",
     R"({"kind":"event","event_id":"2d711642b726b04401627ca9","reason":"spawn",)" + tail()},
    {"a stage whose part before : is unlisted goes", "x", R"({"stage":"nope:offline"})",
     R"({"kind":"event","event_id":"2d711642b726b04401627ca9",)" + tail()},
    {"code, detail and auth code are cut and tested", "x",
     R"({"code":"local_busy:12","detail":"timeout","auth_code":"weak_password:x"})",
     R"({"kind":"event","event_id":"2d711642b726b04401627ca9","code":"local_busy","detail":"timeout","auth_code":"weak_password",)" +
         tail()},
    {"every code is a reason too, reason extras are no code", "x", R"({"reason":"locate_failed","code":"signal"})",
     R"({"kind":"event","event_id":"2d711642b726b04401627ca9","reason":"locate_failed",)" + tail()},
    {"listed values that are not text go", "x", R"({"stage":1,"reason":null,"detail":["timeout"]})",
     R"({"kind":"event","event_id":"2d711642b726b04401627ca9",)" + tail()},
    {"an empty reason is not listed", "x", R"({"reason":":x"})",
     R"({"kind":"event","event_id":"2d711642b726b04401627ca9",)" + tail()},
    // exception class
    {"exc as given when an identifier", "caught", R"({"exc":"out_of_range"})",
     R"({"kind":"caught","exc":"out_of_range",)" + tail()},
    {"exc that is no identifier becomes Exception", "caught", R"({"exc":"std::out_of_range"})",
     R"({"kind":"caught","exc":"Exception",)" + tail()},
    {"exc of 65 characters becomes Exception", "caught", R"({"exc":")" + std::string(65, 'e') + R"("})",
     R"({"kind":"caught","exc":"Exception",)" + tail()},
    // what never survives
    {"user text, addresses, messages and titles go", "lookup",
     R"({"text":"my secret words","url":"https://x.test/?q=1","message":"boom","title":"한글","kind":"save","t":"x","role":"capture","session_id":"s","app_version":"9"})",
     R"({"kind":"lookup",)" + tail()},
    // the whole order
    {"every member in its fixed order", "drive_page_upload",
     R"({"exc":"DriveError","auth_code":"network","detail":"empty","code":"not_pdf","reason":"timeout","stage":"login",)"
     R"("where":"w","config_digest":")" +
         kDigest +
         R"(","outcome":"ok","error_code":"UNKNOWN","status":"error",)"
         R"("layer":"enabled","src":"ui","on":false,"cleanup_incomplete":true,"threads":3,"cpu_s":1.5,"pid":77,)"
         R"("account_generation":2,"build_id":"b-9","op_id":"op-2","operation_id":"op-1"})",
     R"({"kind":"event","event_id":"d674d45fcb0839fc27c78265","operation_id":"71a0ef7195df486543f63f0c",)"
     R"("op_id":"e85fddc91eb032ab01ba4273","build_id":"b4fd2a7d090aed37c23709b8","account_generation":2,"pid":4242,)"
     R"("cpu_s":1.5,"threads":3,"cleanup_incomplete":true,"on":false,"src":"ui","layer":"enabled","status":"error",)"
     R"("error_code":"UNKNOWN","outcome":"ok","config_digest":")" +
         kDigest +
         R"(","where_id":"50e721e49c013f00c62cf59f",)"
         R"("stage":"login","reason":"timeout","code":"not_pdf","detail":"empty","auth_code":"network","exc":"DriveError",)" +
         tail({"pid", "operation_id", "build_id", "config_digest", "account_generation"})},
};

// The rows show three kinds of test on a value. Numbers must lie strictly between -10^12 and
// 10^12, so 999999999999.5 stays and 1000000000000 goes. Some listed texts are cut at the colon
// first, so reason "spawn:OSError" is stored as "spawn". Others are compared whole, so error_code
// "FATAL:x" goes although its front part looks like a code. A refused member is left out without
// spoiling the rest of the record.
TEST(LogRecord, BuildsOnlyWhatTheAllowListsAdmitInFixedOrder) {
    // EXPECT rather than ASSERT, so one wrong row does not hide the others.
    for (const auto& c : kCases) EXPECT_EQ(build(c.name, c.fields), c.expected) << c.what;
}

TEST(LogRecord, IsCompactAsciiJson) {
    std::string line = build("lookup", R"({"status":"ok","count":3})");
    // The reader must keep the member order: a record starts with kind and then count, which is
    // not alphabetical, and the comparison below is one of text.
    auto parsed = base::json::parse_ordered(line);
    ASSERT_TRUE(parsed);
    // Reading the line and writing it again must give the same characters, which rules out
    // optional white space, raw non-ASCII characters and a second spelling of a number.
    EXPECT_EQ(base::json::compact_ascii(*parsed), line);
    // This plain search works because no value in this record contains a space; a field with one
    // would need another test.
    EXPECT_EQ(line.find(' '), std::string::npos);
}

TEST(LogRecord, TimeHasMicrosecondsOnlyWhenNotZero) {
    EXPECT_EQ(format_utc(kNoon), "2026-01-01T12:00:00+00:00");
    // 123 microseconds and 999 nanoseconds print as .000123: the fraction is padded to six digits
    // and the rest is cut off, not rounded up to .000124.
    EXPECT_EQ(format_utc(kNoon + microseconds(123) + nanoseconds(999)), "2026-01-01T12:00:00.000123+00:00");
    // The last microsecond of a year, where any rounding up would carry through every part and
    // show the year 2028.
    EXPECT_EQ(format_utc(sys_days(year(2027) / 12 / 31) + hours(23) + minutes(59) + seconds(59) + microseconds(999999)),
              "2027-12-31T23:59:59.999999+00:00");
}

TEST(LogRecord, SessionIdShape) {
    // The time loses its separators, and pid and suffix follow after dashes, so noon plus five
    // seconds becomes 20260101T120005Z.
    EXPECT_EQ(make_session_id(kNoon + seconds(5), 31337, "00ff00ff00ff"), "20260101T120005Z-31337-00ff00ff00ff");
    // The second id shows that only the shape is tested: digits that form no calendar date pass,
    // and a pid of one digit is enough.
    const char* good[] = {"20260101T120005Z-31337-00ff00ff00ff", "99999999T999999Z-1-abcdefabcdef"};
    // After the empty text, each entry breaks one rule: upper-case hex, no pid, no Z, a date of
    // seven digits, a suffix of 11 and then 13 digits, a letter in the pid, and a line end after
    // an otherwise good id. The last one fails only if the match covers the whole text.
    const char* bad[] = {"",
                         "20260101T120005Z-31337-00FF00FF00FF",
                         "20260101T120005Z--00ff00ff00ff",
                         "20260101T120005-31337-00ff00ff00ff",
                         "2026010T120005Z-31337-00ff00ff00ff",
                         "20260101T120005Z-31337-00ff00ff00f",
                         "20260101T120005Z-31337-00ff00ff00ff0",
                         "20260101T120005Z-3a-00ff00ff00ff",
                         "20260101T120005Z-31337-00ff00ff00ff\n"};
    for (const char* s : good) EXPECT_TRUE(is_session_id(s)) << s;
    for (const char* s : bad) EXPECT_FALSE(is_session_id(s)) << s;
}

TEST(LogRecord, RolesOutsideTheListBecomeApp) {
    EXPECT_EQ(normalize_role("capture"), "capture");
    EXPECT_EQ(normalize_role("check_identity"), "check_identity");
    // The comparison is exact, so a different case alone is enough to lose the role.
    EXPECT_EQ(normalize_role("Capture"), "app");
    EXPECT_EQ(normalize_role(""), "app");
}

namespace custom {
// Sits in nested namespaces, so its expected name below shows that every qualifier is taken off.
// Its message must not take part in the name.
struct TemplateFailure : std::runtime_error {
    TemplateFailure() : std::runtime_error("private text") {}
};
// A template whose argument is itself qualified. Cutting the full name at its last "::" would land
// inside std::pair<int, long>, so the arguments have to go before the qualifiers do.
template <typename T>
struct Wrapped : std::logic_error {
    Wrapped() : std::logic_error("x") {}
};
}  // namespace custom

// The function accepts both an exception object and an exception_ptr, and both forms must give the
// bare class name, without namespace, template arguments or message.
TEST(LogRecord, ExceptionClassNames) {
    EXPECT_EQ(exception_class_name(PathError("USER_LOCAL_PART_INVALID")), "PathError") << "a coded failure's kind";
    EXPECT_EQ(exception_class_name(std::make_exception_ptr(ConfigError("X"))), "ConfigError");
    EXPECT_EQ(exception_class_name(std::out_of_range("text")), "out_of_range");
    EXPECT_EQ(exception_class_name(std::make_exception_ptr(custom::TemplateFailure())), "TemplateFailure");
    EXPECT_EQ(exception_class_name(std::make_exception_ptr(custom::Wrapped<std::pair<int, long>>())), "Wrapped");
    EXPECT_EQ(exception_class_name(std::make_exception_ptr(42)), "int") << "not a std::exception";
    // An empty pointer gives the same word that the table expects for an exc that is no
    // identifier.
    EXPECT_EQ(exception_class_name(std::exception_ptr()), "Exception");
}

}  // namespace
}  // namespace tarnwick::foundation::log
