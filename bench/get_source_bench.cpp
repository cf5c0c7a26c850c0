// The title rules run on every capture, lookup and title-vector upload; the address-bar walk on
// every save from a browser.
#include <benchmark/benchmark.h>

#include "lookup/get_source.h"

namespace {

using namespace tarnwick;

lookup::Diagnostics quiet() {
    static auto* memo = new lookup::RedactionMemo;
    return {[](std::string_view, const base::json::Json&) { return true; }, {}, memo};
}

void BM_TitleKeyBrowserTitle(benchmark::State& state) {
    auto d = quiet();
    const std::string title = "How to read a research paper 외 페이지 3개 - Work - Microsoft\u200B Edge";
    for (auto _ : state) benchmark::DoNotOptimize(lookup::title_key_for(title, d));
}
BENCHMARK(BM_TitleKeyBrowserTitle);

void BM_TitleKeyLongTitle(benchmark::State& state) {
    auto d = quiet();
    std::string title;
    for (int i = 0; i < 100; ++i) title += "긴 제목 word ";
    title += "- Google Chrome";
    for (auto _ : state) benchmark::DoNotOptimize(lookup::title_key_for(title, d));
}
BENCHMARK(BM_TitleKeyLongTitle);

void BM_StoredTitleWithCredentials(benchmark::State& state) {
    auto d = quiet();
    const std::string title = "Index of https://user:secret@files.example.com/pub - Google Chrome";
    for (auto _ : state) benchmark::DoNotOptimize(lookup::normalize_title(title, d));
}
BENCHMARK(BM_StoredTitleWithCredentials);

void BM_CleanUrl(benchmark::State& state) {
    const std::string url = "https://news.example.com/a/b?id=42&utm_source=x&utm_medium=y&q=%ED%95%9C+b#section";
    for (auto _ : state) benchmark::DoNotOptimize(lookup::clean_url(url));
}
BENCHMARK(BM_CleanUrl);

// A browser window's tree: a toolbar with the address bar behind 200 other controls, and a page
// of 5,000 elements below a document that the walk must not enter.
void BM_AddressBarWalk(benchmark::State& state) {
    using platform::ElementKind;
    using platform::FakeElement;
    auto make = [](ElementKind k) {
        auto e = std::make_shared<FakeElement>();
        e->element_kind = k;
        return e;
    };
    platform::FakeAccessibility accessibility;
    accessibility.root = make(ElementKind::other);
    auto page = make(ElementKind::document);
    for (int i = 0; i < 5000; ++i) page->kids.push_back(make(ElementKind::other));
    accessibility.root->kids.push_back(page);
    auto toolbar = make(ElementKind::other);
    for (int i = 0; i < 200; ++i) toolbar->kids.push_back(make(ElementKind::other));
    auto bar = make(ElementKind::edit);
    bar->text_value = "example.com/article?utm_campaign=z&id=7";
    toolbar->kids.push_back(bar);
    accessibility.root->kids.push_back(toolbar);
    platform::FakeForeground foreground;
    platform::FakeProcessFacade processes;
    lookup::SourceReader reader(foreground, processes, &accessibility, quiet());
    for (auto _ : state) benchmark::DoNotOptimize(reader.get_browser_url({1, "t"}));
}
BENCHMARK(BM_AddressBarWalk);

}  // namespace
