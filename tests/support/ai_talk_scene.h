#pragma once
// The AI talk's stage in real processes, for the end-to-end tests and the benchmark: a private X
// display with a window manager, the local backend, an account signed in as the management window
// signs it in, its drive with an uploaded PDF that holds a prepared passage on page 3 and an AI
// popup of that drive switched on, a document window of another program titled after the PDF, and
// the real `tarnwick --capture` with the drive enabled. The answer windows are looked at from
// outside only: X, the accessibility bus, the capture's log and what the backend stored.
// Needs scripts/test-env (a session bus with an unlocked keyring) and one capture process of the
// user at a time: hold the "capture-mutex" turn (support/exclusive_turn.h) while a scene lives.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "foundation/paths.h"
#include "support/atspi_tree.h"
#include "support/x_input.h"

namespace tarnwick::drive {
class DriveServer;
}

namespace tarnwick::testing {

// A passage and a follow-up that the local backend's answering provider has answers for
// (devbackend/data/answers.txt), and a passage that no document of the drive holds.
inline constexpr std::string_view RIVER_PASSAGE = "The river carries fine silt down to the delta every spring.";
inline constexpr std::string_view RIVER_FOLLOWUP = "What does silt mean?";
inline constexpr std::string_view OUTSIDE_PASSAGE = "Photosynthesis turns light energy into chemical energy.";
inline constexpr int RIVER_PAGE = 3;
inline constexpr std::string_view DOCUMENT_NAME = "notes.pdf";
inline constexpr std::string_view DOCUMENT_WINDOW_TITLE = "notes.pdf - Document Viewer";
inline constexpr std::string_view DRIVE_NAME = "강의 노트";
inline constexpr std::string_view POPUP_NAME = "쉽게 설명";
inline constexpr std::string_view ANSWER_WINDOW_TITLE = "TARNWICK AI";

struct AiTalkSceneOptions {
    // Where the capture's page copy of the document comes from: the upload itself on this device
    // (as the management window keeps it), or the capture's own download after its boot when the
    // document was uploaded from another device.
    bool uploaded_here = true;
    // Put in front of the capture's command line (a resource limit, say).
    std::vector<std::string> capture_wrapper;
    std::string screen = "1280x800x24";
    // Further command-line flags of the local backend (its question quotas, say).
    std::vector<std::string> backend_args;
};

class AiTalkScene {
public:
    // Everything but the capture process. Throws std::runtime_error when a part cannot be made.
    explicit AiTalkScene(AiTalkSceneOptions options = {});
    ~AiTalkScene();  // the capture process asked to end (SIGINT), then the rest
    AiTalkScene(const AiTalkScene&) = delete;
    AiTalkScene& operator=(const AiTalkScene&) = delete;

    const std::string& display() const;
    XProbe& probe();
    // The capture's user-local folders.
    const foundation::RuntimePaths& paths() const;
    // The test's own drive client, signed in on the same account.
    drive::DriveServer& drive();
    const std::string& drive_id() const;
    const std::string& document_id() const;
    const std::string& popup_id() const;

    // Starts the capture process and waits for the end of its boot; false when the boot failed or
    // never ended (`why` says which).
    bool start_capture(std::string* why = nullptr);
    long capture_pid() const;
    // Asks the capture process to end (SIGINT) and answers its exit status.
    int stop_capture();
    // The capture's log records of one event kind, oldest first.
    std::vector<base::json::Json> logged(std::string_view kind) const;

    // The document window in front, `passage` selected in it; false when it did not come to the front.
    bool select(std::string_view passage);
    // Ctrl+C twice as a person types it (XTest). `second_c` is set to the moment the second C was sent.
    void double_copy(std::chrono::steady_clock::time_point* second_c = nullptr);

    // The managed window titled "TARNWICK AI" of the AI helper (another process than the capture)
    // or of the capture's own answer window; 0 when there is none.
    std::uint64_t helper_window();
    std::uint64_t in_process_window();
    // A window's elements as the accessibility bus shows them; none when it cannot be read.
    std::optional<AccessibleFrame> read_window(std::uint64_t window);
    // Waits until the window's elements hold every one of `texts`; the last reading.
    std::optional<AccessibleFrame> await_texts(std::uint64_t window, const std::vector<std::string>& texts,
                                               std::chrono::milliseconds limit);
    // Clicks the middle of an element.
    void click(const AccessibleNode& node);
    // The whole screen as a PNG, and, when TARNWICK_SHOT_DIR names a folder, a copy there as `name`.
    bool screenshot(const std::string& name);

    // What the backend stored: the threads placed on the document, the drive's threads without a
    // document, and one thread's conversation (each retried once after an idle connection closed).
    base::json::Json document_threads();
    base::json::Json unplaced_threads();
    base::json::Json thread(const std::string& thread_id);

    struct Parts;

private:
    std::unique_ptr<Parts> p_;
};

}  // namespace tarnwick::testing
