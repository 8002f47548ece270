// The form a kept file of the page's own (see load_kept_file) goes to the page in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orb::platform {

// True when every byte is printable ASCII (0x20 to 0x7e) or a tab, line feed or carriage return:
// text the page's engine holds one byte per character, each character's code its byte.
bool is_plain_ascii(std::string_view bytes);

// A kept file as it goes to the page: its own text when it is plain ASCII (the page takes its
// bytes as the text's character codes), else its bytes in base64.
struct KeptFileReply {
    bool as_text = false;
    std::string body;
};

// load_kept_file's file in the form the page is given; nullopt where load_kept_file gives none
// (a name not of the kept files, a link, anything but a regular file, a file that cannot be read).
std::optional<KeptFileReply> kept_file_reply(const std::string& dir, std::string_view name);

}  // namespace orb::platform
