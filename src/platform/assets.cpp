#include "platform/assets.hpp"

#include <brotli/decode.h>

namespace orb::platform {

std::optional<ServedAsset> load_asset(std::string_view path) {
    if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
    if (path.empty() || path == "/") path = "/index.html";
    for (const auto& a : embedded_assets()) {
        if (a.path != path) continue;
        std::string out;
        BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        if (st == nullptr) return std::nullopt;
        size_t avail_in = a.size;
        const uint8_t* next_in = a.data;
        BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
        char buf[64 * 1024];
        while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            size_t avail_out = sizeof buf;
            auto* next_out = reinterpret_cast<uint8_t*>(buf);
            r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
            out.append(buf, sizeof buf - avail_out);
        }
        BrotliDecoderDestroyInstance(st);
        if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
        return ServedAsset{std::string(a.mime), std::move(out)};
    }
    return std::nullopt;
}

}  // namespace orb::platform
