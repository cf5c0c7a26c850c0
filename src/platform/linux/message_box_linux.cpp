/*
 * Provides one process-wide message box for Linux that shows nothing and answers false to every
 * request it is given.
 */
#include "platform/message_box.h"

namespace tarnwick::platform {
namespace {

class UnavailableMessageBox : public MessageBox {
public:
    bool show(const BoxRequest&) override { return false; }
};

}  // namespace

MessageBox& process_message_box() {
    static auto* box = new UnavailableMessageBox();  // process-wide, never destroyed
    return *box;
}

}  // namespace tarnwick::platform
