/*
 * Runs one maintenance operation from its command line and records the result in a receipt file.
 * cli parses the arguments, checks the receipt path, and only then enters the block whose failures
 * become an error code and a refusal in the receipt. Inside it the lease is taken first and its
 * handle written beside the receipt, so that the installer can find it even if the operation then
 * fails. Install operations work on a payload folder, while the others check the installed copy
 * before they clear any state. The receipt is written last and carries PASS only if each earlier
 * step returned.
 */
#include "maintenance/maintenance_command.h"

#include <algorithm>
#include <charconv>
#include <iostream>

#include "foundation/build_info.h"
#include "foundation/errors.h"
#include "foundation/log_record.h"
#include "foundation/paths.h"
#include "maintenance/install_files.h"
#include "maintenance/maintenance_admission.h"
#include "platform/named_objects.h"
#include "platform/process_identity.h"

namespace tarnwick::maintenance {
namespace {

namespace fsys = std::filesystem;
namespace json = base::json;

const std::vector<std::string_view> kOperations{"prepare-install", "finalize-install", "clear-local-state",
                                                "prepare-uninstall"};

// The whole text must be a decimal integer that fits 64 bits: "-5" is accepted, while "12x", "+5"
// and empty text give none.
std::optional<std::int64_t> integer(std::string_view s) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Digits, spaces and lower-case letters fail the test, so an ordinary message sentence cannot pass
// as a code.
bool only_code_letters(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

// The receipt path and the files beside it: absolute and link-free; a receipt named like one of
// them is refused, so they never coincide.
fsys::path checked_receipt(const std::string& receipt, platform::FileSystem& fs) {
    fsys::path p(receipt);
    // For a receipt "r.handle", handle_path would give "r.handle" again, and the lease file and
    // the receipt would overwrite each other. The same holds for ".files".
    if (p.extension() == ".handle" || p.extension() == ".files") refuse(code::REFUSAL_OTHER);
    safe(p, fs);
    safe(handle_path(p), fs);
    safe(listing_path(p), fs);
    return p;
}

// A file beside the receipt, written plainly; never through a link.
void write_beside(const fsys::path& p, std::string_view bytes, platform::FileSystem& fs) {
    safe(p, fs);
    fs.create_directories(p.parent_path(), 0700);
    // An old file is removed rather than reopened, so the new one starts empty with mode 0600. The
    // exclusive create then fails if something else has appeared at the path in between.
    if (auto st = fs.lstat(p)) {
        if (st->type != platform::FileStatus::Type::file) refuse(code::REPARSE_REFUSED);
        fs.remove_file(p);
    }
    auto out = fs.create_exclusive(p, 0600);
    out->write(bytes);
    out->close();
}

// Refuses unless the installed policy file is well formed, is the very file the inventory lists,
// and names the installed version as supported. Refusals pass through with their own code, and
// other read failures are turned into the one code used here.
void check_installed_policy(const fsys::path& target, const Inventory& installed, platform::FileSystem& fs) {
    json::Json policy;
    try {
        policy = read_json(target / std::string(COMPATIBILITY_FILE), code::INSTALLED_COMPATIBILITY_UNKNOWN, fs);
    } catch (const MaintenanceRefusal&) {
        throw;
    } catch (const std::exception&) {
        refuse(code::INSTALLED_COMPATIBILITY_UNKNOWN);
    }
    auto listed = installed.files.find(std::string(COMPATIBILITY_FILE));
    // The order matters: the object test comes before the lookups by key, and the inventory entry
    // is known to exist before its digest is read. Equal digests tie the policy's content to the
    // installed inventory.
    bool ok = policy.is_object() && policy.value("schema_version", json::Json()) == json::Json(1) &&
              json::is_integer(policy["schema_version"]) && policy.value("auth_guard_aware", json::Json()) == json::Json(true) &&
              policy.value("rpc_only", json::Json()) == json::Json(true) && policy.contains("supported_app_versions") &&
              policy["supported_app_versions"].is_array() && listed != installed.files.end() &&
              digest(target / std::string(COMPATIBILITY_FILE), code::INSTALLED_COMPATIBILITY_UNKNOWN, fs) == listed->second;
    if (ok) {
        const auto& list = policy["supported_app_versions"];
        ok = std::find(list.begin(), list.end(), json::Json(installed.version.base())) != list.end();
    }
    if (!ok) refuse(code::INSTALLED_COMPATIBILITY_UNKNOWN);
}

}  // namespace

// Walks the arguments once and gives none at the first one it cannot place. Required arguments are
// checked after the loop, so options and the operation may come in any order.
std::optional<Command> parse_command(const std::vector<std::string>& args) {
    Command c;
    bool have_target = false, have_parent = false, have_receipt = false, have_payload = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        // Moves i past the value, so the loop does not read it as an option. The next argument is
        // taken whatever it looks like: in "--target --receipt", the target becomes "--receipt".
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        // True on the first call for a flag and false afterwards, because exchange returns the old
        // value while setting it.
        auto once = [](bool& seen) { return !std::exchange(seen, true); };
        if (a == "--help" || a == "-h") {
            c.help = true;
        } else if (a == "--target") {
            auto v = value();
            if (!v || !once(have_target)) return std::nullopt;
            c.target = *v;
        } else if (a == "--receipt") {
            auto v = value();
            if (!v || !once(have_receipt)) return std::nullopt;
            c.receipt = *v;
        } else if (a == "--payload") {
            auto v = value();
            if (!v || !once(have_payload)) return std::nullopt;
            c.payload = *v;
        } else if (a == "--parent-pid") {
            auto v = value();
            auto n = v ? integer(*v) : std::nullopt;
            if (!n || !once(have_parent)) return std::nullopt;
            c.parent_pid = *n;
        } else if (a == "--lease-handle") {
            auto v = value();
            auto n = v ? integer(*v) : std::nullopt;
            // The optional itself shows whether the option was seen, so no separate flag is
            // needed.
            if (!n || c.lease_handle) return std::nullopt;
            c.lease_handle = *n;
        } else if (a == "--keep-state") {
            c.keep_state = true;
        } else if (a == "--delete-logs") {
            // The operation must still be empty here, so a second operation name falls through to
            // the refusal below.
            c.delete_logs = true;
        } else if (c.operation.empty() && !a.starts_with("-") &&
                   std::find(kOperations.begin(), kOperations.end(), a) != kOperations.end()) {
            c.operation = a;
        } else {
            return std::nullopt;
        }
    }
    // Help waives the required arguments but not the syntax: "--help" alone succeeds, while
    // "--help bogus" has already given none.
    if (c.help) return c;
    if (c.operation.empty() || !have_target || !have_parent || !have_receipt) return std::nullopt;
    return c;
}

std::string usage_text() {
    return "usage: tarnwick --maintenance <prepare-install|finalize-install|clear-local-state|prepare-uninstall>\n"
           "         --target <folder> --parent-pid <pid> --receipt <file>\n"
           "         [--lease-handle <value>] [--payload <folder>] [--keep-state] [--delete-logs]\n";
}

// Rethrows the failure to sort it by type. A refusal whose message is not a plain code is reported
// by its kind, and a foreign exception by its class name.
std::string error_code_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const MaintenanceRefusal& e) {
        if (only_code_letters(e.code())) return e.code();
        return std::string(e.kind());
    } catch (const foundation::AdmissionDenied& e) {
        if (only_code_letters(e.code())) return e.code();
        return std::string(e.kind());
    } catch (...) {
        return foundation::log::exception_class_name(failure);
    }
}

// Groups the detailed codes into the few refusals the receipt offers. A code not named here,
// including an exception's class name, becomes OTHER.
std::string_view refusal_of(std::string_view error_code) {
    if (error_code == "APP_ACTIVE_OR_UNKNOWN" || error_code == "LEGACY_PROCESS_OR_IMAGE_UNKNOWN" ||
        error_code == "MAINTENANCE_ACTIVE_OR_UNKNOWN")
        return refusal::APP_RUNNING;
    if (error_code == code::STATE_INVENTORY_UNKNOWN) return refusal::STATE_FILES;
    if (error_code == code::FOREIGN_FILE_COLLISION) return refusal::INSTALL_LEFTOVER;
    return refusal::OTHER;
}

// "out/r.json" gives "out/r.handle", and "out/r" gives the same. Receipts that differ only in
// extension therefore share one handle file.
fsys::path handle_path(const fsys::path& receipt) {
    auto out = receipt;
    if (out.has_extension()) out.replace_extension(".handle");
    else out += ".handle";
    return out;
}

fsys::path listing_path(const fsys::path& receipt) {
    auto out = receipt;
    if (out.has_extension()) out.replace_extension(".files");
    else out += ".files";
    return out;
}

int cli(const std::vector<std::string>& args, const CommandDeps& deps) {
    auto& err = deps.err ? *deps.err : std::cerr;
    auto command = parse_command(args);
    if (!command) {
        err << usage_text();
        return EXIT_USAGE;
    }
    if (command->help) {
        std::cout << usage_text();
        return EXIT_PASS;
    }
    auto& fs = *deps.fs;
    fsys::path receipt_path;
    try {
        receipt_path = checked_receipt(command->receipt, fs);
    } catch (...) {
        return EXIT_UNEXPECTED;  // nowhere to answer
    }

    // Starts as FAIL, so a step that throws leaves a failing receipt, with whatever fields were
    // already filled in.
    json::Json receipt{{"schema_version", 1}, {"status", "FAIL"}, {"remote_revoke", "NOT_ATTEMPTED"},
                       {"server_data", "UNTOUCHED"}};
    int exit_code = EXIT_FAIL;
    try {
        // A listing from an earlier run is no answer of this one.
        if (fs.lstat(listing_path(receipt_path))) fs.remove_file(listing_path(receipt_path));
        const auto target = safe(fsys::path(command->target), fs);
        const auto paths = foundation::resolve_paths(*deps.env, target, fs);
        const auto lease = deps.admission->admit(target, command->parent_pid, command->lease_handle);
        receipt["lease_handle"] = lease;
        write_beside(handle_path(receipt_path), std::to_string(lease), fs);

        const auto& op = command->operation;
        if (op == "prepare-install" || op == "finalize-install") {
            // finalize-install has to continue under the lease of an earlier run. The test comes
            // after admit, so even this refusal's receipt names a lease handle.
            if (op == "finalize-install" && !command->lease_handle) refuse(code::LEASE_REQUIRED);
            if (command->payload.empty()) refuse(code::REFUSAL_OTHER);
            const auto payload = safe(fsys::path(command->payload), fs);
            if (op == "prepare-install") {
                const auto prepared = prepare_install(target, payload, paths.root, fs);
                write_beside(listing_path(receipt_path), installed_listing(prepared.fresh, prepared.stale), fs);
            } else
                finalize_install(target, payload, fs);
        } else {
            // The type is tested before the value is taken, so a missing or non-string project_id
            // becomes an empty id instead of an exception.
            auto profile = read_json(deps.profile, code::REFUSAL_OTHER, fs);
            const std::string project_id =
                profile.is_object() && profile.value("project_id", json::Json()).is_string()
                    ? profile["project_id"].get<std::string>()
                    : std::string();
            // These three checks come before any clearing, so a refusal in one of them means
            // clear_local_state and clear_logs are not reached.
            const auto installed = inventory(target, fs);
            check_installed_policy(target, installed, fs);
            inspect_state(paths.root, project_id, fs);
            if (!command->keep_state) {
                // The credential store is made only when state is to be cleared; with keep_state
                // set it is not opened at all.
                auto store = deps.credentials();
                auto outcome = clear_local_state(paths.root, project_id, *store, fs);
                // Stored before the incomplete test, so the receipt of a refused cleanup still
                // tells what was done.
                receipt["cleanup"] = outcome.to_json();
                if (outcome.cleanup_incomplete) refuse(code::LOCAL_STATE_CLEANUP_INCOMPLETE);
            }
            if (command->delete_logs) receipt["logs_removed"] = clear_logs(paths.root, fs);
            write_beside(listing_path(receipt_path), installed_listing(installed), fs);
        }
        receipt["status"] = "PASS";
        exit_code = EXIT_PASS;
    } catch (...) {
        auto c = error_code_of(std::current_exception());
        receipt["error_code"] = c;
        receipt["refusal"] = std::string(refusal_of(c));
        exit_code = EXIT_FAIL;
    }
    try {
        // Stands outside the block above because a failure to write the receipt cannot be reported
        // in it; the exit code is then the only answer.
        atomic_json(receipt_path, receipt, fs);
    } catch (...) {
        return EXIT_UNEXPECTED;
    }
    return exit_code;
}

// The admission is a local that deps points to, which holds because the inner cli finishes before
// this returns. With err left null, usage errors go to std::cerr.
int cli(const std::vector<std::string>& args) {
    LinuxAdmission admission(platform::linux_named_objects(), platform::linux_process_facade());
    CommandDeps deps;
    deps.admission = &admission;
    deps.env = &platform::process_env();
    deps.fs = &platform::real_fs();
    deps.credentials = [] { return platform::make_secret_service_store(); };
    deps.profile = foundation::resource_dir() / "public_profile.json";
    return cli(args, deps);
}

}  // namespace tarnwick::maintenance
