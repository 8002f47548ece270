/*
 * Fills a platform Context with the program's identity, its single window and the caller's
 * automation flag.
 */
#include "lib/config.hpp"

namespace orb::lib {

platform::Context generate_context(bool automation) {
    platform::Context ctx;
    ctx.config.identifier = kIdentifier;
    ctx.config.product_name = kProductName;
    ctx.config.version = kVersion;
    platform::WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.title = kProductName;
    main.width = 1200;
    main.height = 800;
    main.min_width = 900;
    main.min_height = 600;
    main.resizable = true;
    main.file_drop = true;
    // Stores a copy, so the fields of `main` have to be set before this line.
    ctx.config.windows.push_back(main);
    ctx.automation = automation;
    return ctx;
}

}  // namespace orb::lib
