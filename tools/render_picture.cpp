// Renders an SVG picture to a square PNG without an alpha channel (RGB), the form of the
// companion portraits: render_picture <in.svg> <out.png> <size>. Transparent parts become white.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: render_picture <in.svg> <out.png> <size>\n");
        return 2;
    }
    const int size = std::atoi(argv[3]);
    if (size <= 0 || size > 4096) {
        std::fprintf(stderr, "render_picture: the size must be between 1 and 4096\n");
        return 2;
    }
    GError* error = nullptr;
    GdkPixbuf* drawn = gdk_pixbuf_new_from_file_at_scale(argv[1], size, size, FALSE, &error);
    if (drawn == nullptr) {
        std::fprintf(stderr, "render_picture: %s\n", error ? error->message : "cannot read the picture");
        return 1;
    }
    GdkPixbuf* out = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, size, size);
    gdk_pixbuf_fill(out, 0xffffffff);
    gdk_pixbuf_composite(drawn, out, 0, 0, size, size, 0, 0, 1, 1, GDK_INTERP_BILINEAR, 255);
    const bool ok = gdk_pixbuf_save(out, argv[2], "png", &error, "compression", "9", nullptr);
    if (!ok) std::fprintf(stderr, "render_picture: %s\n", error ? error->message : "cannot write the picture");
    g_object_unref(out);
    g_object_unref(drawn);
    return ok ? 0 : 1;
}
