/*
 * Gives tests an accessibility tree in memory whose answers and failures are set by plain fields.
 * Callers receive a FakeView, which they own, while the element behind it stays shared, so a later
 * change to its fields shows through views already handed out.
 */
#include "platform/accessibility.h"

namespace tarnwick::platform {
namespace {

// A view of a shared fake element, so that one tree can be handed out many times.
class FakeView : public AccessibleElement {
public:
    explicit FakeView(std::shared_ptr<FakeElement> e) : e_(std::move(e)) {}
    ElementKind kind() override { return e_->kind(); }
    std::optional<std::vector<std::unique_ptr<AccessibleElement>>> children() override { return e_->children(); }
    std::optional<std::string> value() override { return e_->value(); }
    std::optional<std::string> legacy_value() override { return e_->legacy_value(); }

private:
    std::shared_ptr<FakeElement> e_;
};

}  // namespace

ElementKind FakeElement::kind() {
    // Counted before the failure test, so a failing call is a visit too.
    if (visits != nullptr) ++*visits;
    if (kind_fails) throw AccessibilityFailure();
    return element_kind;
}

std::optional<std::vector<std::unique_ptr<AccessibleElement>>> FakeElement::children() {
    if (children_fail) return std::nullopt;
    std::vector<std::unique_ptr<AccessibleElement>> out;
    for (const auto& k : kids) out.push_back(std::make_unique<FakeView>(k));
    return out;
}

std::optional<std::string> FakeElement::value() {
    if (value_fails) throw AccessibilityFailure();
    return text_value;
}

std::optional<std::string> FakeElement::legacy_value() {
    if (legacy_fails) throw AccessibilityFailure();
    return legacy_text;
}

// Records the request and runs on_read before looking at root, so the callback can still replace
// or clear the tree for this very call.
std::unique_ptr<AccessibleElement> FakeAccessibility::window_element(const AccessibleWindow& window) {
    asked.push_back(window);
    if (on_read) on_read();
    if (!root) return nullptr;
    return std::make_unique<FakeView>(root);
}

}  // namespace tarnwick::platform
