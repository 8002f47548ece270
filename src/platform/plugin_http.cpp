// The "http" service: plugin:http|fetch_page {url} reads one public web page (see
// page_fetch.hpp) and answers {status, url, contentType, body}. Fetches run on workers of
// their own, so that a slow page never holds up the file service's.
#include <nlohmann/json.hpp>

#include "platform/builtin_services.hpp"
#include "platform/page_fetch.hpp"
#include "platform/plugin_internal.hpp"
#include "platform/task_pool.hpp"

namespace orb::platform {

namespace {

TaskPool& page_fetch_pool() {
    static auto* pool = new TaskPool(kPageFetchWorkers);  // lives until the process ends
    return *pool;
}

}  // namespace

bool handle_http(BuiltinServices&, PluginCall& call) {
    if (call.command != "fetch_page") return false;
    page_fetch_pool().post([call = std::move(call)] {
        auto url = call.string("url");
        if (!url) return call.answer(err(url.error()));
        auto page = fetch_public_page(*url);
        if (!page) return call.answer(err(page.error()));
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        out["status"] = page->status;
        out["url"] = page->url;
        out["contentType"] = page->content_type;
        out["body"] = std::move(page->body);
        call.answer(std::move(out));
    });
    return true;
}

}  // namespace orb::platform
