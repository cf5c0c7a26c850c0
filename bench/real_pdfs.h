#pragma once
// Manuals from Debian packages that the drive's benchmarks read as real PDFs; a ".gz" one is
// unpacked first. REAL_PDFS: ten manuals of 4,134 pages. R_MANUAL_PDFS: R's eight manuals with the
// libtasn1 and shared-mime-info manuals (3,145 pages: indexes and contents with dot leaders,
// argument lists set in two columns, a binary format table).
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace tarnwick::bench {

inline const char* const REAL_PDFS[] = {
    "/usr/share/doc/gnuplot/gnuplot.pdf",
    "/usr/share/doc/valgrind/valgrind_manual.pdf.gz",
    "/usr/share/doc/asymptote/asymptote.pdf",
    "/usr/share/R/doc/manual/R-exts.pdf",
    "/usr/share/doc/glpk-doc/glpk.pdf",
    "/usr/share/R/doc/manual/R-intro.pdf",
    "/usr/share/doc/nettle-dev/nettle.pdf.gz",
    "/usr/share/doc/gnucobol3/gnucobol.pdf.gz",
    "/usr/share/R/doc/manual/R-admin.pdf",
    "/usr/share/R/doc/manual/refman.pdf",
};

inline const char* const R_MANUAL_PDFS[] = {
    "/usr/share/R/doc/manual/R-FAQ.pdf",
    "/usr/share/R/doc/manual/R-admin.pdf",
    "/usr/share/R/doc/manual/R-data.pdf",
    "/usr/share/R/doc/manual/R-exts.pdf",
    "/usr/share/R/doc/manual/R-intro.pdf",
    "/usr/share/R/doc/manual/R-ints.pdf",
    "/usr/share/R/doc/manual/R-lang.pdf",
    "/usr/share/R/doc/manual/refman.pdf",
    "/usr/share/doc/libtasn1-doc/libtasn1.pdf",
    "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf",
};

inline bool gunzip(const std::filesystem::path& from, const std::filesystem::path& to) {
    gzFile in = gzopen(from.c_str(), "rb");
    if (in == nullptr) return false;
    std::ofstream out(to, std::ios::binary);
    char buf[1 << 16];
    int n = 0;
    while ((n = gzread(in, buf, sizeof buf)) > 0) out.write(buf, n);
    gzclose(in);
    return n == 0 && out.good();
}

// The manuals of `names` installed here, in that order, as PDF files (unpacked into `dir`); the
// names of those that are not installed are added to `missing`.
inline std::vector<std::filesystem::path> real_pdf_files(const std::filesystem::path& dir, std::string& missing,
                                                         std::span<const char* const> names = REAL_PDFS) {
    std::vector<std::filesystem::path> out;
    for (const char* name : names) {
        std::filesystem::path file = name;
        if (file.extension() == ".gz") {
            auto plain = dir / file.stem();
            if (!std::filesystem::exists(file) || !gunzip(file, plain)) {
                missing += std::string(name) + " ";
                continue;
            }
            file = plain;
        }
        if (!std::filesystem::exists(file)) {
            missing += std::string(name) + " ";
            continue;
        }
        out.push_back(file);
    }
    return out;
}

}  // namespace tarnwick::bench
