/*
 * Queues title uploads and, with a worker, handles them one at a time on a background thread. A
 * request passes a row of checks, takes a queue place and is queued under the mutex; the worker
 * then looks for a stored vector, embeds if none is held, uploads, and marks the title as done.
 * Each job carries the revision of its request, so an invalidation makes queued and running work
 * stale. Checks, embeddings and uploads on the backend run without the mutex held.
 */
#include "lookup/title_vec.h"

#include <atomic>
#include <chrono>
#include <utility>

#include "backend/server_gate.h"
#include "backend/supa_library.h"
#include "foundation/log.h"
#include "foundation/threads.h"

namespace tarnwick::lookup {
namespace {

using backend::Json;

class BackendTitleVecServer : public TitleVecServer {
public:
    bool embedding_available() override { return backend::available(); }
    bool background_allowed() override {
        return backend::server_gate::memory().background_allowed({"embed", "title_upload"});
    }
    backend::ContextPtr auth_context() override { return backend::auth_context(); }
    bool completion_is_current(const backend::ContextPtr& ctx) override { return backend::completion_is_current(ctx); }

    std::optional<bool> has_title_vector(const std::string& title_key, const std::string& source_id,
                                         const std::string& model, const backend::ContextPtr& ctx) override {
        // The lambda holds copies, since it may still run on a transport thread after this call
        // has given up waiting.
        Json record = backend::CALLS.call(
            [title_key, model] { return Json{{"status", "ok"}, {"exists", backend::supa::has_title_vector(title_key, model)}}; },
            ctx, backend::Deadline::after(TITLE_CALL_S), TITLE_CALL_S,
            Json::array({"title_exists", title_key, source_id, model}));
        // An error or a missing answer is not a no: treating it as one would pay for an embedding
        // that may already exist.
        if (record.value("status", "") != "ok" || !record.contains("exists") || !record["exists"].is_boolean())
            return std::nullopt;
        return record["exists"].get<bool>();
    }

    Json embed(const std::string& title_key, const backend::ContextPtr& ctx) override {
        return backend::embed_result(title_key, ctx);
    }

    Json upload(const std::string& title_key, const std::string& source_id, const std::vector<double>& vector,
                const std::string& model, const backend::ContextPtr& ctx, const std::function<bool()>& stale) override {
        return backend::CALLS.call(
            [=] {
                // Staleness is asked right before the write, so a job that waited in the transport
                // past a reload writes nothing.
                if (stale()) return backend::failure(title_reason::STALE_RELOAD);
                try {
                    if (backend::supa::upsert_title_vector(title_key, source_id, vector, model))
                        return Json{{"status", "ok"}};
                } catch (const std::exception&) {
                }
                return backend::failure(title_reason::UPLOAD_UNAVAILABLE);
            },
            ctx, backend::Deadline::after(TITLE_CALL_S), TITLE_CALL_S,
            Json::array({"title_upload", title_key, source_id, model}));
    }
};

bool is_ok(const Json& record) { return record.is_object() && record.value("status", "") == "ok"; }

}  // namespace

std::shared_ptr<TitleVecServer> backend_title_vec_server() { return std::make_shared<BackendTitleVecServer>(); }

QueueSlots own_slots(std::size_t limit) {
    struct Count {
        std::mutex mutex;
        std::size_t used = 0;
    };
    // Both functions share the counter, which lives as long as either of them. With a limit of 16
    // the 17th acquire fails until a release.
    auto count = std::make_shared<Count>();
    return QueueSlots{[count, limit] {
                          std::lock_guard lock(count->mutex);
                          if (count->used >= limit) return false;
                          ++count->used;
                          return true;
                      },
                      [count] {
                          std::lock_guard lock(count->mutex);
                          // At zero a further decrement would wrap to a huge number and block
                          // later acquires.
                          if (count->used > 0) --count->used;
                      }};
}

TitleVec::TitleVec(std::shared_ptr<TitleVecServer> server, std::shared_ptr<TitleCache> cache, QueueSlots slots,
                   platform::Clock& clock, bool start_worker)
    : server_(std::move(server)), cache_(std::move(cache)), slots_(std::move(slots)), clock_(clock),
      start_worker_(start_worker) {}

void TitleVec::request(const std::optional<std::string>& title_key, const std::optional<std::string>& source_id) {
    if (!title_key || title_key->empty() || !source_id || source_id->empty() || *source_id == "?") return;
    if (!server_->embedding_available()) return;
    backend::ContextPtr ctx = server_->auth_context();
    if (!ctx || !server_->completion_is_current(ctx)) return;
    if (!server_->background_allowed()) return;
    auto account = backend::identity(ctx);
    if (!account) return;
    JobKey key{*account, *title_key, *source_id, std::string(backend::EMBED_MODEL),
               std::string(backend::PROVIDER_REVISION)};
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        if (pending_.count(key)) return;
        if (auto mark = marks_.find(key); mark != marks_.end() && clock_.monotonic() < mark->second) return;
        // The place is asked for last, so no earlier return has to give one back. The account
        // count rises only when an embedding starts, so queued jobs are not in it and process
        // checks it again.
        if (per_account_[*account] >= MAX_EMBEDS_PER_SESSION || !slots_.acquire()) {
            capped_ = true;
            return;
        }
        pending_.insert(key);
        queue_.push_back(Job{key, ctx, revision_});
        // started_ is set under the lock, so two requests cannot both start a worker.
        if (start_worker_ && !started_) started_ = start = true;
    }
    ready_.notify_one();
    if (start) foundation::start_detached(std::string(TITLE_UPLOAD_THREAD), [this] { work(); });
}

// Never returns, so the object must outlive the thread; title_vec never deletes its own.
void TitleVec::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return !queue_.empty(); });
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        finish(job);
    }
}

void TitleVec::run_queued() {
    for (;;) {
        Job job;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        finish(job);
    }
}

// Ends a job whether process returned or threw a standard exception: the key leaves pending_ so
// that a later save can queue it again, and the place taken in request is given back.
void TitleVec::finish(const Job& job) {
    try {
        process(job);
    } catch (const std::exception& e) {
        foundation::log::caught("title_vec.worker", e);
    }
    {
        std::lock_guard lock(mutex_);
        pending_.erase(job.key);
    }
    slots_.release();
}

bool TitleVec::fresh(const Job& job) {
    if (!server_->completion_is_current(job.ctx)) return false;
    std::lock_guard lock(mutex_);
    return revision_ == job.revision;
}

void TitleVec::mark_done(const Job& job, bool upload) {
    bool current = server_->completion_is_current(job.ctx);
    std::lock_guard lock(mutex_);
    // Checked under the lock that invalidate takes, so an old job cannot put a mark back after the
    // marks were cleared.
    if (!current || revision_ != job.revision) return;
    // With 300 seconds, a job done at second 100 is refused by request until second 400.
    marks_[job.key] = clock_.monotonic() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::duration<double>(UPLOAD_MARK_S));
    ++(upload ? ok_ : skipped_);
}

void TitleVec::process(const Job& job) {
    const auto& [account, title_key, source_id, model, contract] = job.key;
    if (!fresh(job)) return;
    {
        std::lock_guard lock(mutex_);
        // With the count at 199, several queued jobs may have passed request; the first to embed
        // makes it 200 and the rest end here.
        if (per_account_[account] >= MAX_EMBEDS_PER_SESSION) return;
    }
    if (cache_->is_stored(title_key, job.ctx)) {
        mark_done(job, false);
        return;
    }
    auto exists = server_->has_title_vector(title_key, source_id, model, job.ctx);
    if (!exists) return;  // no clean answer: a later save may ask again
    if (*exists) {
        mark_done(job, false);
        cache_->mark_stored(title_key, job.ctx);
        return;
    }
    // A vector kept from a failed upload is used again without a new embedding.
    auto vector = cache_->peek_vector(title_key, job.ctx);
    if (!vector) {
        {
            // Counted before the call, so a failed embedding uses up the limit too.
            std::lock_guard lock(mutex_);
            ++per_account_[account];
            ++attempts_;
        }
        Json result = server_->embed(title_key, job.ctx);
        if (!is_ok(result) || !server_->completion_is_current(job.ctx)) return;
        // The vector would be kept under the key's model, so one from another model is dropped.
        if (!result.contains("model") || result["model"] != model) return;
        vector = backend::finite_vector(result.contains("vector") ? result["vector"] : Json(nullptr));
        if (!vector) return;
        cache_->remember_vector(title_key, vector, job.ctx);
    }
    // The embedding may have taken long enough for a reload or an account change.
    if (!fresh(job)) return;
    auto revision = job.revision;
    // The check may run on a transport thread after this call gave up waiting: it reads a shared cell.
    Json uploaded = server_->upload(title_key, source_id, *vector, model, job.ctx,
                                    [cell = revision_cell_, revision] { return cell->load() != revision; });
    if (!is_ok(uploaded)) return;
    mark_done(job, true);
    cache_->mark_stored(title_key, job.ctx);
}

void TitleVec::invalidate() {
    {
        std::lock_guard lock(mutex_);
        marks_.clear();
        // Queued jobs stay in the queue and end at their next fresh check. The cell repeats the
        // revision for the upload check, which reads it without this object or its mutex.
        revision_cell_->store(++revision_);
    }
    cache_->invalidate();
}

// The uploaded figure counts marks, which include titles found already stored and marks past their
// time.
TitleVecStats TitleVec::stats() {
    std::lock_guard lock(mutex_);
    return TitleVecStats{marks_.size(), pending_.size(), attempts_, ok_, skipped_, capped_, revision_};
}

TitleVec& title_vec(QueueSlots slots) {
    static auto* uploads = [&] {
        install_title_cache();
        return new TitleVec(backend_title_vec_server(), title_cache_ptr(), std::move(slots));
    }();
    return *uploads;
}

std::size_t inflight() {
    try {
        return backend::CALLS.count({"title_exists", "embedding", "title_upload"});
    } catch (...) {
        return 0;
    }
}

}  // namespace tarnwick::lookup
