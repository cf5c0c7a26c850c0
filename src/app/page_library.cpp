#include "app/page_library.h"

#include "app/custom_popup_builder.h"
#include "app/page_api.h"
#include "app/page_detect.h"
#include "app/url_policy.h"
#include "backend/save_execution.h"
#include "backend/supa_assistants.h"
#include "backend/supa_folders.h"
#include "backend/supa_library.h"
#include "backend/supa_trash.h"
#include "lookup/content_registry.h"

namespace tarnwick::app {

namespace supa = backend::supa;
using page_api::WrapOptions;

namespace {

constexpr WrapOptions RETRY{true, false};
constexpr WrapOptions NO_RETRY{false, false};

bool envelope_ok(const page_api::OrderedJson& env) { return env.value("ok", false) == true; }

std::vector<std::string> id_list(const Json& value) {
    if (!value.is_array()) throw PageArgumentError();
    std::vector<std::string> out;
    for (const auto& v : value) {
        if (!v.is_string()) throw PageArgumentError();
        out.push_back(v.get<std::string>());
    }
    return out;
}

std::optional<std::vector<std::string>> optional_id_list(const Json& value) {
    if (value.is_null()) return std::nullopt;
    return id_list(value);
}

bool bool_arg(const Json& params, std::size_t i) {
    Json v = page_arg(params, i);
    if (!v.is_boolean()) throw PageArgumentError();
    return v.get<bool>();
}

std::optional<bool> optional_bool_arg(const Json& params, std::size_t i) {
    Json v = page_arg(params, i);
    if (v.is_null()) return std::nullopt;
    if (!v.is_boolean()) throw PageArgumentError();
    return v.get<bool>();
}

struct Installer {
    PageHost& host;
    std::shared_ptr<PageApi> api;

    // `reload`: sets the reload event after a successful envelope (decides on the data when given).
    void add(std::string name, WrapOptions options, std::function<Json(const Json&)> op,
             std::function<bool(const page_api::OrderedJson&)> reload = nullptr) {
        auto a = api;
        host.install(name, [a, name, options, op, reload](const Json& params) -> nlohmann::json {
            auto env = page_api::wrap(name, [&] { return op(params); }, options);
            if (reload && envelope_ok(env) && reload(env)) a->signal_reload();
            return nlohmann::json(env);
        });
    }
};

bool always(const page_api::OrderedJson&) { return true; }
bool status_ok(const page_api::OrderedJson& env) {
    const auto& data = env["data"];
    return data.is_object() && data.value("status", "") == "ok";
}

}  // namespace

Json word_page(const Json& rows) {
    if (!rows.is_array()) throw supa::MalformedRead();
    for (const auto& row : rows)
        if (!row.is_object() || !row.contains("word_id")) throw supa::MalformedRead();
    bool capped = rows.size() >= LIST_WORDS_CAP;
    return Json{{"words", rows}, {"capped", capped}, {"has_more", capped ? Json(nullptr) : Json(false)}, {"total", nullptr}};
}

Json search_page(const Json& hits) {
    if (!hits.is_array()) throw supa::MalformedRead();
    std::map<std::string, std::size_t> counts;
    for (const auto& hit : hits) {
        if (!hit.is_object() || !hit.contains("kind") || !hit["kind"].is_string()) throw supa::MalformedRead();
        std::string kind = hit["kind"].get<std::string>();
        if (kind != "folder" && kind != "source" && kind != "word") throw supa::MalformedRead();
        ++counts[kind];
    }
    bool capped = counts["folder"] >= supa::NAME_SEARCH_LIMIT || counts["source"] >= supa::NAME_SEARCH_LIMIT ||
                  counts["word"] >= supa::WORD_SEARCH_LIMIT;
    return Json{{"rows", hits},
                {"capped", capped},
                {"total", nullptr},
                {"limits", {{"folder", supa::NAME_SEARCH_LIMIT}, {"source", supa::NAME_SEARCH_LIMIT}, {"word", supa::WORD_SEARCH_LIMIT}}}};
}

Json word_detail_texts(const Json& details) {
    if (!details.is_object()) throw supa::MalformedRead();
    Json out = Json::object();
    for (const auto& [word_id, detail] : details.items()) {
        Json record{{"status", "ok"}};
        Json senses = detail.is_object() ? detail.value("senses", Json()) : Json();
        record["senses"] = senses.is_array() ? senses : Json::array();
        if (detail.is_object()) {
            if (detail.contains("korean") && !detail["korean"].is_null()) record["korean"] = detail["korean"];
            const Json phonetic = detail.value("phonetic", Json());
            if (phonetic.is_string() && !phonetic.get<std::string>().empty()) record["phonetic"] = phonetic;
        }
        Json texts = Json::object();
        for (const auto& content : lookup::CONTENTS) {
            if (content.input != lookup::WORD) continue;
            auto section = content.extract(record);
            if (section && !section->body.empty()) texts[std::string(content.id)] = section->body;
        }
        out[word_id] = texts;
    }
    return out;
}

void install_library_operations(PageHost& host, const std::shared_ptr<PageApi>& api) {
    Installer in{host, api};
    auto text = [](const Json& p, std::size_t i) { return text_arg(p, i); };
    auto opt = [](const Json& p, std::size_t i) { return optional_text_arg(p, i); };

    // ---- library reads
    in.add("load_tree", RETRY, [](const Json&) { return supa::load_tree(); });
    in.add("list_folders", RETRY, [](const Json&) {
        Json rows = supa::list_folders();
        if (!rows.is_array()) throw supa::MalformedRead();
        return rows;
    });
    in.add("list_words", RETRY, [text](const Json& p) { return word_page(supa::list_words(text(p, 0))); });
    in.add("words_in_scope", RETRY, [opt](const Json& p) { return supa::words_in_scope(opt(p, 0)); });
    in.add("words_under_folder", RETRY, [text](const Json& p) { return supa::words_under_folder(text(p, 0)); });
    in.add("search_words", RETRY, [text](const Json& p) { return search_page(supa::search(text(p, 0))); });
    in.add("word_details", RETRY, [](const Json& p) {
        return word_detail_texts(supa::get_word_details(id_list(page_arg(p, 0))));
    });
    in.add("local_pdf_status", RETRY, [api](const Json& p) -> Json {
        Json url = page_arg(p, 0);
        auto path = url.is_string() ? url_policy::file_url_path(url.get<std::string>()) : std::nullopt;
        if (!path) return Json{{"status", "unsupported"}};
        platform::FileSystem& fs = api->deps().fs ? *api->deps().fs : platform::real_fs();
        auto resolved = url_policy::resolve(url, fs);
        return Json{{"status", resolved.kind == "file" ? "available" : "missing"}};
    });
    in.add("open_url", RETRY, [api](const Json& p) -> Json {
        platform::DefaultHandler& handler = api->deps().url_handler ? *api->deps().url_handler : platform::real_default_handler();
        platform::FileSystem& fs = api->deps().fs ? *api->deps().fs : platform::real_fs();
        auto result = url_policy::open_url(page_arg(p, 0), "open_url", handler, fs);
        if (!result.opened) throw std::runtime_error(std::string(page_api::REQUEST_FAILED));
        return true;
    });

    // ---- study
    in.add("review_states", RETRY, [](const Json& p) { return supa::get_review_states(id_list(page_arg(p, 0))); });
    in.add("save_review", NO_RETRY, [opt](const Json& p) { return backend::save_review(page_arg(p, 0), opt(p, 1), std::nullopt); });
    in.add("save_status", NO_RETRY, [opt](const Json& p) { return backend::save_status(opt(p, 0)); });
    in.add("get_view_settings", RETRY, [](const Json&) { return supa::get_view_settings(); });
    in.add("set_view_settings", RETRY, [](const Json& p) {
        Json settings = page_arg(p, 0);
        if (!settings.is_object() && !settings.is_null()) throw PageArgumentError();
        return supa::set_view_settings(settings);
    });

    // ---- folders, sources, words and trash
    in.add("create_folder", NO_RETRY, [text, opt](const Json& p) { return supa::create_folder(text(p, 0), opt(p, 1)); });
    in.add("rename_folder", RETRY, [text](const Json& p) { return supa::rename_folder(text(p, 0), text(p, 1)); });
    in.add("reorder_folders", RETRY, [opt](const Json& p) { return supa::reorder_folders(opt(p, 0), id_list(page_arg(p, 1))); });
    in.add("move_folder", RETRY, [text, opt](const Json& p) { return supa::move_folder(text(p, 0), opt(p, 1)); });
    in.add("move_source", RETRY, [text, opt](const Json& p) { return supa::move_source(text(p, 0), opt(p, 1)); });
    in.add("rename_source", RETRY, [text](const Json& p) { return supa::rename_source(text(p, 0), text(p, 1)); }, always);
    in.add("delete_folder", NO_RETRY, [text](const Json& p) { return supa::delete_folder(text(p, 0)); }, always);
    in.add("delete_source", NO_RETRY, [text](const Json& p) { return supa::delete_source(text(p, 0)); }, always);
    in.add("delete_word", NO_RETRY, [text](const Json& p) -> Json { return supa::delete_word(text(p, 0)); });
    in.add("list_trash", RETRY, [](const Json&) { return supa::list_trash(); });
    in.add("restore_folder", NO_RETRY, [text](const Json& p) { return supa::restore_folder(text(p, 0)); }, always);
    in.add("restore_source", NO_RETRY, [text](const Json& p) { return supa::restore_source(text(p, 0)); }, always);
    in.add("restore_word", NO_RETRY, [text](const Json& p) { return supa::restore_word(text(p, 0)); });
    in.add("restore_sentence", NO_RETRY, [text](const Json& p) { return supa::restore_sentence(text(p, 0)); });

    // ---- custom popups
    in.add("list_assistants", RETRY, [](const Json&) {
        Json rows = supa::list_assistants();
        if (!rows.is_array()) throw supa::MalformedRead();
        return rows;
    });
    in.add("toggle_assistant", RETRY, [text](const Json& p) { return supa::toggle_assistant(text(p, 0), bool_arg(p, 1)); }, always);
    in.add("delete_assistant", RETRY, [text](const Json& p) { return supa::delete_assistant(text(p, 0)); }, always);
    in.add("update_assistant", RETRY, [text, opt](const Json& p) {
        return supa::update_assistant(text(p, 0), opt(p, 1), optional_bool_arg(p, 2), optional_id_list(page_arg(p, 3)),
                                      page_arg(p, 4));
    }, always);
    in.add("save_assistant", NO_RETRY, [text](const Json& p) {
        Json save = page_arg(p, 3);
        if (!save.is_null() && !save.is_boolean()) throw PageArgumentError();
        return supa::save_assistant(text(p, 0), id_list(page_arg(p, 1)), page_arg(p, 2), save.is_null() || save.get<bool>());
    }, status_ok);
    in.add("list_content_types", RETRY, [](const Json&) {
        Json out = Json::array();
        for (const auto& c : lookup::CONTENTS) out.push_back(Json{{"id", c.id}, {"label", c.label}, {"input", c.input}});
        return out;
    });
    in.add("list_options", RETRY, [](const Json&) {
        Json out = Json::array();
        for (const char* id : {"duration", "width", "opacity"}) {
            const auto* o = lookup::find_option(id);
            Json choices = nullptr;
            if (o->choices) {
                choices = Json::array();
                for (auto c : *o->choices) choices.push_back(c);
            }
            out.push_back(Json{{"id", o->id},
                               {"label", o->label},
                               {"default", o->default_value},
                               {"min", o->min ? Json(*o->min) : Json(nullptr)},
                               {"max", o->max ? Json(*o->max) : Json(nullptr)},
                               {"choices", choices}});
        }
        return out;
    });
    // The producer is fetched under the transition lock before the operation is admitted; the
    // model call itself then runs without the lock, inside the account operation.
    host.install("propose_custom", [api](const Json& params) -> nlohmann::json {
        std::optional<std::exception_ptr> producer_failure;
        try {
            std::lock_guard lock(api->transition_lock());
            api->optional_producer();
        } catch (...) {
            producer_failure = std::current_exception();
        }
        return nlohmann::json(page_api::wrap("propose_custom", [&]() -> Json {
            if (producer_failure) std::rethrow_exception(*producer_failure);
            return api->builder().create_assistant_from_text(page_arg(params, 0));
        }, RETRY));
    });
}

}  // namespace tarnwick::app
