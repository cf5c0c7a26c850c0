/*
 * Decides whether a program run or a maintenance command may use an installation, with named mutex
 * objects whose existence, not ownership, marks who is active. enter_app takes the caller's SID
 * from its own process, object_names turns SID and folder into three names, and
 * InstallationAdmission::enter probes and creates them through KernelFacade while it holds the
 * gate. An unknown answer is refused like an active one, with an AdmissionDenied code. The Lease
 * keeps the created object open after the gate is given back. install_unsettled stands apart: it
 * looks for staging folders on disk, and enter does not call it.
 */
#include "foundation/admission.h"

#include "foundation/digest.h"
#include "platform/path_form.h"

namespace tarnwick::foundation {
namespace {

using platform::NamedObjectError;
using platform::ProbeState;
using platform::WaitResult;

[[noreturn]] void deny(std::string_view c) { throw AdmissionDenied(c); }

// "S-1-" followed by at least two groups of digits separated by "-".
bool sid_well_formed(std::string_view sid) {
    if (!sid.starts_with("S-1-")) return false;
    // Cuts "S-1" and its last "-" together: "S-1-5-21" leaves "5-21", which counts two groups and
    // passes, while "S-1-5" stops at one and fails.
    sid.remove_prefix(4);
    int groups = 0;
    while (true) {
        std::size_t n = 0;
        while (n < sid.size() && sid[n] >= '0' && sid[n] <= '9') ++n;
        // An empty group also catches a doubled or trailing "-", as in "S-1-5-".
        if (n == 0) return false;
        ++groups;
        sid.remove_prefix(n);
        if (sid.empty()) return groups >= 2;
        if (sid.front() != '-') return false;
        sid.remove_prefix(1);
    }
}

// Keeps the first half of the 64 hex digits, so a name has a fixed length and carries no character
// of the path.
std::string hash32(std::string_view text) { return sha256_hex(text).substr(0, 32); }

}  // namespace

std::string canonical_path(std::string_view path) {
    auto form = platform::canonical_path(path);
    if (!form) deny(code::ABSOLUTE_PATH_REQUIRED);
    return *form;
}

ObjectNames object_names(std::string_view sid, std::string_view install_path) {
    if (!sid_well_formed(sid)) deny(code::SID_UNKNOWN);
    // The path is hashed in its canonical form, because app and maintenance see each other only
    // when both arrive at the same names.
    std::string prefix = "Global\\TARNWICK_" + hash32(sid) + "_" + hash32(canonical_path(install_path)) + "_";
    return ObjectNames{prefix + "gate", prefix + "app_active", prefix + "maintenance_active"};
}

bool security_test(const platform::ObjectSecurity& security, std::string_view sid) {
    // The mode is compared for equality, so a stricter 0400 fails just as 0640 does.
    return security.regular_file && security.owner_sid == sid && security.mode == OBJECT_MODE;
}

std::string_view probe_text(ProbeState state) {
    switch (state) {
        case ProbeState::absent: return "ABSENT";
        case ProbeState::present: return "PRESENT";
        case ProbeState::unknown: break;
    }
    return "UNKNOWN";
}

ProbeState KernelFacade::probe(std::string_view name) {
    auto found = objects_->probe_mutex(name);
    if (found.state == ProbeState::unknown) return ProbeState::unknown;
    // A leftover object of the right name that is not ours is never trusted, held or not.
    if (found.security && !security_test(*found.security, sid_)) return ProbeState::unknown;
    // With no security data to test, the probed state passes through unchanged.
    return found.state;
}

KernelFacade::Created KernelFacade::create(std::string_view name) {
    // Objects can only be made owner-only for the user this process runs as.
    if (!sid_well_formed(sid_) || sid_ != objects_->owner_sid()) deny(code::ACL_UNKNOWN);
    Created out;
    try {
        out.handle = objects_->create_mutex(name);
    } catch (const NamedObjectError& e) {
        // A system failure says nothing about the object itself; the other reasons are reported as
        // a doubt about its owner or access.
        if (e.reason() == NamedObjectError::Reason::system) deny(code::CREATE_UNKNOWN);
        deny(code::OWNER_OR_ACL_UNKNOWN);
    } catch (const std::exception&) {
        deny(code::CREATE_UNKNOWN);
    }
    if (!out.handle) deny(code::CREATE_UNKNOWN);
    // The call may have opened an object that was already there, so success alone does not show
    // whose it is.
    if (!security_test(out.handle->security(), sid_)) {
        close(out.handle);
        deny(code::OWNER_OR_ACL_UNKNOWN);
    }
    out.existed = out.handle->already_existed();
    return out;
}

KernelFacade::Gate KernelFacade::gate(std::string_view name) {
    auto created = create(name);
    auto result = created.handle->wait(GATE_WAIT);
    // An abandoned gate is usable because it guards only the order of decisions: the state is
    // probed afresh after each wait.
    if (result != WaitResult::acquired && result != WaitResult::abandoned) {
        close(created.handle);
        deny(code::GATE_UNKNOWN);
    }
    // The Gate is built only after the wait succeeded, so its destructor never releases a mutex
    // that was not acquired.
    return Gate(std::move(created.handle));
}

KernelFacade::Gate::~Gate() {
    // A moved-from Gate has no handle, which keeps the release to one per acquisition.
    if (!handle_) return;
    handle_->release();
    handle_.reset();
}

InstallationAdmission::InstallationAdmission(KernelFacade facade, std::string_view sid,
                                             std::string_view install_path)
    : facade_(std::move(facade)), names_(object_names(sid, install_path)) {}

Lease InstallationAdmission::enter(std::string_view role, const LegacyProbe& legacy_probe) {
    if (role != ROLE_APP && role != ROLE_MAINTENANCE) deny(code::INVALID_ROLE);
    // Held until the function returns or throws. Without it, an app and a maintenance command
    // could both probe "absent" and then both create their objects.
    auto gate = facade_.gate(names_.gate);
    // Tested for both roles, and against `absent`, so an unknown state refuses too.
    if (facade_.probe(names_.maintenance_active) != ProbeState::absent)
        deny(code::MAINTENANCE_ACTIVE_OR_UNKNOWN);
    bool maintenance = role == ROLE_MAINTENANCE;
    if (maintenance) {
        // Only maintenance needs the app object to be absent; apps may run side by side.
        if (facade_.probe(names_.app_active) != ProbeState::absent) deny(code::APP_ACTIVE_OR_UNKNOWN);
        bool inactive = false;
        try {
            // An empty probe gives false before it is called, so maintenance without a probe is
            // refused.
            inactive = legacy_probe && legacy_probe() == LEGACY_INACTIVE_EXCLUSIVE;
        } catch (...) {
            // A probe that cannot answer proves nothing.
        }
        if (!inactive) deny(code::LEGACY_PROCESS_OR_IMAGE_UNKNOWN);
    }
    auto created = facade_.create(maintenance ? names_.maintenance_active : names_.app_active);
    // Two app processes share the app object; a second maintenance object never.
    if (maintenance && created.existed) {
        facade_.close(created.handle);
        deny(code::ERROR_ALREADY_EXISTS);
    }
    // The lease is complete before the gate's destructor runs, so the next process through the
    // gate already finds this object.
    return Lease(facade_, std::move(created.handle));
}

Lease enter_app(std::string_view install_path, platform::ProcessFacade& processes,
                platform::NamedObjects& objects) {
    auto self = processes.self();
    if (!self) deny(code::SELF_IDENTITY_UNKNOWN);
    KernelFacade facade(objects, self->user_sid);
    InstallationAdmission admission(facade, self->user_sid, install_path);
    return admission.enter(ROLE_APP);
}

bool install_unsettled(const std::filesystem::path& install_dir, std::uint32_t owner, platform::FileSystem& fs) {
    using Type = platform::FileStatus::Type;
    constexpr std::string_view prefix = ".tarnwick-install.";
    // A path without a canonical form is used as given, so the search still takes place.
    const std::string self = platform::canonical_path(install_dir.string()).value_or(install_dir.string());
    const std::filesystem::path inside(self);
    // For /opt/app this searches /opt first, then /opt/app itself.
    for (const auto& folder : {inside.parent_path(), inside}) {
        try {
            for (const auto& name : fs.list_directory(folder)) {
                if (!std::string_view(name).starts_with(prefix)) continue;
                const auto stage = folder / name;
                const auto st = fs.lstat(stage);
                // lstat does not follow links, so a link to a folder is no stage. A stage without
                // `switching` is passed over, as its switch has not begun.
                if (!st || st->type != Type::directory || st->uid != owner || !fs.lstat(stage / "switching")) continue;
                // A stage inside the folder moved with it: it is this installation's, whatever it names.
                if (folder == inside) return true;
                try {
                    // The text must equal the canonical path exactly; even a trailing newline
                    // prevents the match. An unreadable `target` skips this stage only, while a
                    // failed listing skips the folder.
                    if (fs.read_regular_file(stage / "target", 4096) == self) return true;
                } catch (const std::system_error&) {
                }
            }
        } catch (const std::system_error&) {
        }
    }
    return false;
}

Lease enter_app(std::string_view install_path) {
    return enter_app(install_path, platform::linux_process_facade(), platform::linux_named_objects());
}

}  // namespace tarnwick::foundation
