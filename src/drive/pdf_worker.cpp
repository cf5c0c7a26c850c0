/*
 * Builds one pool of workers and one extractor on first use and, in a child, runs the loop that
 * takes jobs and picks the action by the first byte of each request, where a cover leaves the loop
 * running and an extraction, an unknown byte or a failed write ends it.
 */
#include "drive/pdf_worker.h"

#include "foundation/threads.h"
#include "platform/pdf_render.h"

namespace tarnwick::drive {

platform::PdfWorkers& pdf_workers() {
    static auto* workers =
        new platform::PdfWorkers(platform::own_program(), platform::linux_child_processes(foundation::start_thread));
    return *workers;
}

PdfExtractor& window_extractor() {
    static auto* extractor = make_child_extractor(pdf_workers()).release();
    return *extractor;
}

int pdf_worker_main() {
    while (auto job = platform::next_pdf_job()) {
        const std::string& request = job->request();
        // An empty request reads as '\0' here, which std::string guarantees, so no length check
        // comes first.
        if (request[0] == platform::COVER_JOB) {
            if (!platform::write_pdf_answer(platform::cover_job(*job))) return 0;
        } else if (request[0] == EXTRACT_JOB) {
            extract_job(*job, [](std::string_view frame) { return platform::write_pdf_answer(frame); });
            return 0;  // one document a worker
        } else {
            return 0;
        }
    }
    return 0;
}

}  // namespace tarnwick::drive
