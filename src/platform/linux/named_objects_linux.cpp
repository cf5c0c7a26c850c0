// Named mutexes and events as files of one per-user folder (docs/named-objects.md).
//
// Byte ranges of every object file, all open-file-description locks (released by the kernel when
// the last descriptor of the open file goes, so a killed holder releases everything):
//   byte 0  held shared by every open handle: the object "exists" while anyone holds it;
//   byte 1  held exclusively for the few calls of one create-or-open, so "already existed" and the
//           initialisation of a new object are decided by one process at a time;
//   byte 2  held exclusively by the mutex's owner (`wait` .. `release`);
//   byte 3  events: held exclusively for one read-and-change of the event's state.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/named_objects.h"
#include "platform/process_identity.h"

namespace tarnwick::platform {
namespace {

using Reason = NamedObjectError::Reason;
using SteadyClock = std::chrono::steady_clock;  // not platform::Clock (unity batches share a scope)

constexpr off_t kExistsByte = 0, kGuardByte = 1, kOwnerByte = 2, kStateByte = 3;
// A create-or-open holds the guard for microseconds; a guard held this long belongs to a stopped
// or stuck process, and the call fails rather than hang.
constexpr auto kGuardLimit = std::chrono::seconds(5);

constexpr std::uint32_t kEventMagic = 0x54574556;  // "TWEV"
constexpr std::uint32_t kEventVersion = 1;
constexpr std::size_t kEventFileSize = 4096;

// The state lock is held for a read and a write; one held this long belongs to a stopped process.
constexpr auto kStateLimit = std::chrono::seconds(1);
// A waiter sleeps until the file changes (inotify), and looks again at least this often.
constexpr auto kLookAgain = std::chrono::milliseconds(100);

// The event file's first bytes, read and written with pread/pwrite on the locked file. Nothing is
// mapped: a file cut or changed by anyone else fails the next call instead of faulting.
struct EventState {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t reset;  // 0 manual, 1 automatic
    std::uint32_t reserved;
    std::uint32_t signalled;  // 0 or 1
    std::uint32_t seq;        // advanced by every set
};
constexpr off_t kSignalledAt = offsetof(EventState, signalled);

[[noreturn]] void fail(Reason reason, const char* what) { throw NamedObjectError(reason, what); }

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

struct flock one_byte(short type, off_t start) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = 1;
    fl.l_pid = 0;  // required for OFD locks
    return fl;
}

// True when taken; false when another open file holds a conflicting lock.
bool try_lock(int fd, short type, off_t start) {
    auto fl = one_byte(type, start);
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    if (errno == EAGAIN || errno == EACCES) return false;
    fail(Reason::system, "lock failed");
}

void unlock(int fd, off_t start) {
    auto fl = one_byte(F_UNLCK, start);
    ::fcntl(fd, F_OFD_SETLK, &fl);
}

// True when some other open file holds a lock on the byte; never takes one.
bool held_by_other(int fd, off_t start) {
    auto fl = one_byte(F_WRLCK, start);
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) fail(Reason::system, "lock query failed");
    return fl.l_type != F_UNLCK;
}

// Polls for an exclusive lock until the deadline: the lock calls themselves cannot time out.
bool lock_until(int fd, off_t start, SteadyClock::time_point deadline) {
    auto pause = std::chrono::microseconds(200);
    while (true) {
        if (try_lock(fd, F_WRLCK, start)) return true;
        if (SteadyClock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::min<SteadyClock::duration>(pause, deadline - SteadyClock::now()));
        pause = std::min(pause * 2, std::chrono::microseconds(10'000));
    }
}

ObjectSecurity security_of(const struct stat& st) {
    return ObjectSecurity{uid_sid(st.st_uid), static_cast<std::uint32_t>(st.st_mode & 07777),
                          S_ISREG(st.st_mode)};
}

std::string escape(std::string_view base) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : base) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

struct Opened {
    Fd fd;
    bool existed = false;
    ObjectSecurity security;
};

class LinuxNamedObjects : public NamedObjects {
public:
    LinuxNamedObjects(std::filesystem::path root, std::uint32_t session)
        : root_(std::move(root)), uid_(::geteuid()), session_(session) {}

    std::string owner_sid() const override { return uid_sid(uid_); }
    MutexProbe probe_mutex(std::string_view name) override;
    std::unique_ptr<NamedMutex> create_mutex(std::string_view name) override;
    std::unique_ptr<NamedEvent> create_event(std::string_view name, EventReset reset,
                                             bool initially_set) override;
    std::optional<FileObjectId> mutex_object(std::string_view name) override {
        try {
            struct stat st {};
            if (::lstat((root_ / file_name(name, ".mutex")).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                return std::nullopt;
            return FileObjectId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

private:
    std::string file_name(std::string_view name, std::string_view suffix) const {
        auto parsed = parse_object_name(name);
        std::string prefix = parsed.ns == ObjectNamespace::global ? "G." : "L" + std::to_string(session_) + ".";
        return prefix + escape(parsed.base) + std::string(suffix);
    }
    // The folder, verified: a real directory of this user with mode 0700. None when it does not
    // exist and `create` is false.
    std::optional<Fd> open_folder(bool create) const;
    // Create-or-open of one object file; `init` prepares a new object before anyone can see it.
    template <typename Init>
    Opened open_object(const std::string& file, Init init) const;

    std::filesystem::path root_;
    uid_t uid_;
    std::uint32_t session_;
};

std::optional<Fd> LinuxNamedObjects::open_folder(bool create) const {
    bool made = false;
    if (create) {
        if (::mkdir(root_.c_str(), 0700) == 0) made = true;
        else if (errno != EEXIST) fail(Reason::system, "folder not created");
    }
    Fd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        if (errno == ENOENT && !create) return std::nullopt;
        if (errno == ENOTDIR || errno == ELOOP) fail(Reason::namespace_unsafe, "folder is no directory");
        fail(Reason::system, "folder not opened");
    }
    if (made) ::fchmod(dir.get(), 0700);  // the umask may have taken bits away
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) fail(Reason::system, "folder not read");
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid_ || (st.st_mode & 07777) != 0700)
        fail(Reason::namespace_unsafe, "folder not owner-only");
    return dir;
}

template <typename Init>
Opened LinuxNamedObjects::open_object(const std::string& file, Init init) const {
    auto dir = open_folder(true);
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    Fd fd(::openat(dir->get(), file.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
    if (fd) {
        ::fchmod(fd.get(), 0600);  // the umask may have taken bits away
    } else {
        if (errno != EEXIST) fail(Reason::system, "object not created");
        fd = Fd(::openat(dir->get(), file.c_str(), kFlags));
        if (!fd) {
            if (errno == ELOOP || errno == EACCES || errno == EPERM || errno == ENXIO)
                fail(Reason::foreign_object, "object not opened");
            fail(Reason::system, "object not opened");
        }
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail(Reason::system, "object not read");
    if (!S_ISREG(st.st_mode)) fail(Reason::foreign_object, "object is no file");

    Opened out;
    out.security = security_of(st);
    if (!lock_until(fd.get(), kGuardByte, SteadyClock::now() + kGuardLimit)) fail(Reason::system, "object busy");
    try {
        out.existed = held_by_other(fd.get(), kExistsByte);
        if (!out.existed) init(fd.get());
        if (!try_lock(fd.get(), F_RDLCK, kExistsByte)) fail(Reason::system, "object not held");
    } catch (...) {
        unlock(fd.get(), kGuardByte);
        throw;
    }
    unlock(fd.get(), kGuardByte);
    out.fd = std::move(fd);
    return out;
}

MutexProbe LinuxNamedObjects::probe_mutex(std::string_view name) {
    try {
        auto file = file_name(name, ".mutex");
        auto dir = open_folder(false);
        if (!dir) return MutexProbe{ProbeState::absent, std::nullopt};
        Fd fd(::openat(dir->get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!fd) {
            if (errno == ENOENT) return MutexProbe{ProbeState::absent, std::nullopt};
            MutexProbe out{ProbeState::unknown, std::nullopt};
            struct stat st {};
            if (::fstatat(dir->get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) out.security = security_of(st);
            return out;
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return MutexProbe{ProbeState::unknown, std::nullopt};
        MutexProbe out{ProbeState::unknown, security_of(st)};
        if (!S_ISREG(st.st_mode)) return out;
        out.state = held_by_other(fd.get(), kExistsByte) ? ProbeState::present : ProbeState::absent;
        return out;
    } catch (const std::exception&) {
        return MutexProbe{ProbeState::unknown, std::nullopt};
    }
}

class LinuxMutex : public NamedMutex {
public:
    explicit LinuxMutex(Opened opened) : opened_(std::move(opened)) {}
    bool already_existed() const override { return opened_.existed; }
    const ObjectSecurity& security() const override { return opened_.security; }
    WaitResult wait(std::chrono::milliseconds timeout) override {
        try {
            // The kernel drops a dead owner's lock, so an abandoned mutex is simply acquired.
            return lock_until(opened_.fd.get(), kOwnerByte, SteadyClock::now() + timeout) ? WaitResult::acquired
                                                                                     : WaitResult::timeout;
        } catch (const NamedObjectError&) {
            return WaitResult::failed;
        }
    }
    void release() override { unlock(opened_.fd.get(), kOwnerByte); }

private:
    Opened opened_;
};

std::unique_ptr<NamedMutex> LinuxNamedObjects::create_mutex(std::string_view name) {
    return std::make_unique<LinuxMutex>(open_object(file_name(name, ".mutex"), [](int) {}));
}

// The header as it stands in the file; foreign_object when the file no longer holds an event of
// this reset kind (cut short, overwritten).
EventState read_event_state(int fd, std::optional<std::uint32_t> reset = std::nullopt) {
    EventState st{};
    ssize_t n;
    do {
        n = ::pread(fd, &st, sizeof st, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) fail(Reason::system, "event not read");
    if (static_cast<std::size_t>(n) != sizeof st || st.magic != kEventMagic || st.version != kEventVersion ||
        st.reset > 1 || (reset && st.reset != *reset))
        fail(Reason::foreign_object, "event malformed");
    return st;
}

// Change notices of one file while a wait sleeps: inotify on the handle's own descriptor, so every
// write or cut by any process wakes the waiter. Without inotify (no instance left) the waiter polls.
class EventFileChanges {
public:
    explicit EventFileChanges(int fd) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0) return;
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (::inotify_add_watch(fd_, self.c_str(), IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~EventFileChanges() {
        if (fd_ >= 0) ::close(fd_);
    }
    EventFileChanges(const EventFileChanges&) = delete;
    EventFileChanges& operator=(const EventFileChanges&) = delete;

    // Forgets the notices so far: a change after this wakes the next sleep.
    void drain() {
        if (fd_ < 0) return;
        alignas(struct inotify_event) char buf[4096];
        while (::read(fd_, buf, sizeof buf) > 0) {
        }
    }
    // Sleeps until a change or `limit`, whichever comes first.
    void sleep(SteadyClock::duration limit) {
        if (fd_ < 0) {
            poll_pause_ = std::min<SteadyClock::duration>(poll_pause_ * 2, std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::min(limit, poll_pause_));
            return;
        }
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::min<SteadyClock::duration>(limit, kLookAgain));
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(ms.count()));
    }

private:
    int fd_;
    SteadyClock::duration poll_pause_ = std::chrono::microseconds(100);
};

class LinuxEvent : public NamedEvent {
public:
    LinuxEvent(Opened opened, EventReset reset) : opened_(std::move(opened)), reset_(reset) {}
    bool already_existed() const override { return opened_.existed; }
    EventReset reset_kind() const override { return reset_; }

    // An event already in the wanted state is left as it is (the looks below need no lock), so the
    // control tick's unchanged values cost one read and wake no waiter.
    void set() override {
        if (signalled()) return;
        changed([](EventState& st) {
            st.signalled = 1;
            ++st.seq;
            return true;
        });
    }
    void reset() override {
        if (!signalled()) return;
        changed([](EventState& st) {
            st.signalled = 0;
            return true;
        });
    }

    bool wait(std::chrono::milliseconds timeout) override {
        if (take()) return true;
        if (timeout <= std::chrono::milliseconds::zero()) return false;
        const auto deadline = SteadyClock::now() + timeout;
        Watch watch(*this);
        while (true) {
            watch.changes->drain();
            if (take()) return true;  // also a set between the first look and the watch
            const auto left = deadline - SteadyClock::now();
            if (left <= SteadyClock::duration::zero()) return false;
            watch.changes->sleep(left);
        }
    }

private:
    // A look without the lock: `signalled` is only ever 0 or 1, so even a read torn by a write at
    // the same moment gives the old or the new value.
    bool signalled() const { return read_event_state(opened_.fd.get(), kind()).signalled == 1; }

    // A manual-reset event is signalled while it reads 1; an auto-reset one only for the caller
    // that turns the 1 into 0 under the lock.
    bool take() {
        if (!signalled()) return false;
        if (reset_ == EventReset::manual) return true;
        return changed([](EventState& st) {
            if (st.signalled != 1) return false;
            st.signalled = 0;
            return true;
        });
    }

    // Reads the state under the state lock (the OFD lock keeps other handles out, the mutex other
    // threads of this handle) and writes `signalled` and `seq` back when `edit` changed them.
    // Returns what `edit` returned.
    template <typename Edit>
    bool changed(Edit edit) {
        std::lock_guard in_process(mutex_);
        const int fd = opened_.fd.get();
        if (!lock_until(fd, kStateByte, SteadyClock::now() + kStateLimit)) fail(Reason::system, "event busy");
        struct Unlock {
            int fd;
            ~Unlock() { unlock(fd, kStateByte); }
        } unlock_state{fd};
        EventState st = read_event_state(fd, kind());
        const EventState before = st;
        const bool answer = edit(st);
        if (st.signalled != before.signalled || st.seq != before.seq) {
            const std::uint32_t tail[2] = {st.signalled, st.seq};
            if (::pwrite(fd, tail, sizeof tail, kSignalledAt) != static_cast<ssize_t>(sizeof tail))
                fail(Reason::system, "event not written");
        }
        return answer;
    }

    std::uint32_t kind() const { return reset_ == EventReset::automatic ? 1u : 0u; }

    // The change notices of one wait. The handle keeps one set for its next wait (closing an
    // inotify instance is slow: the kernel waits for a grace period); waits of several threads at
    // once each get their own, so no wait takes another's notice.
    struct Watch {
        LinuxEvent& event;
        std::unique_ptr<EventFileChanges> changes;
        explicit Watch(LinuxEvent& e) : event(e) {
            std::lock_guard lock(event.spare_mutex_);
            changes = std::move(event.spare_);
            if (!changes) changes = std::make_unique<EventFileChanges>(event.opened_.fd.get());
        }
        ~Watch() {
            std::lock_guard lock(event.spare_mutex_);
            if (!event.spare_) event.spare_ = std::move(changes);
        }
    };

    Opened opened_;
    EventReset reset_;
    std::mutex mutex_;
    std::mutex spare_mutex_;
    std::unique_ptr<EventFileChanges> spare_;
};

std::unique_ptr<NamedEvent> LinuxNamedObjects::create_event(std::string_view name, EventReset reset,
                                                           bool initially_set) {
    auto init = [&](int fd) {
        // No process holds the object: whatever the file holds is a dead event's, start afresh.
        if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, kEventFileSize) != 0)
            fail(Reason::system, "event not sized");
        EventState fresh{kEventMagic, kEventVersion, reset == EventReset::automatic ? 1u : 0u, 0,
                         initially_set ? 1u : 0u, 0};
        if (::pwrite(fd, &fresh, sizeof fresh, 0) != static_cast<ssize_t>(sizeof fresh))
            fail(Reason::system, "event not written");
    };
    Opened opened = open_object(file_name(name, ".event"), init);
    struct stat st {};
    if (::fstat(opened.fd.get(), &st) != 0) fail(Reason::system, "event not read");
    if (static_cast<std::size_t>(st.st_size) != kEventFileSize) fail(Reason::foreign_object, "event malformed");
    const EventState head = read_event_state(opened.fd.get());
    return std::make_unique<LinuxEvent>(std::move(opened), head.reset == 1 ? EventReset::automatic : EventReset::manual);
}

}  // namespace

std::unique_ptr<NamedObjects> make_linux_named_objects(std::optional<std::filesystem::path> root,
                                                       std::optional<std::uint32_t> session_id) {
    if (!root) root = std::filesystem::path("/tmp") / ("tarnwick-" + std::to_string(::geteuid()));
    if (!session_id) {
        auto self = linux_process_facade().self();
        session_id = self ? self->session_id : SESSION_ID_FALLBACK;
    }
    return std::make_unique<LinuxNamedObjects>(std::move(*root), *session_id);
}

NamedObjects& linux_named_objects() {
    static auto* objects = make_linux_named_objects().release();
    return *objects;
}

}  // namespace tarnwick::platform
