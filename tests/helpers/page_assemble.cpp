// The program's own page assembly for the page tests, the screenshots and the page benchmark:
// checks a ui folder against the manifest rules and, with --out, writes the assembled page. Test
// scripts given with --before / --after go around the page's own scripts: the folder is copied with
// its manifest listing them, so they are assembled under the very same rules as the page.
//   page_assemble <ui folder> [--out <page.html>] [--before <js>]... [--after <js>]...
// A broken rule exits 1 with its fixed code on standard error.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/page_assembly.h"
#include "base/json.h"

namespace {

namespace fs = std::filesystem;
namespace assembly = tarnwick::app::page_assembly;
using tarnwick::base::json::OrderedJson;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("unreadable");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_all(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("unwritable");
}

// The page of `ui` with the test scripts around its own, assembled from a copy in `work`.
std::string assemble_with(const fs::path& ui, const std::vector<fs::path>& before, const std::vector<fs::path>& after,
                          const fs::path& work) {
    fs::remove_all(work);
    for (const auto& name : assembly::resource_files(ui)) {
        fs::create_directories((work / name).parent_path());
        fs::copy_file(ui / name, work / name, fs::copy_options::overwrite_existing);
    }
    OrderedJson manifest = OrderedJson::parse(read_all(ui / assembly::MANIFEST));
    OrderedJson scripts = OrderedJson::array();
    fs::create_directories(work / "test-scripts");
    auto add = [&](const std::vector<fs::path>& files, const char* side) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            std::string name = std::string("test-scripts/") + side + "-" + std::to_string(i) + ".js";
            fs::copy_file(files[i], work / name, fs::copy_options::overwrite_existing);
            scripts.push_back(name);
        }
    };
    add(before, "before");
    for (const auto& s : manifest["scripts"]) scripts.push_back(s);
    add(after, "after");
    manifest["scripts"] = scripts;
    write_all(work / assembly::MANIFEST, manifest.dump(2));
    std::string page = assembly::load_html(work);
    fs::remove_all(work);
    return page;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc % 2 != 0) {
        std::fprintf(stderr, "usage: page_assemble <ui folder> [--out <page.html>] [--before <js>]... [--after <js>]...\n");
        return 2;
    }
    fs::path ui = argv[1], out;
    std::vector<fs::path> before, after;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--out") out = argv[i + 1];
        else if (flag == "--before") before.emplace_back(argv[i + 1]);
        else if (flag == "--after") after.emplace_back(argv[i + 1]);
        else {
            std::fprintf(stderr, "unknown option\n");
            return 2;
        }
    }
    try {
        std::string page = assembly::load_html(ui);
        if (out.empty()) {
            std::printf("ui folder follows the manifest rules\n");
            return 0;
        }
        if (!before.empty() || !after.empty()) page = assemble_with(ui, before, after, fs::path(out.string() + ".ui"));
        write_all(out, page);
        std::printf("assembled %s\n", out.string().c_str());
        return 0;
    } catch (const assembly::PageAssemblyError& e) {
        std::fprintf(stderr, "%s\n", e.code().c_str());
        return 1;
    } catch (const std::exception&) {
        std::fprintf(stderr, "UI_ASSEMBLY_IO\n");
        return 1;
    }
}
