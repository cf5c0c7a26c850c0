// The role table of the command line, the start-up failure codes and notice texts, and the
// self-test's identity checks of the build metadata.
#include "app/roles.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/test_log.h"

#include <stdexcept>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "base/json.h"

namespace tarnwick::app {
namespace {

using Args = std::vector<std::string>;

// One row of the dispatch table. args and packaged go into decide_role; the other four fields are
// what its decision must hold. Rows are filled by position, so a new field belongs at the end, or
// every row has to change with it.
struct RoleCase {
    Args args;
    bool packaged;
    Role role;
    Args role_args;
    int exit_status;
    std::string failure;
};

TEST(RoleDispatch, TableOfCommandLines) {
    const std::string bad_probe(code::B10_PROBE_ARGUMENTS_INVALID);
    // The rows fix the order in which flags win. A packaged run looks at the self-test flag first,
    // so it is refused even behind --maintenance, while a development run ignores it and opens the
    // window. --maintenance in first place hands everything after it on as role arguments, even
    // --capture; in a later place it ends the process. --capture counts at any position and beats
    // the AI helper and PDF flags, which otherwise need to stand alone.
    const RoleCase cases[] = {
        {{}, true, Role::window, {}, EXIT_OK, ""},
        {{}, false, Role::window, {}, EXIT_OK, ""},
        {{"--capture"}, true, Role::capture, {}, EXIT_OK, ""},
        {{"x", "--capture"}, false, Role::capture, {}, EXIT_OK, ""},
        {{"--capture", "--maintenance"}, true, Role::exit_now, {}, EXIT_MAINTENANCE_NOT_FIRST, ""},
        {{"x", "--maintenance"}, false, Role::exit_now, {}, EXIT_MAINTENANCE_NOT_FIRST, ""},
        {{"--maintenance", "--capture"}, true, Role::maintenance, {"--capture"}, EXIT_OK, ""},
        {{"--maintenance"}, false, Role::maintenance, {}, EXIT_OK, ""},
        {{"--maintenance", "a", "b"}, true, Role::maintenance, {"a", "b"}, EXIT_OK, ""},
        // The AI helper only as the one argument, in the packaged program and development runs alike.
        {{"--drive-ai-helper"}, true, Role::ai_helper, {}, EXIT_OK, ""},
        {{"--drive-ai-helper", "x"}, true, Role::window, {}, EXIT_OK, ""},
        {{"--drive-ai-helper"}, false, Role::ai_helper, {}, EXIT_OK, ""},
        {{"--drive-ai-helper", "--capture"}, true, Role::capture, {}, EXIT_OK, ""},
        // A PDF worker: exactly the flag; anything else is no worker.
        {{"--drive-pdf"}, true, Role::pdf_worker, {}, EXIT_OK, ""},
        {{"--drive-pdf"}, false, Role::pdf_worker, {}, EXIT_OK, ""},
        {{"--drive-pdf", "240"}, false, Role::window, {}, EXIT_OK, ""},
        {{"240", "--drive-pdf"}, false, Role::window, {}, EXIT_OK, ""},
        {{"--drive-pdf", "--capture"}, false, Role::capture, {}, EXIT_OK, ""},
        // The self-test: exactly the flag first and one more argument, packaged only.
        {{"--b10-native-probe", "p"}, true, Role::self_test, {"p"}, EXIT_OK, ""},
        {{"--b10-native-probe"}, true, Role::exit_now, {}, EXIT_FAILED, bad_probe},
        {{"--b10-native-probe", "p", "q"}, true, Role::exit_now, {}, EXIT_FAILED, bad_probe},
        {{"p", "--b10-native-probe"}, true, Role::exit_now, {}, EXIT_FAILED, bad_probe},
        {{"--maintenance", "--b10-native-probe"}, true, Role::exit_now, {}, EXIT_FAILED, bad_probe},
        {{"--b10-native-probe", "p"}, false, Role::window, {}, EXIT_OK, ""},
    };
    for (const auto& c : cases) {
        std::string where;
        for (const auto& a : c.args) where += a + " ";
        // Names the failing row in the test output: {"x", "--capture"} in a development run reads
        // "x --capture (development)".
        SCOPED_TRACE(where + (c.packaged ? "(packaged)" : "(development)"));
        auto d = decide_role(c.args, c.packaged);
        EXPECT_EQ(d.role, c.role);
        EXPECT_EQ(d.args, c.role_args);
        EXPECT_EQ(d.exit_status, c.exit_status);
        EXPECT_EQ(d.failure, c.failure);
    }
}

// The message is used when it has the form of a code, then the kind, then STARTUP_FAILED. A
// message needs 4 to 48 characters, starts with a capital and holds no hyphen or space. The kind
// is judged more loosely: lower case passes and two characters are enough ("K_"), but one
// character, 49 characters or the colons of "std::runtime_error" do not.
TEST(StartupFailureCode, MessageThenKindThenFixedCode) {
    struct Case {
        std::string message, kind, code;
    };
    const Case cases[] = {
        {"JS_API_GUARD_INSTALL_FAILED", "RuntimeError", "JS_API_GUARD_INSTALL_FAILED"},
        {"ABCD", "RuntimeError", "ABCD"},
        {"ABC", "RuntimeError", "RuntimeError"},  // three characters are no code
        {"abc", "RuntimeError", "RuntimeError"},
        {std::string(48, 'A'), "K_", std::string(48, 'A')},
        {std::string(49, 'A'), "K_", "K_"},
        {"1ABC", "K_", "K_"},
        {"ABC-D", "K_", "K_"},
        {"no code", "std::runtime_error", "STARTUP_FAILED"},
        {"no code", "X", "STARTUP_FAILED"},
        {"no code", std::string(49, 'k'), "STARTUP_FAILED"},
        {"", "", "STARTUP_FAILED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message + " / " + c.kind);
        EXPECT_EQ(startup_failure_code(c.message, c.kind), c.code);
    }
}

// This overload takes message and kind out of the exception and applies the same order. The kind
// is the type name without its namespace, since "std::runtime_error" with its colons would end as
// STARTUP_FAILED.
TEST(StartupFailureCode, FromTheFailureItself) {
    EXPECT_EQ(startup_failure_code(std::make_exception_ptr(foundation::PathError("USER_LOCAL_DIRECTORY_UNWRITABLE"))),
              "USER_LOCAL_DIRECTORY_UNWRITABLE");
    EXPECT_EQ(startup_failure_code(std::make_exception_ptr(std::runtime_error("abc"))), "runtime_error");
    // The message has a space and lower case, so it is no code and only the type name comes out;
    // free text of an exception never becomes the code.
    EXPECT_EQ(startup_failure_code(std::make_exception_ptr(std::out_of_range("secret text"))), "out_of_range");
    // A thrown int has neither a message nor a std::exception type to name, so only the fixed code
    // is left.
    EXPECT_EQ(startup_failure_code(std::make_exception_ptr(42)), "STARTUP_FAILED");
    // Rethrowing an empty exception_ptr is undefined behaviour, so this case has to be answered
    // without a rethrow.
    EXPECT_EQ(startup_failure_code(std::exception_ptr()), "STARTUP_FAILED");
}

TEST(StartupNotice, TableTextsAndTheGenericText) {
    EXPECT_EQ(startup_notice_text("USER_LOCAL_DIRECTORY_UNWRITABLE"),
              "앱 폴더(%LOCALAPPDATA%\\TARNWICK)에 쓸 수 없어요.\n디스크 공간과 폴더 권한을 확인한 뒤 다시 실행해 주세요.");
    EXPECT_EQ(startup_notice_text("RUNTIME_REPARSE_PATH_REFUSED"),
              "앱 폴더(%LOCALAPPDATA%\\TARNWICK)가 바로 가기(정션 · 링크)로 옮겨져 있어 쓸 수 없어요.\n"
              "원래 위치로 되돌린 뒤 다시 실행해 주세요.");
    EXPECT_EQ(startup_notice_text("USER_LOCAL_ABSOLUTE_PATH_REQUIRED"),
              "앱 폴더 위치(%LOCALAPPDATA%)를 찾지 못했어요.\n윈도우 계정 설정을 확인한 뒤 다시 실행해 주세요.");
    // rfind with position 0 can match only at the start, so this checks the opening words and
    // leaves the rest of the text free to change.
    EXPECT_EQ(startup_notice_text("EDGECHROMIUM_REQUIRED").rfind("화면을 그리는 구성 요소", 0), 0u);
    // A code without a text of its own gets the generic one, which quotes the code so that the
    // user can report it.
    EXPECT_EQ(startup_notice_text("WINDOW_CREATE_FAILED"),
              "시작하지 못했어요. (코드: WINDOW_CREATE_FAILED)\n"
              "다시 실행해도 같으면 로그 폴더(%LOCALAPPDATA%\\TARNWICK\\logs)와 함께 알려 주세요.");
}

TEST(StartupNotice, BoxOnlyInThePackagedProgram) {
    auto failure = std::make_exception_ptr(foundation::PathError("USER_LOCAL_DIRECTORY_UNWRITABLE"));
    platform::FakeMessageBox box;
    // A development run still works out the code but asks for no box, so the request list stays
    // empty.
    auto dev = startup_failure_notice(failure, false, box);
    EXPECT_EQ(dev.code, "USER_LOCAL_DIRECTORY_UNWRITABLE");
    EXPECT_FALSE(dev.shown);
    EXPECT_TRUE(box.requests.empty());

    auto packaged = startup_failure_notice(failure, true, box);
    EXPECT_TRUE(packaged.shown);
    // A hard assertion, because the lines below index the first request.
    ASSERT_EQ(box.requests.size(), 1u);
    EXPECT_EQ(box.requests[0].caption, "TARNWICK");
    EXPECT_EQ(box.requests[0].icon, platform::BoxIcon::error);
    EXPECT_EQ(box.requests[0].text, startup_notice_text("USER_LOCAL_DIRECTORY_UNWRITABLE"));

    box.shows = false;  // a box that cannot be shown is swallowed
    auto unshown = startup_failure_notice(std::make_exception_ptr(std::runtime_error("user text")), true, box);
    EXPECT_EQ(unshown.code, "runtime_error");
    EXPECT_FALSE(unshown.shown);
    // The box text is built from the code, so the exception's own message must not reach the user.
    EXPECT_EQ(box.requests.back().text.find("user text"), std::string::npos);
}

// The console's lines for a refused user-local folder: what happened (naming the link where one was
// found) and what to do, in Korean, for every code a folder is refused with; nothing for the rest.
TEST(StartupNotice, RefusedUserLocalFolderIsToldInTwoLines) {
    const std::filesystem::path link = "/home/u/.local/share/TARNWICK/webview";
    for (const auto* code : {"RUNTIME_REPARSE_PATH_REFUSED", "USER_LOCAL_ABSOLUTE_PATH_REQUIRED",
                             "INSTALL_DIRECTORY_WRITE_REFUSED", "USER_LOCAL_DIRECTORY_UNWRITABLE"}) {
        const auto text = user_local_refusal_text(code, link);
        // The text must hold exactly one line break: the first line says what happened, the second
        // what to do.
        const auto newline = text.find('\n');
        ASSERT_NE(newline, std::string::npos) << code;
        EXPECT_EQ(text.find('\n', newline + 1), std::string::npos) << code;
        EXPECT_NE(text.find("다시 실행해 주세요.", newline), std::string::npos) << code;
        const bool named = text.substr(0, newline).ends_with(": " + link.string());
        // Comparing the two booleans checks both directions: the link ends the first line for the
        // reparse code, and is left out for the other three although it is passed in.
        EXPECT_EQ(named, std::string_view(code) == "RUNTIME_REPARSE_PATH_REFUSED") << code;
    }
    const auto unnamed = user_local_refusal_text("RUNTIME_REPARSE_PATH_REFUSED", std::nullopt);
    EXPECT_EQ(unnamed.substr(0, unnamed.find('\n')), "TARNWICK 사용자 폴더에 심볼릭 링크가 있어 쓰지 않았습니다");
    // A code that is no folder refusal gives an empty text even when a link is passed.
    EXPECT_EQ(user_local_refusal_text("WINDOW_CREATE_FAILED", link), "");
}

// Starts each test from metadata that matches its profile; gtest builds a new fixture object per
// test, so edits do not carry over. profile must stay declared above meta, because members are
// initialised in declaration order and meta hashes profile.
class BuildIdentity : public ::testing::Test {
protected:
    std::string profile = R"({"profile_id":"p"})";
    base::json::Json meta = {{"evidence_class", "PROTOTYPE_FROZEN"},
                                   {"public_general_release_ready", false},
                                   {"title_embedding", true},
                                   {"public_profile_sha256", foundation::sha256_hex(profile)},
                                   {"native_probe_included", true}};
    // Serialises meta as it is at the call, so edits made by a test count. The hash inside meta is
    // not renewed when profile changes.
    std::string check() { return check_build_identity(meta.dump(), profile); }
};

TEST_F(BuildIdentity, HoldsForTheBuildsOwnMetadata) { EXPECT_EQ(check(), ""); }

TEST_F(BuildIdentity, EachDifferingFieldFails) {
    const std::string failed(code::B10_PROTOTYPE_IDENTITY_REQUIRED);
    // Changes one field, runs the check and puts the saved metadata back, so each expectation
    // below differs from the good metadata in a single field.
    auto with = [&](const char* key, base::json::Json value) {
        auto saved = meta;
        meta[key] = std::move(value);
        auto out = check();
        meta = saved;
        return out;
    };
    EXPECT_EQ(with("evidence_class", "PROTOTYPE"), failed);
    EXPECT_EQ(with("public_general_release_ready", 0), failed);  // the literal false, not a number
    EXPECT_EQ(with("title_embedding", "true"), failed);
    EXPECT_EQ(with("public_profile_sha256", foundation::sha256_hex(profile + " ")), failed);
    // A missing field fails like a wrong one. This edit is not undone, so it has to come after the
    // single-field checks.
    meta.erase("public_general_release_ready");
    EXPECT_EQ(check(), failed);
}

TEST_F(BuildIdentity, ProfileChangedByOneByteOrMalformedMetadataFails) {
    // The closing brace becomes a bracket while meta keeps the hash of the old text, so the hashes
    // no longer agree.
    profile.back() = ']';
    EXPECT_EQ(check(), code::B10_PROTOTYPE_IDENTITY_REQUIRED);
    // Text that does not parse must come back as the failure code, not as an exception; the next
    // line does the same for valid JSON that is not an object.
    EXPECT_EQ(check_build_identity("{not json", profile), code::B10_PROTOTYPE_IDENTITY_REQUIRED);
    EXPECT_EQ(check_build_identity("[]", profile), code::B10_PROTOTYPE_IDENTITY_REQUIRED);
}

// The marks live outside the test object, so they are reset before the first use and again at the
// end for later tests. The fake clock moves only through advance, which makes the logged
// milliseconds exact.
TEST(BootMarks, EachStageLogsOnceAfterTheStartInstant) {
    testing::TempDir tmp;
    testing::TestLog log(tmp / "logs", "ui");
    ASSERT_TRUE(log.ready());
    platform::FakeClock clock;
    reset_boot_marks_for_tests();
    // This early call must not use up the one login event either, since the login after the start
    // instant is still expected in the log.
    boot_mark("login", clock);  // before the start instant: nothing
    boot_mark_start(clock);
    clock.advance(std::chrono::milliseconds(250));
    // If this second call moved the start instant, the login below would log 0 ms instead of 250.
    boot_mark_start(clock);  // taken once
    boot_mark("login", clock);
    clock.advance(std::chrono::milliseconds(100));
    boot_mark("login", clock);  // login is called again and again by the page
    // Measured from the start instant and not from the previous mark: 250 + 100 = 350 ms.
    boot_mark("first_poll", clock);
    boot_mark("first_poll", clock);
    boot_mark("other", clock);
    // The login mark is logged as ui_boot. A size of one shows that neither the early call, the
    // repeat nor the "other" mark added an event here.
    auto boot = log.events("ui_boot");
    ASSERT_EQ(boot.size(), 1u);
    EXPECT_EQ(boot[0].dump().find("\"ms\":250") != std::string::npos, true) << boot[0].dump();
    auto poll = log.events("ui_boot_first_poll");
    ASSERT_EQ(poll.size(), 1u);
    EXPECT_NE(poll[0].dump().find("\"ms\":350"), std::string::npos) << poll[0].dump();
    reset_boot_marks_for_tests();
}

}  // namespace
}  // namespace tarnwick::app
