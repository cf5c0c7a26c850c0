/*
 * Keeps one process-wide Logger and sends events, caught exceptions and fatal errors to it. setup
 * builds the logger under a mutex and publishes it through an atomic pointer, so writers take no
 * lock here; without a logger they report failure instead of throwing for it. setup also installs
 * the thread and terminate hooks, which lead back into fatal, and a successful start arranges the
 * exit record. Test seams are read during setup, so they have to be in place before it.
 */
#include "foundation/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/build_info.h"
#include "foundation/digest.h"
#include "foundation/log_record.h"
#include "foundation/log_streams.h"
#include "foundation/log_writer.h"
#include "foundation/paths.h"
#include "foundation/threads.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process_probe.h"
#include "platform/std_streams.h"

namespace tarnwick::foundation::log {
namespace {

struct Module {
    // Guards the other members except the atomic logger. It is recursive because a failing setup
    // calls status while holding it, and status locks it again.
    std::recursive_mutex setup_mutex;
    std::atomic<Logger*> logger{nullptr};
    // Every logger made, kept until the process ends: threads may still be writing to one that a
    // later setup replaced.
    std::vector<std::unique_ptr<Logger>> made;
    std::optional<std::string> setup_error;  // the code of a set-up that made no logger
    // This flag and exit_registered survive reset_for_tests, because the hooks and the atexit
    // handler stay registered for the life of the process.
    bool hooks_installed = false;
    bool exit_registered = false;
    bool started = false;  // the session was exported and "start" written
    TestSeams seams;
    std::string nonce = random_hex(6);  // once per process
};

// The object is never deleted, so the exit handler and threads still running at shutdown can use
// it whatever the order of static destruction.
Module& module() {
    static auto* m = new Module();
    return *m;
}

const platform::Env& env_of(const TestSeams& s) { return s.env != nullptr ? *s.env : platform::process_env(); }
platform::Clock& clock_of(const TestSeams& s) { return s.clock != nullptr ? *s.clock : platform::system_clock(); }
platform::FileSystem& fs_of(const TestSeams& s) { return s.fs != nullptr ? *s.fs : platform::real_fs(); }
platform::ProcessProbe& probe_of(const TestSeams& s) {
    return s.probe != nullptr ? *s.probe : platform::process_probe();
}
platform::StdStreamTap& tap_of(const TestSeams& s) { return s.tap != nullptr ? *s.tap : platform::std_stream_tap(); }

// The first match wins: the test seam, then the developer folder, then the resolved product paths.
// The install folder is passed on only in the packaged program.
std::filesystem::path choose_folder(const TestSeams& s) {
    if (s.folder) return *s.folder;
    const platform::Env& env = env_of(s);
    if (auto dev = developer_test_log_dir(env)) return *dev;
    std::optional<std::filesystem::path> install;
    if (is_packaged()) install = install_dir();
    return resolve_paths(env, install, fs_of(s), clock_of(s)).logs;
}

// A child process joins its parent's session through the variable that finish_start exports; a
// value that is not a valid session id is ignored. A new id is built from the time, the process id
// and the last UUID group, whose 12 digits hold no fixed version or variant bits.
std::string session_for(const TestSeams& s) {
    if (auto inherited = env_of(s).get(QZ_LOG_SESSION); inherited && is_session_id(*inherited)) return *inherited;
    std::string uuid = uuid4();
    return make_session_id(clock_of(s).utc_now(), probe_of(s).pid(), uuid.substr(uuid.size() - 12));
}

// Works on a copy. Fields that are not an object are replaced by an empty one, and "where" and
// "exc" overwrite the caller's members of the same name.
base::json::Json with(const base::json::Json& fields, std::string_view where, std::optional<std::string> exc) {
    base::json::Json out = fields.is_object() ? fields : base::json::Json::object();
    out["where"] = std::string(where);
    if (exc) out["exc"] = std::move(*exc);
    return out;
}

void at_exit() {
    // The C library's buffers first, then what waits at the descriptors, so that the last output
    // is counted before the exit record.
    std::fflush(nullptr);
    streams::drain();
    if (Logger* logger = module().logger.load()) {
        logger->write("exit", base::json::Json::object());
        logger->close();
    }
}

void on_thread_fatal(std::string_view, std::exception_ptr error) { fatal("thread", error); }

void on_terminate() {
    static thread_local bool inside = false;
    // If logging the failure itself ends in terminate on this thread, the second entry goes
    // straight to abort instead of recursing. Without a current exception no fatal record is
    // written.
    if (!inside) {
        inside = true;
        if (auto error = std::current_exception()) fatal("unhandled", error);
    }
    // What happens to the process stays as it was, only without the trace the default handler prints.
    std::abort();
}

// The session is exported for children started later, "start" is written and the exit record
// arranged; once per process.
void finish_start(Module& m, Logger& logger) {
    if (m.started) return;
    m.started = true;
    if (m.seams.export_variable)
        m.seams.export_variable(std::string(QZ_LOG_SESSION), logger.session_id());
    else
        platform::export_variable(std::string(QZ_LOG_SESSION), logger.session_id());
    logger.write("start", base::json::Json::object());
    // Kept apart from started, which a test reset clears: registering at_exit again would make it
    // run twice.
    if (!m.exit_registered) {
        m.exit_registered = true;
        std::atexit(at_exit);
    }
}

}  // namespace

base::json::Json setup(std::string_view role) {
    Module& m = module();
    std::lock_guard lock(m.setup_mutex);
    // A ready logger is reused and the new role ignored. finish_start does something here only
    // when an earlier open failed and the logger has become ready since.
    if (Logger* current = m.logger.load(); current != nullptr && current->ready()) {
        finish_start(m, *current);
        return current->status();
    }

    streams::take_over(tap_of(m.seams), m.seams.replace_cpp_streams);
    if (!m.hooks_installed) {
        m.hooks_installed = true;
        set_thread_fatal_hook(&on_thread_fatal);
        std::set_terminate(&on_terminate);
    }

    Logger* logger = nullptr;
    try {
        LoggerSettings settings;
        settings.folder = choose_folder(m.seams);
        settings.role = std::string(normalize_role(role));
        settings.session_id = session_for(m.seams);
        settings.nonce = m.nonce;
        // Zero means no override and leaves the default of LoggerSettings.
        if (m.seams.rotate_bytes != 0) settings.rotate_bytes = m.seams.rotate_bytes;
        settings.fs = &fs_of(m.seams);
        settings.clock = &clock_of(m.seams);
        settings.probe = &probe_of(m.seams);
        settings.report_failure = &streams::failure_line;
        // made owns the logger, and the raw pointer stays valid when the vector grows because only
        // the unique_ptr objects move.
        logger = m.made.emplace_back(std::make_unique<Logger>(std::move(settings))).get();
    } catch (const std::exception&) {
        m.logger.store(nullptr);  // an earlier failed logger is dropped: no logger exists now
        m.setup_error = std::string(log_code::LOG_OPEN_FAILED);
        streams::failure_line(log_code::LOG_OPEN_FAILED);
        return status();
    }
    m.setup_error.reset();
    // Opening comes before the store, so other threads do not see the logger until open has
    // returned. It is stored even when open fails, so that status can report its state, but then
    // "start" is not written.
    bool opened = logger->open();
    m.logger.store(logger);
    if (opened) finish_start(m, *logger);
    return logger->status();
}

bool event(std::string_view kind, const base::json::Json& fields) {
    // The acquire load pairs with the store in setup, so a thread that sees the pointer also sees
    // the finished logger.
    Logger* logger = module().logger.load(std::memory_order_acquire);
    return logger != nullptr && logger->write(kind, fields);
}

bool caught(std::string_view where, const std::exception& error, const base::json::Json& fields) {
    Logger* logger = module().logger.load(std::memory_order_acquire);
    return logger != nullptr && logger->write_caught(with(fields, where, exception_class_name(error)));
}

bool caught(std::string_view where, std::exception_ptr error, const base::json::Json& fields) {
    Logger* logger = module().logger.load(std::memory_order_acquire);
    return logger != nullptr && logger->write_caught(with(fields, where, exception_class_name(error)));
}

// The result tells the caller whether the record was written; if not, it carries the failure code.
// A null error leaves out "exc".
FatalResult fatal(std::string_view where, std::exception_ptr error, const base::json::Json& fields) {
    Logger* logger = module().logger.load(std::memory_order_acquire);
    if (logger == nullptr) return {false, std::string(log_code::FATAL_LOG_WRITE_FAILED)};
    base::json::Json record =
        with(fields, where, error ? std::optional<std::string>(exception_class_name(error)) : std::nullopt);
    // Set after the merge, so a caller's own "error_code" cannot replace it.
    record["error_code"] = "FATAL";
    if (logger->write("fatal", record)) return {true, std::nullopt};
    // The failure is also noted on the logger, besides being returned.
    logger->record_failure(log_code::FATAL_LOG_WRITE_FAILED);
    return {false, std::string(log_code::FATAL_LOG_WRITE_FAILED)};
}

base::json::Json status() {
    Module& m = module();
    if (Logger* logger = m.logger.load()) return logger->status();
    // Needed for setup_error, which setup may be changing. A null "error_code" means no set-up has
    // failed since the start or the last reset.
    std::lock_guard lock(m.setup_mutex);
    base::json::Json out = base::json::Json::object();
    out["ready"] = false;
    out["error_code"] = m.setup_error ? base::json::Json(*m.setup_error) : base::json::Json(nullptr);
    out["retention"] = nullptr;
    out["role"] = nullptr;
    out["session_id"] = nullptr;
    return out;
}

// A logger already made keeps the services it was given. The seams' pointers are handed to the
// logger, so their objects must outlive its use.
void use_for_tests(TestSeams seams) {
    Module& m = module();
    std::lock_guard lock(m.setup_mutex);
    m.seams = std::move(seams);
}

void reset_for_tests() {
    Module& m = module();
    std::lock_guard lock(m.setup_mutex);
    // The pointer is cleared before close so that later writers find no logger; the object itself
    // stays in made for threads that already loaded it.
    if (Logger* logger = m.logger.exchange(nullptr)) logger->close();
    m.setup_error.reset();
    m.started = false;
    m.seams = TestSeams{};
    streams::release_for_tests();
}

void drain_std_streams() { streams::drain(); }

}  // namespace tarnwick::foundation::log
