#pragma once
#include "drive/pdf_extract.h"
#include "platform/pdf_workers.h"

// The window's PDF workers: covers and text extraction run in children of this executable
// (platform::PdfWorkers), so a hostile file costs a child, never the window.
namespace tarnwick::drive {

// The process's workers (this executable, the program's child processes). Process-wide, never
// destroyed.
platform::PdfWorkers& pdf_workers();

// The window's extraction: in those workers. Process-wide, never destroyed.
PdfExtractor& window_extractor();

// The worker's body (the role of platform::ARG_PDF_WORKER): takes jobs from its input until the
// input ends or stays idle, a cover job drawn, an extraction job extracted (the last job of
// the worker); answers on its output. Writes nothing else; 0 at the end.
int pdf_worker_main();

}  // namespace tarnwick::drive
