#pragma once
#include "platform/maintenance_os.h"
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwick::platform {

// Named kernel objects shared by the processes of one user: mutexes and events, named as on the
// design's platform ("Global\name" for every session of the user, "Local\name" for the current login
// session; a name without prefix is session-local). docs/named-objects.md has the on-disk layout.

enum class ObjectNamespace { global, local };

struct ObjectName {
    ObjectNamespace ns = ObjectNamespace::local;
    std::string base;  // the name after the prefix
};

// Splits the prefix off; throws std::invalid_argument for an empty name, a "\" after the prefix or
// a name longer than MAX_OBJECT_NAME bytes.
ObjectName parse_object_name(std::string_view name);
inline constexpr std::size_t MAX_OBJECT_NAME = 160;

// Why an object call failed.
class NamedObjectError : public std::runtime_error {
public:
    enum class Reason {
        namespace_unsafe,  // the per-user folder is not a 0700 folder of this user
        foreign_object,    // the name is taken by a link, a non-regular file or a malformed object
        system,            // any other failure of the system calls
    };
    NamedObjectError(Reason reason, const char* what) : std::runtime_error(what), reason_(reason) {}
    Reason reason() const noexcept { return reason_; }

private:
    Reason reason_;
};

// Owner and mode of an object as found, for callers that demand the owner-only form.
struct ObjectSecurity {
    std::string owner_sid;     // "S-1-22-1-<uid>" of the file's owner
    std::uint32_t mode = 0;    // permission bits (07777)
    bool regular_file = false;
};

enum class ProbeState {
    absent,   // no process holds an object of that name
    present,  // some process (this one included) holds it
    unknown,  // the state cannot be read
};

struct MutexProbe {
    ProbeState state = ProbeState::unknown;
    std::optional<ObjectSecurity> security;  // set whenever an object of that name was found
};

enum class WaitResult {
    acquired,
    abandoned,  // the previous owner ended while holding it (counts as acquired)
    timeout,
    failed,
};

// An open mutex. It exists for every process while any handle to it is open; closing the last
// handle (or the end of the process) makes it disappear. Destroying the handle closes it.
class NamedMutex {
public:
    virtual ~NamedMutex() = default;
    // Whether another handle held the mutex when this one was created.
    virtual bool already_existed() const = 0;
    virtual const ObjectSecurity& security() const = 0;
    // Takes ownership (exclusive among handles), waiting up to `timeout`.
    virtual WaitResult wait(std::chrono::milliseconds timeout) = 0;
    // Gives up ownership taken by `wait`; nothing when not owned.
    virtual void release() = 0;
};

enum class EventReset { manual, automatic };

// An open event: signalled or not. A manual-reset event stays signalled for every waiter until
// reset; an auto-reset signal is consumed by the one waiter (or zero-wait test) that sees it. The
// state lives while any handle is open; a new event after the last close starts as created.
class NamedEvent {
public:
    virtual ~NamedEvent() = default;
    virtual bool already_existed() const = 0;
    // The creator's reset kind (an opener's own choice does not change it).
    virtual EventReset reset_kind() const = 0;
    // Throw NamedObjectError when the state cannot be changed or read.
    virtual void set() = 0;
    virtual void reset() = 0;
    // True when the event is or becomes signalled within `timeout`; a zero time-out is the zero-wait
    // test. An auto-reset signal seen here is consumed.
    virtual bool wait(std::chrono::milliseconds timeout) = 0;
};

class NamedObjects {
public:
    virtual ~NamedObjects() = default;
    // The SID of the user whose objects these are ("S-1-22-1-<uid>").
    virtual std::string owner_sid() const = 0;
    // Whether a mutex of that name exists, without creating or taking it.
    virtual MutexProbe probe_mutex(std::string_view name) = 0;
    // Creates or opens the mutex, not owned. Throws NamedObjectError.
    virtual std::unique_ptr<NamedMutex> create_mutex(std::string_view name) = 0;
    // Creates or opens the event; `reset` and `initially_set` apply only when it is created.
    virtual std::unique_ptr<NamedEvent> create_event(std::string_view name, EventReset reset,
                                                     bool initially_set = false) = 0;
    // The file that stands for the mutex (device and inode), so another process's descriptors can be
    // compared with it; none where objects are not files or the file does not exist.
    virtual std::optional<FileObjectId> mutex_object(std::string_view name) = 0;
};

// The real objects: files in `root` (default /tmp/tarnwick-<uid>, mode 0700, owned by the user and
// checked) held with open-file-description locks, events as a few bytes of a file read and written
// with pread/pwrite under a lock (nothing mapped, so a file cut by anyone fails a call, never faults).
// `session_id` is the login session of the `Local\` names (default: this process's).
std::unique_ptr<NamedObjects> make_linux_named_objects(std::optional<std::filesystem::path> root = {},
                                                       std::optional<std::uint32_t> session_id = {});
// The default objects of this process. Process-wide, never destroyed.
NamedObjects& linux_named_objects();

// In-memory objects for unit tests. Every handle made by one instance counts as another process's
// handle, so one instance stands for all processes of a test; tests can also make objects look
// foreign, make calls fail and force wait results.
class FakeNamedObjects : public NamedObjects {
public:
    explicit FakeNamedObjects(std::string owner_sid = "S-1-22-1-1000", std::uint32_t session_id = 1);
    std::string owner_sid() const override { return owner_sid_; }
    MutexProbe probe_mutex(std::string_view name) override;
    std::unique_ptr<NamedMutex> create_mutex(std::string_view name) override;
    std::unique_ptr<NamedEvent> create_event(std::string_view name, EventReset reset,
                                             bool initially_set = false) override;
    // In memory, no object is a file another process's descriptors could be compared with.
    std::optional<FileObjectId> mutex_object(std::string_view) override { return std::nullopt; }

    // The security every later find or open of `name` reports (default: owner-only, 0600).
    void set_security(std::string_view name, ObjectSecurity security);
    // Every later call on `name` fails (probe: unknown; create: throws; event calls: throw).
    void fail(std::string_view name, NamedObjectError::Reason reason = NamedObjectError::Reason::system);
    // Every later `wait` of a mutex `name` answers `result` at once.
    void force_wait(std::string_view name, WaitResult result);
    // How many handles are open on the object (0 when it does not exist).
    int open_handles(std::string_view name);

    struct Object;
    struct State;

private:
    std::string owner_sid_;
    std::uint32_t session_id_;
    std::shared_ptr<State> state_;
    std::string key(std::string_view name) const;
};

}  // namespace tarnwick::platform
