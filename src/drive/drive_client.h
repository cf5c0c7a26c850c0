#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive/drive_core.h"
#include "drive/drive_server.h"
#include "platform/env.h"

// The one door to the drive: the management page's drive operations, the capture process, the AI
// runtime and the covers reach it only through here. It decides whether the drive feature is on,
// names the backend, and forwards every operation unchanged to the drive service, looked up anew on
// each call (nothing is cached here).
//
// Only the drive service is built into the program. A development run that asks for the "local"
// backend gets the drive service too: backend_name() still answers "local" so a developer sees what
// was asked for, but no second backend exists to load.
namespace tarnwick::drive {

inline constexpr std::string_view BACKEND_LOCAL = "local";
inline constexpr std::string_view BACKEND_SERVER = "server";
inline constexpr std::string_view BACKENDS[] = {BACKEND_LOCAL, BACKEND_SERVER};

class DriveClient {
public:
    struct Deps {
        const platform::Env* env = nullptr;        // none: the process environment
        std::optional<bool> packaged;              // none: this build's flag
        std::function<DriveServer&()> server;      // none: drive_server()
        std::function<DriveLocal&()> settings;     // none: drive_local()
    };
    DriveClient() = default;
    explicit DriveClient(Deps deps) : deps_(std::move(deps)) {}
    virtual ~DriveClient() = default;

    // On always in the packaged program, otherwise only with QZ_DEVELOPER_MODE "1".
    virtual bool enabled() const;
    // "server" in the packaged program; else QZ_DRIVE_BACKEND trimmed and lower-cased when it is
    // one of BACKENDS, else "server".
    virtual std::string backend_name() const;

    // ---- drives and documents ----
    virtual Json list_drives() { return server().list_drives(); }
    virtual Json create_drive(const Json& name) { return server().create_drive(name); }
    virtual Json rename_drive(std::string_view drive_id, const Json& name) { return server().rename_drive(drive_id, name); }
    virtual Json delete_drive(std::string_view drive_id) { return server().delete_drive(drive_id); }
    virtual Json restore_drive(std::string_view drive_id) { return server().restore_drive(drive_id); }
    virtual Json list_deleted_drives() { return server().list_deleted_drives(); }
    virtual Json purge_drive(std::string_view drive_id) { return server().purge_drive(drive_id); }
    virtual Json list_documents(std::string_view drive_id) { return server().list_documents(drive_id); }
    virtual Json delete_document(std::string_view document_id) { return server().delete_document(document_id); }
    virtual Json document_source(std::string_view document_id) { return server().document_source(document_id); }
    virtual Json source_path(std::string_view document_id) { return server().source_path(document_id); }
    virtual std::filesystem::path thumb_dir() { return server().thumb_dir(); }
    virtual Json relink_document(std::string_view document_id, std::string_view path) {
        return server().relink_document(document_id, path);
    }

    // ---- upload ----
    virtual Json upload_document(std::string_view drive_id, std::string_view path,
                                 const DriveServer::Progress& progress = {}) {
        return server().upload_document(drive_id, path, progress);
    }
    virtual Json upload_documents(std::string_view drive_id, const Json& paths,
                                  const DriveServer::ProgressOfMany& progress = {}) {
        return server().upload_documents(drive_id, paths, progress);
    }
    // The window is closing: running uploads discard their documents; true when none runs any more.
    virtual bool interrupt_uploads(double timeout_s) { return server().interrupt_uploads(timeout_s); }
    // Trashes what uploads on this device left unfinished for the signed-in account.
    virtual std::size_t clean_interrupted_uploads() { return server().clean_interrupted_uploads(); }

    // ---- AI popups ----
    virtual Json list_popups(std::string_view drive_id) { return server().list_popups(drive_id); }
    virtual Json create_popup(std::string_view drive_id, const Json& name, const Json& prompt) {
        return server().create_popup(drive_id, name, prompt);
    }
    virtual Json update_popup(std::string_view popup_id, const Json& name, const Json& prompt) {
        return server().update_popup(popup_id, name, prompt);
    }
    virtual Json activate_popup(std::string_view popup_id) { return server().activate_popup(popup_id); }
    virtual Json deactivate_popup(std::string_view popup_id) { return server().deactivate_popup(popup_id); }
    virtual Json delete_popup(std::string_view popup_id) { return server().delete_popup(popup_id); }
    virtual Json active_popup() { return server().active_popup(); }

    // ---- questions and the document map ----
    virtual Json ask(const Json& popup_id, const Json& selection, const Json& mode) {
        return server().ask(popup_id, selection, mode);
    }
    virtual Json ask_followup(const Json& thread_id, const Json& message) { return server().ask_followup(thread_id, message); }
    virtual Json thread_messages(std::string_view thread_id) { return server().thread_messages(thread_id); }
    virtual Json document_map(std::string_view document_id) { return server().document_map(document_id); }
    virtual Json unplaced_threads(std::string_view drive_id) { return server().unplaced_threads(drive_id); }

    // ---- AI talk and device settings ----
    virtual Json ai_status() { return server().ai_status(); }
    virtual bool ai_detect_on() { return server().ai_detect_on(); }
    virtual Json set_ai_detect(bool on) { return server().set_ai_detect(on); }
    virtual std::optional<std::string> get_setting(std::string_view key) { return server().get_setting(key); }
    virtual Json set_setting(std::string_view key, const Json& value) { return server().set_setting(key, value); }

    // ---- page copies and the account's local drive files ----
    virtual Json prefetch_copies() { return server().prefetch_copies(); }
    virtual Json clear_page_cache() { return server().clear_page_cache(); }
    virtual std::size_t prune_other_accounts(const std::vector<std::string>& keep,
                                             const std::function<bool()>& proceed = {}) {
        return server().prune_other_accounts(keep, proceed);
    }
    virtual Json forget_account(std::string_view account_id) { return server().forget_account(account_id); }
    // The accounts marked for deletion in the settings file (sorted).
    virtual std::vector<std::string> delete_pending() { return settings().delete_pending(); }
    // Sets or clears the mark (clearing without an id clears every account); false on failure.
    virtual bool set_delete_pending(const std::optional<std::string>& account_id, bool on) {
        return settings().set_delete_pending(account_id, on);
    }

protected:
    DriveServer& server();
    DriveLocal& settings();

private:
    const platform::Env& env() const;
    bool packaged() const;

    Deps deps_;
};

// The process's facade (never destroyed).
DriveClient& drive_client();

}  // namespace tarnwick::drive
