#pragma once
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drive/drive_core.h"
#include "base/json.h"
#include "platform/clock.h"
#include "platform/env.h"

namespace tarnwick::drive {

// A development provider of table-of-contents candidates for documents without bookmarks. It is
// not part of the program: a development run may install one. It reads the pages chosen as the
// printed contents and answers candidates, untrusted: a list of {title, level, printed}; anything
// else is ignored by the confirmation. Its service and its time limit are its own; a reply it
// reads from outside goes through base::json::parse.
class TocProvider {
public:
    virtual ~TocProvider() = default;
    // False while it lacks what it needs (a key, an address): the path is then not taken.
    virtual bool configured() const = 0;
    // pages: (1-based page number, page text), ascending; fallback: no page looked like contents.
    virtual base::json::Json propose(const std::vector<std::pair<int, std::string>>& pages, bool fallback) = 0;
};

// The process's provider: none unless a development run installed one.
void install_toc_provider(std::shared_ptr<TocProvider> provider);
std::shared_ptr<TocProvider> installed_toc_provider();

// Outside the packaged program, with QZ_DEVELOPER_MODE and QZ_DRIVE_TOC_AI both "1".
bool toc_ai_allowed(const platform::Env& env);

inline constexpr std::string_view QZ_DRIVE_TOC_AI = "QZ_DRIVE_TOC_AI";
inline constexpr std::string_view TOC_AI_THREAD = "drive-toc-ai";
// How long an upload waits, after its last page batch, for a proposal still running.
inline constexpr double TOC_AI_WAIT_S = 30;

// A proposal for one upload, worked out on the "drive-toc-ai" thread while the pages are sent:
// the contents pages go to the provider, its candidates are confirmed against the page texts.
class TocProposal {
public:
    // Starts only when allowed and a configured provider is present; none otherwise. The pages are
    // copied. `clock` is the confirmation's and must outlive a proposal that is given up on.
    static std::unique_ptr<TocProposal> start(const std::vector<std::string>& pages, const platform::Env& env,
                                              std::shared_ptr<TocProvider> provider, platform::Clock& clock);
    ~TocProposal();
    // The confirmed entries; none when nothing was confirmed, the provider failed, or the work
    // did not end within `wait_s`.
    std::optional<std::vector<TocEntry>> result(double wait_s = TOC_AI_WAIT_S);

    struct State;

private:
    explicit TocProposal(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick::drive
