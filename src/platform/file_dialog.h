#pragma once
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The native dialog for choosing files to open, parented to the program's first window. It runs on
// the GUI thread; a caller on any other thread waits until the user has answered.
namespace tarnwick::platform {

struct FileFilter {
    std::string label;     // e.g. "PDF (*.pdf)"
    std::string pattern;   // a shell pattern, matched without regard to case: "*.pdf"
    friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

struct OpenFilesRequest {
    std::string title;
    bool multiple = false;
    std::vector<FileFilter> filters;
    friend bool operator==(const OpenFilesRequest&, const OpenFilesRequest&) = default;
};

enum class PickOutcome { picked, cancelled, no_window };

struct PickResult {
    PickOutcome outcome = PickOutcome::cancelled;
    std::vector<std::string> paths;  // absolute local paths in the dialog's order; only when picked
};

class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    // Never throws for the user's answer; no_window when the program shows no window to parent it.
    virtual PickResult open_files(const OpenFilesRequest& request) = 0;
};

// GTK's file chooser (made on first use, never destroyed). The GTK main loop must run.
FileDialogs& gtk_file_dialogs();

// Records every request and answers the scripted results in order (cancelled once none is left).
class FakeFileDialogs : public FileDialogs {
public:
    PickResult open_files(const OpenFilesRequest& request) override;
    void script(PickResult result);
    std::vector<OpenFilesRequest> requests();

private:
    std::mutex mutex_;
    std::vector<PickResult> results_;
    std::vector<OpenFilesRequest> requests_;
};

}  // namespace tarnwick::platform
