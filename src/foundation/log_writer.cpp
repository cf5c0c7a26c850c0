#include "foundation/log_writer.h"

#include <algorithm>

#include "foundation/log_record.h"
#include "foundation/paths.h"

namespace tarnwick::foundation::log {

Logger::Logger(LoggerSettings settings) : settings_(std::move(settings)) {
    settings_.rotate_bytes = std::max(settings_.rotate_bytes, MIN_ROTATE_BYTES);
    pid_ = settings_.probe->pid();
}

bool Logger::open() {
    std::lock_guard lock(mutex_);
    if (closed_ || log_file_) return log_file_ != nullptr;
    return open_segment();
}

bool Logger::ready() const {
    std::lock_guard lock(mutex_);
    return log_file_ != nullptr;
}

void Logger::record_failure(std::string_view code) {
    std::lock_guard lock(mutex_);
    error_code_ = std::string(code);
    if (settings_.report_failure) settings_.report_failure(code);
}

base::json::Json Logger::status() const {
    std::lock_guard lock(mutex_);
    base::json::Json out = base::json::Json::object();
    out["ready"] = log_file_ != nullptr;
    out["error_code"] = error_code_ ? base::json::Json(*error_code_) : base::json::Json(nullptr);
    out["retention"] = retention_;
    out["role"] = settings_.role;
    out["session_id"] = settings_.session_id;
    return out;
}

bool Logger::open_segment() {
    platform::FileSystem& fs = *settings_.fs;
    last_open_attempt_ = settings_.clock->monotonic();
    last_check_ = *last_open_attempt_;
    // A number that already named files (or a failed attempt) is never used again: files are
    // created exclusively.
    if (segment_used_) ++segment_;
    segment_used_ = true;
    try {
        ensure_directory(settings_.folder, fs);
        std::string base = segment_base_name(settings_.session_id, settings_.role, pid_, settings_.nonce, segment_);
        log_path_ = settings_.folder / (base + ".log");
        jsonl_path_ = settings_.folder / (base + ".jsonl");
        log_file_ = fs.create_exclusive(log_path_);
        jsonl_file_ = fs.create_exclusive(jsonl_path_);
    } catch (const std::exception&) {
        drop_files();
        record_failure(log_code::LOG_OPEN_FAILED);
        return false;
    }
    counted_ = 0;
    RetentionResult kept = run_retention(settings_.folder, fs, *settings_.clock, *settings_.probe, &markers_);
    retention_ = kept.to_json();
    if (kept.status != "ok") record_failure(log_code::LOG_RETENTION_INCOMPLETE);
    return true;
}

void Logger::drop_files() {
    for (auto* file : {&log_file_, &jsonl_file_}) {
        if (!*file) continue;
        try {
            (*file)->close();
        } catch (const std::exception&) {
        }
        file->reset();
    }
}

void Logger::close_segment() {
    bool failed = false;
    for (auto [file, path] : {std::pair{&log_file_, &log_path_}, std::pair{&jsonl_file_, &jsonl_path_}}) {
        if (!*file) continue;
        try {
            (*file)->close();
            file->reset();
            write_closed_marker(*settings_.fs, *path);
        } catch (const std::exception&) {
            file->reset();
            failed = true;
        }
    }
    if (failed) record_failure(log_code::LOG_CLOSE_FAILED);
}

bool Logger::files_still_there() {
    // On Linux a removed folder or file does not make writes fail: they go to a file nobody can
    // read. Checked at most once a second so that the log notices and opens new files.
    auto now = settings_.clock->monotonic();
    if (now - last_check_ < REOPEN_INTERVAL) return true;
    last_check_ = now;
    try {
        auto log_st = settings_.fs->lstat(log_path_);
        auto jsonl_st = settings_.fs->lstat(jsonl_path_);
        return log_st && jsonl_st;
    } catch (const std::exception&) {
        return false;
    }
}

bool Logger::write(std::string_view name, const base::json::Json& fields) {
    std::lock_guard lock(mutex_);
    if (log_file_ && !files_still_there()) {
        drop_files();
        record_failure(log_code::LOG_WRITE_FAILED);
    }
    if (!log_file_) {
        // Without open files a write first tries a new segment, at most once a second, so that a log
        // whose rotation failed comes back when the disk does.
        bool may_retry =
            !closed_ && (!last_open_attempt_ || settings_.clock->monotonic() - *last_open_attempt_ >= REOPEN_INTERVAL);
        if (!may_retry || !open_segment()) {
            record_failure(log_code::LOG_WRITE_FAILED);
            return false;
        }
    }

    RecordContext context{settings_.role, settings_.session_id, pid_, settings_.clock->utc_now(), event_id_of(name)};
    std::string& line = line_;  // reused: its capacity stays
    line.clear();
    append_record(line, name, fields, context);
    line += '\n';

    // Every line is counted once per file; a segment never passes the rotation size unless a single
    // line alone would.
    const std::size_t counted_line = 2 * line.size();
    if (counted_ > 0 && counted_ + counted_line > settings_.rotate_bytes) {
        close_segment();
        if (!open_segment()) return false;
    }
    try {
        jsonl_file_->write(line);
        log_file_->write(line);
    } catch (const std::exception&) {
        record_failure(log_code::LOG_WRITE_FAILED);
        return false;
    }
    counted_ += counted_line;
    return true;
}

std::string_view Logger::event_id_of(std::string_view name) {
    // Event names are a small fixed set in the code: each is hashed once. The bound only guards
    // against a caller that makes names up.
    auto it = event_ids_.find(name);
    if (it != event_ids_.end()) return it->second;
    if (event_ids_.size() >= 1024) event_ids_.clear();
    return event_ids_.emplace(std::string(name), hash_text(name)).first->second;
}

bool Logger::write_caught(const base::json::Json& fields) {
    std::lock_guard lock(mutex_);
    std::optional<std::string> operation;
    for (const char* key : {"operation_id", "op_id"}) {
        auto it = fields.find(key);
        if (it != fields.end() && !it->is_null()) {
            operation = hash_id(*it);
            break;
        }
    }
    if (operation && remembered_.contains(*operation)) return false;
    if (!write("caught", fields)) return false;
    if (operation) {
        remembered_.insert(*operation);
        remembered_order_.push_back(*operation);
        if (remembered_order_.size() > REMEMBERED_OPERATIONS) {
            remembered_.erase(remembered_order_.front());
            remembered_order_.pop_front();
        }
    }
    return true;
}

void Logger::close() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    close_segment();
    RetentionResult kept = run_retention(settings_.folder, *settings_.fs, *settings_.clock, *settings_.probe, &markers_);
    retention_ = kept.to_json();
    if (kept.status != "ok") record_failure(log_code::LOG_RETENTION_INCOMPLETE);
}

}  // namespace tarnwick::foundation::log
