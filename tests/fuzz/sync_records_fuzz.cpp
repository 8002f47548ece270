// Fuzzes the sync record readers; whatever reads must write back to text that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/records.hpp"

using namespace orb::sync;

namespace {

template <typename T>
void round_trip(orb::Result<T> (*reader)(std::string_view), std::string_view text) {
    auto r = reader(text);
    if (!r.ok()) return;
    auto again = reader(to_json(*r));
    if (!again.ok() || !(*again == *r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip(read_sync_state, text);
    round_trip(read_header, text);
    (void)read_change(text);  // only read, never written
    (void)read_changes(text);
    round_trip(read_roster, text);
    round_trip(read_roster_entry, text);
    round_trip(read_enroll_request, text);
    round_trip(read_enroll_grant, text);
    return 0;
}
