#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "backend/auth_context.h"
#include "backend/embed_client.h"
#include "base/json.h"
#include "lookup/title_context.h"
#include "platform/clock.h"

// Uploads the vector of a window title after a confirmed save from that window, so that the backend
// can rank senses by what the user is reading. Embedding costs money per call: never twice at once
// for one job, never for a title known to be stored, at most MAX_EMBEDS_PER_SESSION per account
// identity in one process. No failure reaches the user; a later save may try again.
namespace tarnwick::lookup {

inline constexpr std::size_t MAX_EMBEDS_PER_SESSION = 200;
inline constexpr double UPLOAD_MARK_S = 300;
inline constexpr double TITLE_CALL_S = 5;  // deadline and wait budget of each check and upload
inline constexpr std::size_t TITLE_QUEUE_LIMIT = 16;
inline constexpr std::string_view TITLE_UPLOAD_THREAD = "c30-title-upload";

namespace title_reason {
inline constexpr std::string_view STALE_RELOAD = "stale_reload";
inline constexpr std::string_view UPLOAD_UNAVAILABLE = "upload_unavailable";
}  // namespace title_reason

// What the upload side needs of the backend.
class TitleVecServer {
public:
    virtual ~TitleVecServer() = default;
    // The profile enables title embedding and a session is signed in.
    virtual bool embedding_available() = 0;
    // The rejection memory allows background work for "embed" and "title_upload".
    virtual bool background_allowed() = 0;
    virtual backend::ContextPtr auth_context() = 0;
    virtual bool completion_is_current(const backend::ContextPtr& ctx) = 0;
    // Whether the vector exists; none when the answer is not a clean yes or no.
    virtual std::optional<bool> has_title_vector(const std::string& title_key, const std::string& source_id,
                                                 const std::string& model, const backend::ContextPtr& ctx) = 0;
    // An embed_result record.
    virtual backend::Json embed(const std::string& title_key, const backend::ContextPtr& ctx) = 0;
    // A record: {status "ok"} or a failure; `stale` is asked inside the call, before the write.
    virtual backend::Json upload(const std::string& title_key, const std::string& source_id,
                                 const std::vector<double>& vector, const std::string& model,
                                 const backend::ContextPtr& ctx, const std::function<bool()>& stale) = 0;
};

// Over the process-wide transport set and the library data client.
std::shared_ptr<TitleVecServer> backend_title_vec_server();

// Places of queued work, held until a job is finished (the capture shares one budget between its
// title queues); the default counts TITLE_QUEUE_LIMIT places of its own.
struct QueueSlots {
    std::function<bool()> acquire;
    std::function<void()> release;
};
QueueSlots own_slots(std::size_t limit = TITLE_QUEUE_LIMIT);

struct TitleVecStats {
    std::size_t uploaded = 0;  // marks
    std::size_t pending = 0;
    std::size_t attempts = 0;
    std::size_t ok = 0;
    std::size_t skipped = 0;
    bool capped = false;
    long long revision = 0;
    bool operator==(const TitleVecStats&) const = default;
};

class TitleVec {
public:
    // Without a worker (`start_worker` false) jobs wait for run_queued (tests).
    TitleVec(std::shared_ptr<TitleVecServer> server, std::shared_ptr<TitleCache> cache, QueueSlots slots,
             platform::Clock& clock = platform::system_clock(), bool start_worker = true);

    // Queues one upload under the current account context.
    void request(const std::optional<std::string>& title_key, const std::optional<std::string>& source_id);
    // Forgets marks, raises the revision and invalidates the title cache.
    void invalidate();
    TitleVecStats stats();
    // Processes the queued jobs on the calling thread (without a worker).
    void run_queued();

private:
    using JobKey = std::tuple<backend::AccountIdentity, std::string, std::string, std::string, std::string>;
    struct Job {
        JobKey key;
        backend::ContextPtr ctx;
        long long revision = 0;
    };
    void work();
    void finish(const Job& job);
    void process(const Job& job);
    void mark_done(const Job& job, bool upload);
    bool fresh(const Job& job);

    std::shared_ptr<TitleVecServer> server_;
    std::shared_ptr<TitleCache> cache_;
    QueueSlots slots_;
    platform::Clock& clock_;
    bool start_worker_;

    std::mutex mutex_;
    std::condition_variable ready_;
    std::map<JobKey, platform::MonoTime> marks_;
    std::set<JobKey> pending_;
    std::deque<Job> queue_;
    std::map<backend::AccountIdentity, std::size_t> per_account_;
    long long revision_ = 0;
    std::shared_ptr<std::atomic<long long>> revision_cell_ = std::make_shared<std::atomic<long long>>(0);
    bool started_ = false;
    std::size_t attempts_ = 0, ok_ = 0, skipped_ = 0;
    bool capped_ = false;
};

// The capture process's one upload side (never destroyed), over the process's title cache.
// `slots` is used by the first call only.
TitleVec& title_vec(QueueSlots slots = own_slots());
// Calls on the process-wide transport set for title checks, embeddings and uploads; 0 when unknown.
std::size_t inflight();

}  // namespace tarnwick::lookup
