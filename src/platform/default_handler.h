#pragma once
#include <mutex>
#include <string>
#include <vector>

// The operating system's default handler for addresses and files: the default browser for web
// addresses, the program associated with PDF files (else the browser) for a local PDF. Never a shell.
namespace tarnwick::platform {

class DefaultHandler {
public:
    virtual ~DefaultHandler() = default;
    // Hands a web address, exactly as given, to the default browser; false when the handler refused.
    virtual bool open_web(const std::string& url) = 0;
    // Opens an absolute local path with the program for its type, else the browser; false on failure.
    virtual bool open_file(const std::string& path) = 0;
};

// The desktop's handler (GIO); made on first use, never destroyed.
DefaultHandler& real_default_handler();

// Records what it was asked to open; answers `succeed`, or throws when `throws` is set.
class FakeDefaultHandler : public DefaultHandler {
public:
    struct Opened {
        std::string kind;  // "web" or "file"
        std::string value;
        friend bool operator==(const Opened&, const Opened&) = default;
    };
    bool succeed = true;
    bool throws = false;

    bool open_web(const std::string& url) override { return record("web", url); }
    bool open_file(const std::string& path) override { return record("file", path); }
    std::vector<Opened> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }

private:
    bool record(const char* kind, const std::string& value);
    std::mutex mutex_;
    std::vector<Opened> opened_;
};

}  // namespace tarnwick::platform
