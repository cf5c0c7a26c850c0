#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/errors.h"
#include "platform/fs.h"
#include "platform/named_objects.h"
#include "platform/process_identity.h"

// Installation admission: a running program and the installer's maintenance command never work on
// one installation at the same time. Loading this module touches no system object.
namespace tarnwick::foundation {

namespace code {
inline constexpr std::string_view INVALID_ROLE = "INVALID_ROLE";
inline constexpr std::string_view MAINTENANCE_ACTIVE_OR_UNKNOWN = "MAINTENANCE_ACTIVE_OR_UNKNOWN";
inline constexpr std::string_view APP_ACTIVE_OR_UNKNOWN = "APP_ACTIVE_OR_UNKNOWN";
inline constexpr std::string_view LEGACY_PROCESS_OR_IMAGE_UNKNOWN = "LEGACY_PROCESS_OR_IMAGE_UNKNOWN";
inline constexpr std::string_view ERROR_ALREADY_EXISTS = "ERROR_ALREADY_EXISTS";
inline constexpr std::string_view GATE_UNKNOWN = "GATE_UNKNOWN";
inline constexpr std::string_view ACL_UNKNOWN = "ACL_UNKNOWN";
inline constexpr std::string_view CREATE_UNKNOWN = "CREATE_UNKNOWN";
inline constexpr std::string_view OWNER_OR_ACL_UNKNOWN = "OWNER_OR_ACL_UNKNOWN";
inline constexpr std::string_view SID_UNKNOWN = "SID_UNKNOWN";
inline constexpr std::string_view ABSOLUTE_PATH_REQUIRED = "ABSOLUTE_PATH_REQUIRED";
inline constexpr std::string_view SELF_IDENTITY_UNKNOWN = "SELF_IDENTITY_UNKNOWN";
// The installation is half-switched by an install that was interrupted and not settled yet.
inline constexpr std::string_view INSTALL_STAGE_UNSETTLED = "INSTALL_STAGE_UNSETTLED";
}  // namespace code

// What the program says when its app lease is refused (an install or removal holds the
// installation), and when it will not start from a half-switched installation.
inline constexpr std::string_view LEASE_REFUSED_TEXT =
    "TARNWICK 설치 또는 제거가 진행 중이어서 지금은 실행할 수 없습니다.\n설치·제거가 끝난 뒤 다시 실행해 주세요.";
inline constexpr std::string_view INSTALL_UNSETTLED_TEXT =
    "TARNWICK 설치가 중간에 멈춘 채 끝나지 않아 지금은 실행할 수 없습니다.\n"
    "설치 파일이 있는 폴더에서 ./install을 다시 실행해 설치를 마무리해 주세요.";

using platform::ProcessIdentity;

inline constexpr std::string_view ROLE_APP = "app";
inline constexpr std::string_view ROLE_MAINTENANCE = "maintenance";
// The legacy probe's answer that lets maintenance go ahead.
inline constexpr std::string_view LEGACY_INACTIVE_EXCLUSIVE = "INACTIVE_EXCLUSIVE";
// How long a decision waits for the gate before it gives up.
inline constexpr std::chrono::milliseconds GATE_WAIT{12'000};
// The owner-only form every admission object must have.
inline constexpr std::uint32_t OBJECT_MODE = 0600;

// The comparison form of a path (platform/path_form.h); "ABSOLUTE_PATH_REQUIRED" for a relative one.
std::string canonical_path(std::string_view path);

// The three admission objects of one user and installation folder, in the global namespace.
struct ObjectNames {
    std::string gate, app_active, maintenance_active;
};
// Throws "SID_UNKNOWN" for a SID text not of the form "S-1-" and two or more digit groups, and
// "ABSOLUTE_PATH_REQUIRED" for a relative folder.
ObjectNames object_names(std::string_view sid, std::string_view install_path);

// The security test of an object: owned by `sid`, a regular file, mode 0600 exactly.
bool security_test(const platform::ObjectSecurity& security, std::string_view sid);

// The admission objects of one user, each found object tested before it counts. The objects must
// outlive the facade and every lease made through it. A handle is used by one thread at a time.
class KernelFacade {
public:
    using Handle = std::unique_ptr<platform::NamedMutex>;
    struct Created {
        Handle handle;
        bool existed = false;
    };

    // Gate holds the gate mutex from construction to destruction (released and closed at the end
    // whatever happened inside).
    class Gate {
    public:
        explicit Gate(Handle handle) : handle_(std::move(handle)) {}
        Gate(Gate&&) = default;
        ~Gate();

    private:
        Handle handle_;
    };

    KernelFacade(platform::NamedObjects& objects, std::string sid) : objects_(&objects), sid_(std::move(sid)) {}
    const std::string& sid() const { return sid_; }

    // ABSENT, PRESENT or UNKNOWN: a found object that fails the security test is UNKNOWN.
    platform::ProbeState probe(std::string_view name);
    // Creates or opens, not owned. Throws AdmissionDenied: "ACL_UNKNOWN" (the owner-only form cannot
    // be made for this SID), "CREATE_UNKNOWN", "OWNER_OR_ACL_UNKNOWN".
    Created create(std::string_view name);
    // Creates or opens the gate and waits for it up to GATE_WAIT ("GATE_UNKNOWN" otherwise; an
    // abandoned gate counts as acquired).
    Gate gate(std::string_view name);
    void close(Handle& handle) { handle.reset(); }

private:
    platform::NamedObjects* objects_;
    std::string sid_;
};

std::string_view probe_text(platform::ProbeState state);  // "ABSENT", "PRESENT", "UNKNOWN"

// One open admission object. `close` closes it the first time and does nothing afterwards; the
// destructor closes it too.
class Lease {
public:
    Lease(KernelFacade facade, KernelFacade::Handle handle) : facade_(std::move(facade)), handle_(std::move(handle)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = default;
    ~Lease() { close(); }
    void close() {
        if (handle_) facade_.close(handle_);
    }
    bool open() const { return handle_ != nullptr; }

private:
    KernelFacade facade_;
    KernelFacade::Handle handle_;
};

class InstallationAdmission {
public:
    // The maintenance command's probe for program copies that do not take part in admission.
    using LegacyProbe = std::function<std::string()>;

    // Computes the object names (throws as `object_names`).
    InstallationAdmission(KernelFacade facade, std::string_view sid, std::string_view install_path);
    const ObjectNames& names() const { return names_; }
    // Role "app" or "maintenance"; throws AdmissionDenied. A refusal leaves no object open.
    Lease enter(std::string_view role, const LegacyProbe& legacy_probe = {});

private:
    KernelFacade facade_;
    ObjectNames names_;
};

// Whether an install that was interrupted left this installation half-switched: a staging folder
// ".tarnwick-install.*" of `owner` inside the installation folder, or beside it naming it in its
// `target` file, whose `switching` marker says its switch began and was never settled (the
// installer's stage, see packaging/uninstall). The next install or removal settles it; until then
// the program does not run from the tree. Unreadable entries count as no stage.
bool install_unsettled(const std::filesystem::path& install_dir, std::uint32_t owner,
                       platform::FileSystem& fs = platform::real_fs());

// The app lease of the calling process for the installation folder.
Lease enter_app(std::string_view install_path);
Lease enter_app(std::string_view install_path, platform::ProcessFacade& processes,
                platform::NamedObjects& objects);

}  // namespace tarnwick::foundation
