/*
 * Keeps named mutexes and events in maps inside one shared State, so handles made by the same
 * instance see each other as separate processes would. A name is first turned into a key, then
 * looked up under the State's mutex; creating a handle raises the object's count, and destroying
 * the last one erases the object. Settings made by tests live in a separate map under the same
 * key, so they can precede the object and outlast it. Blocked waits share one condition variable
 * and recheck their own condition after each wake.
 */
#include "platform/named_objects.h"

namespace tarnwick::platform {

// One record serves both kinds: mutexes use `owner`, events use `reset` and `signalled`, and
// `handles` decides the lifetime of either.
struct FakeNamedObjects::Object {
    int handles = 0;
    EventReset reset = EventReset::manual;
    bool signalled = false;
    const void* owner = nullptr;  // the mutex handle that owns it
};

// Held by shared_ptr from the factory and from each handle, so a handle may outlive the
// FakeNamedObjects that made it.
struct FakeNamedObjects::State {
    struct Config {
        std::optional<ObjectSecurity> security;
        std::optional<NamedObjectError::Reason> failure;
        std::optional<WaitResult> forced_wait;
    };
    // Guards everything below. `security_of` and `check` do not lock, so their callers must
    // already hold it.
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Object> mutexes, events;
    // Shared by mutexes and events: a failure set for a name hits both kinds of object under that
    // name.
    std::map<std::string, Config> config;
    std::string owner_sid;

    ObjectSecurity security_of(const std::string& key) {
        auto it = config.find(key);
        if (it != config.end() && it->second.security) return *it->second.security;
        return ObjectSecurity{owner_sid, 0600, true};
    }
    void check(const std::string& key) {
        auto it = config.find(key);
        if (it != config.end() && it->second.failure)
            throw NamedObjectError(*it->second.failure, "named object call failed");
    }
};

namespace {

class FakeMutex : public NamedMutex {
public:
    FakeMutex(std::shared_ptr<FakeNamedObjects::State> state, std::string key, bool existed,
              ObjectSecurity security)
        : state_(std::move(state)), key_(std::move(key)), existed_(existed), security_(std::move(security)) {}
    ~FakeMutex() override {
        std::lock_guard lock(state_->mutex);
        auto& obj = state_->mutexes[key_];
        // Closing an owning handle simply frees the mutex: the next waiter gets `acquired`, and
        // `abandoned` comes only from a forced result.
        if (obj.owner == this) obj.owner = nullptr;
        if (--obj.handles == 0) state_->mutexes.erase(key_);
        state_->changed.notify_all();
    }
    bool already_existed() const override { return existed_; }
    const ObjectSecurity& security() const override { return security_; }
    WaitResult wait(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(state_->mutex);
        auto cfg = state_->config.find(key_);
        // A forced result returns before ownership is touched, so even a forced `acquired` leaves
        // the mutex without this handle as owner.
        if (cfg != state_->config.end() && cfg->second.forced_wait) return *cfg->second.forced_wait;
        auto& obj = state_->mutexes[key_];
        // The reference stays valid while the lock is dropped, because map nodes do not move and
        // this open handle keeps the entry from being erased. A handle that already owns the mutex
        // passes at once; no depth is counted, so one release frees it however often it waited.
        bool free = state_->changed.wait_for(lock, timeout, [&] { return obj.owner == nullptr || obj.owner == this; });
        if (!free) return WaitResult::timeout;
        obj.owner = this;
        return WaitResult::acquired;
    }
    void release() override {
        std::lock_guard lock(state_->mutex);
        auto& obj = state_->mutexes[key_];
        if (obj.owner == this) obj.owner = nullptr;
        // Wakes all, since waiters for other objects sleep on the same condition variable and a
        // single wake could reach the wrong one.
        state_->changed.notify_all();
    }

private:
    std::shared_ptr<FakeNamedObjects::State> state_;
    std::string key_;
    bool existed_;
    ObjectSecurity security_;
};

class FakeEvent : public NamedEvent {
public:
    FakeEvent(std::shared_ptr<FakeNamedObjects::State> state, std::string key, bool existed, EventReset reset)
        : state_(std::move(state)), key_(std::move(key)), existed_(existed), reset_(reset) {}
    ~FakeEvent() override {
        std::lock_guard lock(state_->mutex);
        if (--state_->events[key_].handles == 0) state_->events.erase(key_);
    }
    bool already_existed() const override { return existed_; }
    EventReset reset_kind() const override { return reset_; }
    void set() override {
        std::lock_guard lock(state_->mutex);
        state_->check(key_);
        state_->events[key_].signalled = true;
        state_->changed.notify_all();
    }
    void reset() override {
        std::lock_guard lock(state_->mutex);
        state_->check(key_);
        state_->events[key_].signalled = false;
    }
    bool wait(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(state_->mutex);
        state_->check(key_);
        auto& obj = state_->events[key_];
        // The condition is tested before any sleep, so a zero time-out reads the present state
        // without blocking.
        if (!state_->changed.wait_for(lock, timeout, [&] { return obj.signalled; })) return false;
        // Cleared while the lock is still held: of several waiters woken by one `set`, the first
        // to get the lock consumes the signal and the others go back to waiting.
        if (obj.reset == EventReset::automatic) obj.signalled = false;
        return true;
    }

private:
    std::shared_ptr<FakeNamedObjects::State> state_;
    std::string key_;
    bool existed_;
    EventReset reset_;
};

}  // namespace

FakeNamedObjects::FakeNamedObjects(std::string owner_sid, std::uint32_t session_id)
    : owner_sid_(std::move(owner_sid)), session_id_(session_id), state_(std::make_shared<State>()) {
    state_->owner_sid = owner_sid_;
}

// With session 1, "Global\app" gives "G:app", while "Local\app" and plain "app" both give
// "L1:app". An invalid name throws std::invalid_argument from here, so each public call that takes
// a name rejects it before locking.
std::string FakeNamedObjects::key(std::string_view name) const {
    auto parsed = parse_object_name(name);
    if (parsed.ns == ObjectNamespace::global) return "G:" + parsed.base;
    return "L" + std::to_string(session_id_) + ":" + parsed.base;
}

MutexProbe FakeNamedObjects::probe_mutex(std::string_view name) {
    auto k = key(name);
    std::lock_guard lock(state_->mutex);
    auto cfg = state_->config.find(k);
    // A configured failure outranks an existing object: the probe reports unknown instead of
    // throwing as creation does.
    if (cfg != state_->config.end() && cfg->second.failure) return MutexProbe{ProbeState::unknown, std::nullopt};
    auto it = state_->mutexes.find(k);
    if (it != state_->mutexes.end()) return MutexProbe{ProbeState::present, state_->security_of(k)};
    // An object whose security a test set stands for one left behind with no holder.
    if (cfg != state_->config.end() && cfg->second.security) return MutexProbe{ProbeState::absent, cfg->second.security};
    return MutexProbe{ProbeState::absent, std::nullopt};
}

std::unique_ptr<NamedMutex> FakeNamedObjects::create_mutex(std::string_view name) {
    auto k = key(name);
    std::lock_guard lock(state_->mutex);
    state_->check(k);
    // Inserts a fresh record when the name is new; its zero handle count is what tells creation
    // from opening.
    auto& obj = state_->mutexes[k];
    bool existed = obj.handles > 0;
    ++obj.handles;
    return std::make_unique<FakeMutex>(state_, k, existed, state_->security_of(k));
}

std::unique_ptr<NamedEvent> FakeNamedObjects::create_event(std::string_view name, EventReset reset,
                                                          bool initially_set) {
    auto k = key(name);
    std::lock_guard lock(state_->mutex);
    state_->check(k);
    auto& obj = state_->events[k];
    bool existed = obj.handles > 0;
    // Only the creator sets kind and state. Opening a manual event as automatic leaves it manual,
    // and the handle below reports the stored kind.
    if (!existed) {
        obj.reset = reset;
        obj.signalled = initially_set;
    }
    ++obj.handles;
    return std::make_unique<FakeEvent>(state_, k, existed, obj.reset);
}

void FakeNamedObjects::set_security(std::string_view name, ObjectSecurity security) {
    auto k = key(name);
    std::lock_guard lock(state_->mutex);
    state_->config[k].security = std::move(security);
}

void FakeNamedObjects::fail(std::string_view name, NamedObjectError::Reason reason) {
    auto k = key(name);
    std::lock_guard lock(state_->mutex);
    state_->config[k].failure = reason;
}

void FakeNamedObjects::force_wait(std::string_view name, WaitResult result) {
    auto k = key(name);
    std::lock_guard lock(state_->mutex);
    state_->config[k].forced_wait = result;
}

int FakeNamedObjects::open_handles(std::string_view name) {
    auto k = key(name);
    std::lock_guard lock(state_->mutex);
    // A mutex and an event may share a name, so both maps are added up: two mutex handles and one
    // event handle give 3.
    int n = 0;
    if (auto it = state_->mutexes.find(k); it != state_->mutexes.end()) n += it->second.handles;
    if (auto it = state_->events.find(k); it != state_->events.end()) n += it->second.handles;
    return n;
}

}  // namespace tarnwick::platform
