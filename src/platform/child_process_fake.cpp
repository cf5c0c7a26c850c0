#include <algorithm>
#include <map>
#include <utility>

#include "platform/child_process.h"
#include "platform/path_form.h"

namespace tarnwick::platform {

struct FakeChildProcesses::Process {
    ProcessIdentity identity;
    std::int64_t parent = 1;
    std::int64_t group = 0;
    Behaviour behaviour;
    std::optional<MonoTime> ends_at;

    bool ended(MonoTime now) const { return ends_at && *ends_at <= now; }
    void stop_requested(MonoTime now) {
        if (!behaviour.stops_after) return;
        MonoTime at = now + *behaviour.stops_after;
        if (!ends_at || at < *ends_at) ends_at = at;
    }
};

struct FakeChildProcesses::Table {
    explicit Table(FakeClock& c) : clock(c) {}
    FakeClock& clock;
    mutable std::mutex mutex;
    std::string user_sid;
    std::uint32_t session = 0;
    std::map<std::int64_t, std::shared_ptr<Process>> current;  // what each id names now
    std::int64_t next_pid = 1000;
    std::uint64_t next_creation = 50000;
    Behaviour behaviour;
    bool fail_spawns = false;
    bool fail_walk = false;
    std::vector<SpawnRequest> spawns;
    std::map<std::int64_t, int> interrupts, close_requests, terminations;
};

namespace {

using Process = FakeChildProcesses::Process;
using Table = FakeChildProcesses::Table;

class FakeHandle : public SpawnedChild {
public:
    FakeHandle(std::shared_ptr<Table> table, std::shared_ptr<Process> process)
        : table_(std::move(table)), process_(std::move(process)) {}

    std::int64_t pid() const override { return process_->identity.pid; }
    bool running() override {
        std::lock_guard lock(table_->mutex);
        return !process_->ended(table_->clock.monotonic());
    }
    bool wait_exit(std::chrono::milliseconds timeout) override {
        std::lock_guard lock(table_->mutex);
        auto now = table_->clock.monotonic();
        if (process_->ended(now)) return true;
        if (process_->ends_at && *process_->ends_at <= now + timeout) {
            table_->clock.advance(*process_->ends_at - now);
            return true;
        }
        table_->clock.advance(timeout);
        return false;
    }
    std::optional<ProcessIdentity> identity() override {
        std::lock_guard lock(table_->mutex);
        if (process_->ended(table_->clock.monotonic()) || !process_->behaviour.identity_readable) return std::nullopt;
        return process_->identity;
    }
    bool ask_to_close() override {
        std::lock_guard lock(table_->mutex);
        auto now = table_->clock.monotonic();
        if (process_->ended(now)) return false;
        ++table_->close_requests[pid()];
        process_->stop_requested(now);
        return true;
    }
    bool terminate() override {
        std::lock_guard lock(table_->mutex);
        ++table_->terminations[pid()];
        if (!process_->behaviour.terminable) return false;
        auto now = table_->clock.monotonic();
        if (!process_->ended(now)) process_->ends_at = now;
        return true;
    }
    bool interrupt_group() override {
        std::lock_guard lock(table_->mutex);
        auto now = table_->clock.monotonic();
        if (!process_->behaviour.interruptible || process_->ended(now)) return false;
        ++table_->interrupts[pid()];
        for (auto& [id, p] : table_->current)
            if (p->group == pid() && !p->ended(now)) p->stop_requested(now);
        return true;
    }
    KillOnClose kill_on_close() const override { return process_->behaviour.guard; }
    // A process of the table has no standard streams: its input is closed, its output ended.
    bool write_input(std::string_view) override { return false; }
    bool write_input_with(std::string_view, int) override { return false; }
    bool read_output_line(std::string&, std::size_t) override { return false; }
    void close_input() override {}
    Output read_output(std::string&, std::size_t, std::chrono::milliseconds, std::size_t) override {
        return Output::failed;
    }

private:
    std::shared_ptr<Table> table_;
    std::shared_ptr<Process> process_;
};

}  // namespace

FakeChildProcesses::FakeChildProcesses(FakeClock& clock, std::string user_sid, std::uint32_t session)
    : table_(std::make_shared<Table>(clock)) {
    table_->user_sid = std::move(user_sid);
    table_->session = session;
}

std::unique_ptr<SpawnedChild> FakeChildProcesses::spawn(const SpawnRequest& request) {
    std::lock_guard lock(table_->mutex);
    table_->spawns.push_back(request);
    if (table_->fail_spawns) throw SpawnError("SPAWN_FAILED");
    const Behaviour& b = table_->behaviour;
    std::string program = canonical_path(request.program.string()).value_or(request.program.string());
    auto make = [&](const std::string& image, std::int64_t parent, std::int64_t group) {
        auto p = std::make_shared<Process>();
        p->identity = {table_->next_pid++, table_->next_creation++, image, table_->user_sid, table_->session};
        p->parent = parent;
        p->group = group != 0 ? group : p->identity.pid;
        p->behaviour = b;
        table_->current[p->identity.pid] = p;
        return p;
    };
    auto root = make(b.image.value_or(program), self_pid(), 0);
    if (b.with_worker) make(program, root->identity.pid, root->identity.pid);
    return std::make_unique<FakeHandle>(table_, root);
}

std::unique_ptr<PinnedProcess> FakeChildProcesses::open(std::int64_t pid) {
    std::lock_guard lock(table_->mutex);
    auto it = table_->current.find(pid);
    if (it == table_->current.end() || it->second->ended(table_->clock.monotonic())) return nullptr;
    return std::make_unique<FakeHandle>(table_, it->second);
}

std::optional<std::vector<std::int64_t>> FakeChildProcesses::children_of(std::int64_t pid) {
    std::lock_guard lock(table_->mutex);
    if (table_->fail_walk) return std::nullopt;
    std::vector<std::int64_t> out;
    auto now = table_->clock.monotonic();
    for (const auto& [id, p] : table_->current)
        if (p->parent == pid && !p->ended(now)) out.push_back(id);
    return out;
}

std::optional<ProcessIdentity> FakeChildProcesses::query(std::int64_t pid) {
    std::lock_guard lock(table_->mutex);
    auto it = table_->current.find(pid);
    if (it == table_->current.end()) return std::nullopt;
    const auto& p = *it->second;
    if (p.ended(table_->clock.monotonic()) || !p.behaviour.identity_readable) return std::nullopt;
    return p.identity;
}

void FakeChildProcesses::set_behaviour(Behaviour behaviour) {
    std::lock_guard lock(table_->mutex);
    table_->behaviour = std::move(behaviour);
}

void FakeChildProcesses::fail_spawns(bool fail) {
    std::lock_guard lock(table_->mutex);
    table_->fail_spawns = fail;
}

void FakeChildProcesses::add(const ProcessIdentity& identity, std::int64_t parent, bool identity_readable) {
    std::lock_guard lock(table_->mutex);
    auto p = std::make_shared<Process>();
    p->behaviour.identity_readable = identity_readable;
    p->identity = identity;
    p->parent = parent;
    p->group = identity.pid;
    table_->current[identity.pid] = p;
}

void FakeChildProcesses::end(std::int64_t pid) {
    std::lock_guard lock(table_->mutex);
    auto it = table_->current.find(pid);
    if (it != table_->current.end() && !it->second->ended(table_->clock.monotonic()))
        it->second->ends_at = table_->clock.monotonic();
}

void FakeChildProcesses::reuse(std::int64_t pid, const ProcessIdentity& identity, std::int64_t parent) {
    std::lock_guard lock(table_->mutex);
    auto p = std::make_shared<Process>();
    p->identity = identity;
    p->identity.pid = pid;
    p->parent = parent;
    p->group = pid;
    table_->current[pid] = p;
}

void FakeChildProcesses::fail_children_walk(bool fail) {
    std::lock_guard lock(table_->mutex);
    table_->fail_walk = fail;
}

std::vector<SpawnRequest> FakeChildProcesses::spawns() const {
    std::lock_guard lock(table_->mutex);
    return table_->spawns;
}

namespace {
int count_of(const std::map<std::int64_t, int>& counts, std::int64_t pid) {
    auto it = counts.find(pid);
    return it == counts.end() ? 0 : it->second;
}
}  // namespace

int FakeChildProcesses::interrupts(std::int64_t pid) const {
    std::lock_guard lock(table_->mutex);
    return count_of(table_->interrupts, pid);
}
int FakeChildProcesses::close_requests(std::int64_t pid) const {
    std::lock_guard lock(table_->mutex);
    return count_of(table_->close_requests, pid);
}
int FakeChildProcesses::terminations(std::int64_t pid) const {
    std::lock_guard lock(table_->mutex);
    return count_of(table_->terminations, pid);
}
bool FakeChildProcesses::has_ended(std::int64_t pid) const {
    std::lock_guard lock(table_->mutex);
    auto it = table_->current.find(pid);
    return it == table_->current.end() || it->second->ended(table_->clock.monotonic());
}

}  // namespace tarnwick::platform
