/*
 * Points the process-wide diagnostics log at a test's folder with fake surroundings, and reads the
 * recorded JSON lines back. The constructor resets the log, passes in the fakes and runs setup, in
 * that order; records parses the lines and events filters them.
 */
#include "support/test_log.h"

#include <memory>

#include "foundation/log.h"
#include "foundation/log_record.h"
#include "platform/std_streams.h"
#include "support/temp_dir.h"

namespace tarnwick::testing {

TestLog::TestLog(std::filesystem::path folder, std::string_view role) : folder_(std::move(folder)) {
    // Taps live as long as the process: the log's reader thread may still wait on one.
    static auto* taps = new std::vector<std::unique_ptr<platform::FakeStdStreamTap>>();
    foundation::log::reset_for_tests();
    foundation::log::TestSeams seams;
    seams.folder = folder_;
    seams.env = &env_;
    seams.clock = &clock_;
    seams.probe = &probe_;
    seams.tap = taps->emplace_back(std::make_unique<platform::FakeStdStreamTap>()).get();
    seams.replace_cpp_streams = false;
    seams.export_variable = [](const std::string&, const std::string&) {};
    foundation::log::use_for_tests(std::move(seams));
    ready_ = foundation::log::setup(role).value("ready", false);
}

// The log was given pointers to env_, clock_ and probe_, so it is reset here, before those members
// are destroyed.
TestLog::~TestLog() { foundation::log::reset_for_tests(); }

std::vector<base::json::Json> TestLog::records() const {
    std::vector<base::json::Json> out;
    if (!std::filesystem::is_directory(folder_)) return out;
    for (const auto& e : std::filesystem::directory_iterator(folder_)) {
        if (e.path().extension() != ".jsonl") continue;
        std::string text = read_file(e.path());
        // Only lines that end in a newline are taken, so a last line still being written is left
        // out. A line that does not parse becomes null and keeps its place.
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(base::json::parse(text.substr(start, end - start)).value_or(nullptr));
        break;  // the two files of a pair hold the same lines
    }
    return out;
}

std::vector<base::json::Json> TestLog::events(std::string_view kind) const {
    std::vector<base::json::Json> out;
    // The object check passes over those null entries; a kind matches as plain text or through its
    // hash in event_id.
    for (auto& r : records())
        if (r.is_object() && (r.value("kind", "") == kind || r.value("event_id", "") == foundation::log::hash_text(kind)))
            out.push_back(std::move(r));
    return out;
}

}  // namespace tarnwick::testing
