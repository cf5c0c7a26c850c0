/*
 * Decides whether a maintenance run may act on an installation and who then holds its maintenance
 * lease. admit ties the caller to its parent by user, session, parent id and start time, then
 * either confirms the lease keeper named by the caller or enters the admission and starts a new
 * keeper. legacy_probe serves that second path by looking for running program copies.
 * run_lease_keeper is the body of the started child: it must hold the object before it reports
 * ready, because admit then closes its own lease.
 */
#include "maintenance/maintenance_admission.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "maintenance/install_files.h"
#include "platform/maintenance_os.h"
#include "platform/path_form.h"
#include "platform/process_probe.h"
#include "platform/process_info.h"

namespace tarnwick::maintenance {
namespace {

namespace fsys = std::filesystem;

constexpr std::string_view UI_INSTANCE = "Local\\quon_mvp2_ui_instance";
constexpr std::string_view CAPTURE_INSTANCE = "Local\\quon_mvp2_capture_instance";
// Must stay in lower case: legacy_probe compares it with the lowered process name, and it is also
// the image's file name.
constexpr std::string_view IMAGE_NAME = "tarnwick";

// The whole text must be the number: "12x" stops at the x and gives none, as do empty text and a
// value out of range for T.
template <typename T>
std::optional<T> number(std::string_view s) {
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::vector<platform::ProcessEntry> processes_or_refuse() {
    try {
        return platform::list_processes();
    } catch (const platform::ProcessListError& e) {
        refuse(e.reason() == platform::ProcessListError::Reason::snapshot ? code::PROCESS_SNAPSHOT_UNKNOWN
                                                                          : code::PROCESS_ENUMERATION_UNKNOWN);
    }
}

}  // namespace

fsys::path installed_image(const fsys::path& target) { return target / std::string(IMAGE_NAME); }

// Looks at the named objects, then the running processes, then the use of the image file. The
// first sign of activity or doubt ends it, so the inactive answer needs all three to pass.
std::string legacy_probe(const fsys::path& target, platform::NamedObjects& objects,
                         platform::ProcessFacade& processes) {
    for (auto name : {UI_INSTANCE, CAPTURE_INSTANCE}) {
        auto probe = objects.probe_mutex(name);
        if (probe.state == platform::ProbeState::present) return "ACTIVE";
        if (probe.state == platform::ProbeState::unknown) return "UNKNOWN";
    }
    const auto image = installed_image(target);
    const auto image_form = platform::canonical_path(image.string());
    std::vector<platform::ProcessEntry> all;
    try {
        all = platform::list_processes();
    } catch (const platform::ProcessListError&) {
        return "UNKNOWN";
    }
    const auto self = processes.self_pid();
    for (const auto& entry : all) {
        if (entry.pid == self || entry.ended || lower(entry.image) != IMAGE_NAME) continue;
        // Another user's process cannot run this user's installation, and its identity is unreadable.
        if (!platform::of_installing_user(entry)) continue;
        auto identity = processes.query(entry.pid);
        if (!identity) {
            // While the process lives, its unreadable identity could be this installation's, so it
            // may be skipped only once it has ended.
            if (!platform::process_probe().alive(entry.pid)) continue;  // ended since the walk
            return "UNKNOWN";
        }
        if (image_form && platform::canonical_path(identity->absolute_exe_path) == image_form) return "ACTIVE";
    }
    try {
        safe(image);
    } catch (const MaintenanceRefusal&) {
        return "UNKNOWN";
    }
    if (auto id = platform::file_object_id(image)) {
        auto own = platform::file_object_id(platform::executable_path());
        // When this process itself runs from the installed image, the use of the file is not
        // asked. If its own id cannot be read, the question is still put, and any answer but
        // unused counts as doubt.
        if (!own || !(*own == *id)) {
            if (platform::file_in_use(*id, self) != platform::FileUse::unused) return "UNKNOWN";
        }
    }
    return std::string(foundation::LEGACY_INACTIVE_EXCLUSIVE);
}

std::int64_t LinuxAdmission::admit(const fsys::path& target, std::int64_t parent_pid,
                                   std::optional<std::int64_t> parent_handle) {
    auto self = processes_.self();
    auto parent = processes_.query(parent_pid);
    if (!self || !parent || self->user_sid != parent->user_sid || self->session_id != parent->session_id)
        refuse(code::PARENT_IDENTITY_UNKNOWN);
    const auto all = processes_or_refuse();
    auto me = std::find_if(all.begin(), all.end(), [&](const auto& e) { return e.pid == self->pid; });
    // Same user and session are not enough: the process list must show parent_pid as the direct
    // parent, so a grandparent is refused.
    if (me == all.end() || me->ppid != parent_pid) refuse(code::PARENT_IDENTITY_UNKNOWN);

    foundation::KernelFacade facade(objects_, self->user_sid);
    foundation::InstallationAdmission admission(facade, self->user_sid, target.string());
    const auto& object = admission.names().maintenance_active;

    auto handle = platform::ProcessHandle::open(parent_pid);
    if (!handle) refuse(code::PARENT_HANDLE_UNKNOWN);
    // The id can be reused between the query and the open. If parent 4100 ended and a new process
    // took 4100, the start times differ and the run is refused.
    auto now = handle->identity();
    if (!now || now->creation_time != parent->creation_time) refuse(code::PARENT_START_ID_MISMATCH);

    if (parent_handle) {
        // The value must name a live keeper of this executable and user, holding this installation's
        // maintenance object for this very installer.
        auto keeper = processes_.query(*parent_handle);
        auto args = platform::process_arguments(*parent_handle);
        if (!keeper || !args) refuse(code::PARENT_LEASE_UNKNOWN);
        const std::vector<std::string> expected{self->absolute_exe_path, std::string(ARG_LEASE_KEEPER), object,
                                                std::to_string(parent->pid), std::to_string(parent->creation_time)};
        bool same_program = keeper->user_sid == self->user_sid && keeper->session_id == self->session_id &&
                            keeper->absolute_exe_path == self->absolute_exe_path;
        // The first argument is left out because the executable path is compared above. The min
        // keeps the range valid for an empty list, and the size test runs before std::equal so
        // that it cannot read past expected.
        std::vector<std::string> tail(args->begin() + std::min<std::size_t>(1, args->size()), args->end());
        bool same_lease = args->size() == expected.size() &&
                          std::equal(tail.begin(), tail.end(), expected.begin() + 1);
        if (!same_program || !same_lease) refuse(code::PARENT_LEASE_MISMATCH);
        // A matching command line alone proves no lease: the object must exist and the keeper must
        // hold it, with an unknown answer counted as no.
        auto present = facade.probe(object) == platform::ProbeState::present;
        auto id = objects_.mutex_object(object);
        auto holds = id ? platform::process_holds(*parent_handle, *id) : std::nullopt;
        if (!present || !holds || !*holds) refuse(code::PARENT_LEASE_MISMATCH);
        return *parent_handle;
    }

    auto lease = admission.enter(foundation::ROLE_MAINTENANCE,
                                 [&] { return legacy_probe(target, objects_, processes_); });
    // The keeper is started while this process still has its lease, so the object is held without
    // a gap during the hand-over.
    auto keeper = platform::start_ready_child(
        self->absolute_exe_path,
        {std::string(ARG_LEASE_KEEPER), object, std::to_string(parent->pid), std::to_string(parent->creation_time)},
        KEEPER_READY_WAIT);
    if (!keeper) refuse(code::LEASE_TRANSFER_FAILED);
    lease.close();  // the object lives on through the keeper's handle
    return *keeper;
}

int run_lease_keeper(const std::vector<std::string>& args) {
    if (args.size() != 3) return EXIT_USAGE;
    auto pid = number<std::int64_t>(args[1]);
    auto start = number<std::uint64_t>(args[2]);
    if (!pid || !start) return EXIT_USAGE;
    try {
        // The handle is not used again but must live until the wait ends, since it is what holds
        // the object. The start time goes with the pid so that a reused pid is not taken for the
        // installer.
        auto handle = platform::linux_named_objects().create_mutex(args[0]);
        platform::report_ready();
        platform::wait_process_end_or_signal(*pid, *start);
        return 0;
    } catch (const std::exception&) {
        return EXIT_UNEXPECTED;
    }
}

}  // namespace tarnwick::maintenance
