// The start-up benchmark's baseline: a program that serves one bare page through the same
// desktop layer as Orbelin (window, web view, the "app" scheme and its asset table), so that
// the page part of Orbelin's start can be set against it. bench/startup.mjs drives both
// under WebKitWebDriver; run this program with --automation.
#include <brotli/encode.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "platform/assets.hpp"

namespace {

constexpr std::string_view kPage =
    "<!doctype html>\n<html lang=\"en\">\n<head><meta charset=\"UTF-8\" /><title>Bare</title></head>\n"
    "<body><div id=\"root\"><p>bare page</p></div></body>\n</html>\n";

std::vector<unsigned char> packed_page() {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(kPage.size()) + 64);
    size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, kPage.size(),
                               reinterpret_cast<const uint8_t*>(kPage.data()), &size, out.data()))
        size = 0;
    out.resize(size);
    return out;
}

}  // namespace

namespace orb::platform {
std::span<const EmbeddedAsset> embedded_assets() {
    static const std::vector<unsigned char> page = packed_page();
    static const EmbeddedAsset table[] = {{"/index.html", "text/html", page.data(), page.size(), kPage.size()}};
    return table;
}
}  // namespace orb::platform

int main(int argc, char** argv) {
    orb::platform::Context ctx;
    ctx.config.identifier = "com.kestrum.orbelin.startup-bench";
    ctx.config.product_name = "Bare page";
    ctx.config.version = "0";
    orb::platform::WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.title = "Bare page";
    main.width = 1200;
    main.height = 800;
    ctx.config.windows.push_back(main);
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strcmp(argv[i], "--automation") == 0) ctx.automation = true;
        else args.push_back(argv[i]);
    }
    args.push_back(nullptr);

    orb::platform::Builder builder;
    builder.on_window_event([](orb::platform::App& app, orb::platform::Window&, orb::platform::WindowEventKind kind) {
        if (kind == orb::platform::WindowEventKind::CloseRequested) app.exit(0);
    });
    return builder.run(std::move(ctx), static_cast<int>(args.size()) - 1, args.data());
}
