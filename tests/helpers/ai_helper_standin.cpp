// A stand-in for the AI helper process, misbehaving on request (first argument):
//   ready    "ready", then every command line comes back as {"ev": "echo", "line": <the line>};
//            "quit" answers "bye" and ends; the end of input ends it
//   noisy    lines that are not JSON objects first, then as "ready"
//   no_ready says nothing and waits for the end of its input
//   fatal    {"ev": "fatal", "reason": "start:GtkError"}
//   exit     ends at once
//   record   as "ready", but every command line is appended to the file named by the second
//            argument, a "show" is answered by its "shown", and a successful "fill" is followed by
//            a page follow-up request whose thread id is a forged one
//   no_shown as "record", but a "show" is never answered (a helper that hangs)
//   web_ends as "record", but after the first "shown" the page's web process ends: "web_ended"
//            {reason "crashed"}, and the helper ends as the real one does
//   web_ends_early  "web_ended" before "ready", then waits for the end of its input
//   flood    as "record", but a successful "fill" is followed by 2,000 follow-up requests at once,
//            then a "size" event (470 by 390) that tells they were all read
//   ask_first as "record" ("show" answered by "shown"), but the first "fill" of each session is followed by one page request of
//            the kind named by the third argument ("followup", "retry", "selection_only") for the
//            first session it was ever shown, then a "size" event (470 by 390) that tells it was sent
//   sizes    as "record", but "ready" is followed by "size" events of 290x500, 300x159, "420"x300,
//            420.5x300, 300x160, 10000x10000, 10001x300 and last 470x390
//   stranger as "record", but "ready" is followed by one page request of the kind named by the
//            third argument for a session id the capture side never made, then a "size" event
//            (470 by 390) that tells it was sent
//   spill    "ready", then 400 "size" events padded to 256 KiB each, "web_ended", and ends
//   hostile  "ready", then a line 100,000 levels deep, a "shown" whose scale is as deep, a line of
//            64 MiB without a line feed (ended by one), then {"ev": "after"}; then as "ready"
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace {
void out(const std::string& line) {
    std::string l = line + "\n";
    if (::write(1, l.data(), l.size()) < 0) _exit(0);
}
}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "ready";
    if (mode == "exit") return 0;
    if (mode == "fatal") {
        out(R"({"ev": "fatal", "reason": "start:GtkError"})");
        return 0;
    }
    std::string line;
    if (mode == "no_ready" || mode == "web_ends_early") {
        if (mode == "web_ends_early") out(R"({"ev": "web_ended", "reason": "crashed"})");
        while (std::getline(std::cin, line)) {
        }
        return 0;
    }
    if (mode == "noisy") {
        out("Gtk-Message: not a protocol line");
        out("[1, 2, 3]");
        out(R"({"ev": "ready")");
    }
    out(R"({"ev": "ready"})");
    if (mode == "sizes") {
        for (const char* size : {R"("w": 290, "h": 500)", R"("w": 300, "h": 159)", R"("w": "420", "h": 300)",
                                 R"("w": 420.5, "h": 300)", R"("w": 300, "h": 160)", R"("w": 10000, "h": 10000)",
                                 R"("w": 10001, "h": 300)", R"("w": 470, "h": 390)"})
            out(std::string(R"({"ev": "size", )") + size + "}");
    }
    if (mode == "stranger") {
        out(nlohmann::json{{"ev", "request"}, {"sid", std::string(32, '0')}, {"kind", argc > 3 ? argv[3] : "followup"},
                           {"text", "why?"}, {"thread_id", "forged"}}.dump());
        out(R"({"ev": "size", "w": 470, "h": 390})");
    }
    if (mode == "spill") {
        const std::string pad(256 * 1024, 'x');
        for (int i = 0; i < 400; ++i) out(std::string(R"({"ev": "size", "w": 470, "h": 390, "pad": ")") + pad + "\"}");
        out(R"({"ev": "web_ended", "reason": "crashed"})");
        return 0;
    }
    std::string first_sid;
    std::set<std::string> filled;
    if (mode == "hostile") {
        constexpr int DEPTH = 100000;
        out(std::string(DEPTH, '[') + std::string(DEPTH, ']'));
        std::string deep_result = R"({"ev": "shown", "sid": null, "scale": )";
        for (int i = 0; i < DEPTH; ++i) deep_result += R"({"a": )";
        deep_result += "1" + std::string(DEPTH, '}') + "}";
        out(deep_result);
        const std::string block(1 << 20, 'x');
        for (int i = 0; i < 64; ++i)
            if (::write(1, block.data(), block.size()) < 0) _exit(0);
        out("");
        out(R"({"ev": "after"})");
    }
    while (std::getline(std::cin, line)) {
        auto message = nlohmann::json::parse(line, nullptr, false);
        if (message.is_object() && message.value("cmd", "") == "quit") break;
        if (mode == "ask_first" || mode == "sizes" || mode == "stranger") {
            std::ofstream(argv[2], std::ios::app) << line << "\n";
            if (!message.is_object()) continue;
            const std::string cmd = message.value("cmd", "");
            if (cmd == "show") {
                if (first_sid.empty()) first_sid = message.value("sid", "");
                out(nlohmann::json{{"ev", "shown"}, {"sid", message["sid"]}, {"scale", nullptr}}.dump());
            }
            if (mode == "ask_first" && cmd == "fill" && filled.insert(message.value("sid", "")).second) {
                out(nlohmann::json{{"ev", "request"}, {"sid", first_sid}, {"kind", argc > 3 ? argv[3] : "followup"},
                                   {"text", "why?"}, {"thread_id", nullptr}}.dump());
                out(R"({"ev": "size", "w": 470, "h": 390})");
            }
            continue;
        }
        if (mode == "record" || mode == "flood" || mode == "no_shown" || mode == "web_ends") {
            std::ofstream(argv[2], std::ios::app) << line << "\n";
            if (message.is_object() && message.value("cmd", "") == "show" && mode != "no_shown") {
                out(nlohmann::json{{"ev", "shown"}, {"sid", message["sid"]}, {"scale", nullptr}}.dump());
                if (mode == "web_ends") {
                    out(R"({"ev": "web_ended", "reason": "crashed"})");
                    return 0;
                }
            }
            if (message.is_object() && message.value("cmd", "") == "fill" && message["result"].value("status", "") == "ok") {
                const std::string request = nlohmann::json{{"ev", "request"}, {"sid", message["sid"]}, {"kind", "followup"},
                                                           {"text", "why?"}, {"thread_id", "forged"}}.dump();
                for (int i = 0, n = mode == "flood" ? 2000 : 1; i < n; ++i) out(request);
                if (mode == "flood") out(R"({"ev": "size", "w": 470, "h": 390})");
            }
            continue;
        }
        out(nlohmann::json{{"ev", "echo"}, {"line", line}}.dump());
    }
    out(R"({"ev": "bye"})");
    return 0;
}
