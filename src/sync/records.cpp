/*
 * Turns JSON text into the sync records and the records back into JSON values. On the strict path
 * the text is parsed into a tree, and a reader function lists its fields for read_struct, whose
 * callbacks fill a local record through typed getters. The first fault is thrown as ReadFail and
 * becomes an error Result at the public functions. A sync state is first tried by
 * PlainStateReader, which scans the text directly; what it declines goes to the strict path, so
 * both must agree on whatever the scanner accepts. The writers build ordered objects, so
 * assignment order is output order.
 */
#include "sync/records.hpp"

#include <functional>
#include <limits>

#include "sync/json_reader.hpp"
#include "sync/text.hpp"

namespace orb::sync {
namespace {

using json::Value;
using Kind = json::Value::Kind;

// Carries the first fault out of nested readers. It is caught in read_text and read_sync_args, so
// any new entry point that calls the reader functions needs the same catch.
struct ReadFail {
    std::string message;
    json::Pos pos;
};

// Being noreturn lets the getters below check first and then return the value, with no else
// branch.
[[noreturn]] void fail(std::string message, json::Pos pos) { throw ReadFail{std::move(message), pos}; }

// Puts a string in quotes for an error text, with quotes, backslashes and control characters
// escaped so that the message stays on one line.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    // Bytes are taken as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and pass
    // for control characters; they are copied through unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    static constexpr char hex[] = "0123456789abcdef";
                    out += "\\u{";
                    if (c >= 0x10) out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xf]);
                    out += "}";
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += "\"";
    return out;
}

// Sign and magnitude are kept apart in the value, so integers outside the int64_t range still
// print exactly in an error text.
std::string integer_text(const Value& v) { return (v.negative ? "-" : "") + std::to_string(v.magnitude); }

// How an offending value is named in the error texts.
std::string found(const Value& v) {
    switch (v.kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
        case Kind::Integer: return "integer `" + integer_text(v) + "`";
        case Kind::Float: return "floating point `" + v.text + "`";
        case Kind::String: return "string " + quoted(v.text);
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    // Reached only when kind holds a value that has no case above.
    return "value";
}

// For a value of the wrong kind: the string "5" where a u64 is due gives: invalid type: string
// "5", expected u64.
[[noreturn]] void invalid_type(const Value& v, std::string_view expected) {
    fail("invalid type: " + found(v) + ", expected " + std::string(expected), v.pos);
}

// For a value of the right kind but out of range: -5 where a u64 is due gives: invalid value:
// integer `-5`, expected u64.
[[noreturn]] void invalid_value(const Value& v, std::string_view expected) {
    fail("invalid value: " + found(v) + ", expected " + std::string(expected), v.pos);
}

// Kind is tested before range, here and in the other integer getters, because magnitude and
// negative are only meaningful for an integer.
uint64_t get_u64(const Value& v) {
    if (v.kind != Kind::Integer) invalid_type(v, "u64");
    if (v.negative) invalid_value(v, "u64");
    return v.magnitude;
}

uint8_t get_u8(const Value& v) {
    if (v.kind != Kind::Integer) invalid_type(v, "u8");
    // The range test must come before the cast, which would otherwise wrap 256 to 0 without an
    // error.
    if (v.negative || v.magnitude > 255) invalid_value(v, "u8");
    return static_cast<uint8_t>(v.magnitude);
}

// Joins sign and magnitude into an int64_t, accepting the full range from -2^63 to 2^63 - 1.
int64_t get_i64(const Value& v) {
    if (v.kind != Kind::Integer) invalid_type(v, "i64");
    constexpr uint64_t max_pos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (!v.negative) {
        if (v.magnitude > max_pos) invalid_value(v, "i64");
        return static_cast<int64_t>(v.magnitude);
    }
    // The negative side reaches one further than the positive: a magnitude of 2^63 is accepted
    // here and refused above.
    if (v.magnitude > max_pos + 1) invalid_value(v, "i64");
    // Negates in unsigned arithmetic, where wrapping is defined. For magnitude 5 this is 2^64 - 5,
    // which converts to -5; for 2^63 it is 2^63 again, which converts to the smallest int64_t.
    // Casting first and negating afterwards would overflow for that last value.
    return static_cast<int64_t>(uint64_t(0) - v.magnitude);
}

bool get_bool(const Value& v) {
    if (v.kind != Kind::Bool) invalid_type(v, "a boolean");
    return v.boolean;
}

std::string get_string(const Value& v) {
    if (v.kind != Kind::String) invalid_type(v, "a string");
    return v.text;
}

// Accepts null as an absent value and passes anything else to read, so a wrong type is still an
// error. A missing key never gets here: read_struct does not run the callback, and the record
// keeps its empty default.
template <typename F>
auto get_optional(const Value& v, F read) -> std::optional<decltype(read(v))> {
    if (v.kind == Kind::Null) return std::nullopt;
    return read(v);
}

// Reads the items in order and gives up on the first bad one, so there is never a partial list.
// Null is not taken for an empty list.
template <typename F>
auto get_list(const Value& v, F read) -> std::vector<decltype(read(v))> {
    if (v.kind != Kind::Array) invalid_type(v, "a sequence");
    std::vector<decltype(read(v))> out;
    out.reserve(v.items.size());
    for (const Value& item : v.items) out.push_back(read(item));
    return out;
}

// One declared field of a record. The callbacks in this file capture the record under construction
// by reference, so a field list must not outlive the reader function that builds it. The key is a
// view and needs text that lives as long, here string literals.
struct Field {
    std::string_view key;
    bool required;
    std::function<void(const Value&)> read;
};

// Reads a record from its object form (or the array form, values in declaration order).
void read_struct(const Value& v, std::string_view name, const std::vector<Field>& fields) {
    const std::string expected = "struct " + std::string(name);
    if (v.kind == Kind::Array) {
        // The length error points at the closing bracket, where the missing element would have
        // stood or after the surplus ones.
        auto bad_length = [&] {
            fail("invalid length " + std::to_string(v.items.size()) + ", expected " + expected + " with " +
                     std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements"),
                 v.close);
        };
        // Surplus values are refused before any is read, whereas a short array is noticed only
        // when the loop reaches a required field without a value. In a short array, a bad earlier
        // element is therefore reported instead of the length.
        if (v.items.size() > fields.size()) bad_length();
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i < v.items.size()) {
                // Values are matched by position alone, so an optional field in the middle can't
                // be left out, only one at the end. For EnrollRequest, two elements give name and
                // pubkey and leave platform empty; one element fails with: expected struct
                // EnrollRequest with 3 elements.
                fields[i].read(v.items[i]);
            } else if (fields[i].required) {
                bad_length();
            }
        }
        return;
    }
    if (v.kind != Kind::Object) invalid_type(v, expected);
    // Runs parallel to fields: it catches repeated keys during the pass over the members and
    // missing ones after it.
    std::vector<bool> seen(fields.size(), false);
    // Members are handled in text order, so the first fault in the text wins over a missing field,
    // which is looked for only once all members are read. A key that matches no field falls out of
    // the inner loop with its value unchecked.
    for (const json::Member& m : v.members) {
        for (size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != m.key) continue;
            // The repeat is refused before its value is read, so the callback runs at most once
            // for a field and can't overwrite an earlier value.
            if (seen[i]) fail("duplicate field `" + m.key + "`", m.key_pos);
            seen[i] = true;
            fields[i].read(m.value);
            break;
        }
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        // Missing fields are reported at the closing brace, the first place where their absence is
        // certain.
        if (fields[i].required && !seen[i]) fail("missing field `" + std::string(fields[i].key) + "`", v.close);
    }
}

FileState file_state_from(const Value& v) {
    FileState r;
    // The order of this list matters beyond looks: it fixes the meaning of the array form and
    // which missing field is named first. The same holds for the lists below.
    read_struct(v, "FileState",
                {{"mtime_ms", true, [&](const Value& x) { r.mtime_ms = get_u64(x); }},
                 {"size", true, [&](const Value& x) { r.size = get_u64(x); }},
                 {"sha256", true, [&](const Value& x) { r.sha256 = get_string(x); }},
                 {"blob_id", true, [&](const Value& x) { r.blob_id = get_string(x); }},
                 {"rev", true, [&](const Value& x) { r.rev = get_u64(x); }}});
    return r;
}

// The keys are data here, not declared fields, so read_struct and its duplicate check don't apply,
// and there is no array form.
FileMap file_map_from(const Value& v) {
    if (v.kind != Kind::Object) invalid_type(v, "a map");
    FileMap out;
    // A path named twice keeps the later value.
    for (const json::Member& m : v.members) out[m.key] = file_state_from(m.value);
    return out;
}

// Any field added or changed here must be matched in PlainStateReader::read and in the SyncState
// writer. Otherwise the quick scan declines every written state, or the two readers disagree.
SyncState sync_state_from(const Value& v) {
    SyncState r;
    read_struct(v, "SyncState",
                {{"cursor", true, [&](const Value& x) { r.cursor = get_u64(x); }},
                 {"device_id", false, [&](const Value& x) { r.device_id = get_optional(x, get_i64); }},
                 {"first_sync_done", true, [&](const Value& x) { r.first_sync_done = get_bool(x); }},
                 {"recovery_acked", true, [&](const Value& x) { r.recovery_acked = get_bool(x); }},
                 {"last_sync_ms", true, [&](const Value& x) { r.last_sync_ms = get_u64(x); }},
                 {"files", true, [&](const Value& x) { r.files = file_map_from(x); }}});
    return r;
}

Header header_from(const Value& v) {
    Header r;
    read_struct(v, "Header",
                {{"v", true, [&](const Value& x) { r.v = get_u8(x); }},
                 {"path", true, [&](const Value& x) { r.path = get_string(x); }},
                 {"mtime_ms", true, [&](const Value& x) { r.mtime_ms = get_u64(x); }},
                 {"size", true, [&](const Value& x) { r.size = get_u64(x); }},
                 {"sha256", true, [&](const Value& x) { r.sha256 = get_string(x); }}});
    return r;
}

// device_id may be absent or null with the same result, while deleted must be present and a
// boolean.
Change change_from(const Value& v) {
    Change r;
    read_struct(v, "Change",
                {{"blob_id", true, [&](const Value& x) { r.blob_id = get_string(x); }},
                 {"rev", true, [&](const Value& x) { r.rev = get_u64(x); }},
                 {"seq", true, [&](const Value& x) { r.seq = get_u64(x); }},
                 {"size", true, [&](const Value& x) { r.size = get_u64(x); }},
                 {"deleted", true, [&](const Value& x) { r.deleted = get_bool(x); }},
                 {"device_id", false, [&](const Value& x) { r.device_id = get_optional(x, get_i64); }}});
    return r;
}

// A missing more keeps its default of false, but an explicit null is refused, since get_bool takes
// only booleans. One bad change fails the whole page.
Changes changes_from(const Value& v) {
    Changes r;
    read_struct(v, "Changes",
                {{"seq", true, [&](const Value& x) { r.seq = get_u64(x); }},
                 {"more", false, [&](const Value& x) { r.more = get_bool(x); }},
                 {"device_id", false, [&](const Value& x) { r.device_id = get_optional(x, get_i64); }},
                 {"changes", true, [&](const Value& x) { r.changes = get_list(x, change_from); }}});
    return r;
}

RosterEntry roster_entry_from(const Value& v) {
    RosterEntry r;
    read_struct(v, "RosterEntry",
                {{"name", true, [&](const Value& x) { r.name = get_string(x); }},
                 {"pubkey", true, [&](const Value& x) { r.pubkey = get_string(x); }},
                 {"enrolled_at_ms", true, [&](const Value& x) { r.enrolled_at_ms = get_u64(x); }},
                 {"platform", false, [&](const Value& x) { r.platform = get_optional(x, get_string); }}});
    return r;
}

EnrollRequest enroll_request_from(const Value& v) {
    EnrollRequest r;
    read_struct(v, "EnrollRequest",
                {{"name", true, [&](const Value& x) { r.name = get_string(x); }},
                 {"pubkey", true, [&](const Value& x) { r.pubkey = get_string(x); }},
                 {"platform", false, [&](const Value& x) { r.platform = get_optional(x, get_string); }}});
    return r;
}

// The roster is read by the same entry reader as a stand-alone roster, so one faulty entry refuses
// the grant as a whole.
EnrollGrant enroll_grant_from(const Value& v) {
    EnrollGrant r;
    read_struct(v, "EnrollGrant",
                {{"nk", true, [&](const Value& x) { r.nk = get_string(x); }},
                 {"roster", true, [&](const Value& x) { r.roster = get_list(x, roster_entry_from); }}});
    return r;
}

// starterHashes may be missing but not null, because get_list insists on a sequence.
SyncArgs sync_args_from(const Value& v) {
    SyncArgs r;
    read_struct(v, "SyncArgs",
                {{"apiBase", true, [&](const Value& x) { r.api_base = get_string(x); }},
                 {"deviceToken", true, [&](const Value& x) { r.device_token = get_string(x); }},
                 {"orbelHome", true, [&](const Value& x) { r.orbel_home = get_string(x); }},
                 {"deviceName", true, [&](const Value& x) { r.device_name = get_string(x); }},
                 {"starterHashes", false, [&](const Value& x) { r.starter_hashes = get_list(x, get_string); }}});
    return r;
}

// Common path of the readers that take text: parse, convert, and turn a thrown ReadFail into an
// error. T is deduced from the function pointer, so passing a reader function is enough to choose
// the record type.
template <typename T>
Result<T> read_text(std::string_view text, T (*from)(const Value&)) {
    auto parsed = json::parse(text);
    if (!parsed) return err(parsed.error());
    try {
        return from(*parsed);
    } catch (const ReadFail& f) {
        // The position is added only here, where the value came from text; read_sync_args leaves
        // it out.
        return err(f.message + json::position_suffix(f.pos));
    }
}

// Gives get_list the plain function signature that read_text takes; a roster is a bare array with
// no object around it.
Roster roster_from(const Value& v) { return get_list(v, roster_entry_from); }

// An empty optional becomes a JSON null rather than a dropped key, which get_optional reads back
// as empty.
nlohmann::ordered_json opt(const std::optional<int64_t>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; }
nlohmann::ordered_json opt(const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; }

}  // namespace

Result<SyncArgs> read_sync_args(const nlohmann::json& value) {
    try {
        return sync_args_from(json::from_nlohmann(value));
    } catch (const ReadFail& f) {
        return err(f.message);
    }
}

namespace {

// Reads a state file the way this program writes it (any white space, members in any order)
// without building a tree first. Gives nothing at the first thing it does not handle itself:
// escapes, negative or non-integer numbers, unknown or repeated members, DEL, invalid UTF-8,
// any fault. What it reads, it reads as the strict reader would.
class PlainStateReader {
public:
    // Keeps only a view, so the text must outlive the reader. The strings that end up in the state
    // are copied out of it.
    explicit PlainStateReader(std::string_view text) : s_(text) {}

    std::optional<SyncState> read() {
        SyncState out;
        // Bit n is set once the member at index n of keys has been read, which serves both the
        // repeat check and the final completeness check.
        unsigned seen = 0;
        if (!object([&](std::string_view key) {
                const std::string_view keys[] = {"cursor", "device_id", "first_sync_done", "recovery_acked",
                                                 "last_sync_ms", "files"};
                unsigned bit = 0;
                while (bit < 6 && keys[bit] != key) ++bit;
                // An unknown key stops the scan here although the strict reader would skip it;
                // skipping would need code for values of every shape.
                if (bit == 6 || (seen & (1u << bit)) != 0) return false;
                seen |= 1u << bit;
                // The case numbers are indexes into keys, so the two must be reordered together.
                switch (bit) {
                    case 0: return number(out.cursor);
                    case 1: return device_id(out.device_id);
                    case 2: return boolean(out.first_sync_done);
                    case 3: return boolean(out.recovery_acked);
                    case 4: return number(out.last_sync_ms);
                    default: return files(out.files);
                }
            })) {
            return std::nullopt;
        }
        skip_ws();
        // device_id may be left out; every other member is required.
        if (i_ != s_.size() || (seen | 2u) != 0x3fu) return std::nullopt;
        return out;
    }

private:
    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    }
    // Consumes c after optional white space. On a mismatch c stays unread, so callers can try
    // another token at the same place.
    bool take(char c) {
        skip_ws();
        if (i_ >= s_.size() || s_[i_] != c) return false;
        ++i_;
        return true;
    }
    // Matches a prefix only: for nullx it succeeds and leaves x, which object then refuses because
    // neither a comma nor a closing brace follows.
    bool word(std::string_view w) {
        skip_ws();
        if (s_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }

    // `{` members `}`; `member` reads the value after the key and its colon.
    template <typename F>
    bool object(F&& member) {
        // Every false return ends the whole scan, so nothing is rewound and half-filled output is
        // thrown away with the reader.
        if (!take('{')) return false;
        if (take('}')) return true;
        do {
            std::string_view key;
            // After a comma another key is required, so a trailing comma as in {"a":1,} fails here
            // at the brace.
            if (!string(key) || !take(':') || !member(key)) return false;
        } while (take(','));
        return take('}');
    }

    // Yields a view of the raw bytes between the quotes. That equals the string's value only
    // because a backslash is refused instead of decoded.
    bool string(std::string_view& out) {
        if (!take('"')) return false;
        const size_t start = i_;
        bool high = false;
        while (i_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') break;
            if (c < 0x20 || c == '\\' || c == 0x7f) return false;
            // Remembers whether a non-ASCII byte occurred, so that pure ASCII strings skip the
            // UTF-8 check at the end.
            high = high || c >= 0x80;
            ++i_;
        }
        // The text ended before the closing quote.
        if (i_ >= s_.size()) return false;
        out = s_.substr(start, i_ - start);
        ++i_;
        return !high || is_valid_utf8(out);
    }

    bool number(uint64_t& out) {
        skip_ws();
        const size_t start = i_;
        uint64_t n = 0;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
            const auto d = static_cast<uint64_t>(s_[i_] - '0');
            // Tests for overflow before it happens. With n = 1844674407370955161, a next digit of
            // 5 passes and gives exactly UINT64_MAX, while 6 lowers the limit to
            // 1844674407370955160 and is refused.
            if (n > (UINT64_MAX - d) / 10) return false;
            n = n * 10 + d;
            ++i_;
        }
        const size_t digits = i_ - start;
        // No digits covers a minus sign or any other kind of value. JSON also forbids leading
        // zeros, so 0 passes but 07 does not.
        if (digits == 0 || (digits > 1 && s_[start] == '0')) return false;
        // A fraction or an exponent makes it another kind of number.
        if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
        out = n;
        return true;
    }

    bool device_id(std::optional<int64_t>& out) {
        if (word("null")) {
            out.reset();
            return true;
        }
        uint64_t n = 0;
        // Larger numbers are declined rather than wrapped into a negative id. Negative ids are
        // valid but have no digit at the start, so they go to the strict reader.
        if (!number(n) || n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        out = static_cast<int64_t>(n);
        return true;
    }

    bool boolean(bool& out) {
        if (word("true")) {
            out = true;
            return true;
        }
        // Set before the word is checked; if the check fails, the state is discarded anyway.
        out = false;
        return word("false");
    }

    bool files(FileMap& out) {
        out.clear();
        // The hint marks where the next path is expected to go. It affects speed only: unsorted
        // paths still land in the right place.
        auto hint = out.end();
        return object([&](std::string_view path) {
            FileState file;
            unsigned seen = 0;
            const bool read = object([&](std::string_view key) {
                const std::string_view keys[] = {"mtime_ms", "size", "sha256", "blob_id", "rev"};
                unsigned bit = 0;
                while (bit < 5 && keys[bit] != key) ++bit;
                if (bit == 5 || (seen & (1u << bit)) != 0) return false;
                seen |= 1u << bit;
                std::string_view text;
                switch (bit) {
                    case 0: return number(file.mtime_ms);
                    case 1: return number(file.size);
                    // The comma expression assigns the text and then yields true, so the view is
                    // copied into the file only when the string was read successfully.
                    case 2: return string(text) && (file.sha256 = text, true);
                    case 3: return string(text) && (file.blob_id = text, true);
                    default: return number(file.rev);
                }
            });
            // All five members are required: their bits 0 to 4 add up to 0x1f.
            if (!read || seen != 0x1fu) return false;
            // Paths come sorted from this program's writer: each one goes in at the end.
            hint = out.insert_or_assign(hint, std::string(path), std::move(file));
            // Moves past the entry just stored; with ascending paths that is the end of the map,
            // and the next insertion needs no search from the root.
            ++hint;
            return true;
        });
    }

    std::string_view s_;
    size_t i_ = 0;
};

}  // namespace

std::optional<SyncState> read_plain_sync_state(std::string_view text) { return PlainStateReader(text).read(); }

Result<SyncState> read_sync_state_strictly(std::string_view text) { return read_text(text, sync_state_from); }

Result<SyncState> read_sync_state(std::string_view text) {
    // An empty result is no verdict on the text, only a request for the strict reader, which then
    // supplies either the state or the error text with its position.
    if (auto plain = read_plain_sync_state(text)) return std::move(*plain);
    return read_sync_state_strictly(text);
}

Result<FileState> read_file_state(std::string_view text) { return read_text(text, file_state_from); }
Result<Header> read_header(std::string_view text) { return read_text(text, header_from); }
Result<Change> read_change(std::string_view text) { return read_text(text, change_from); }
Result<Changes> read_changes(std::string_view text) { return read_text(text, changes_from); }
Result<Roster> read_roster(std::string_view text) { return read_text(text, roster_from); }
Result<RosterEntry> read_roster_entry(std::string_view text) { return read_text(text, roster_entry_from); }
Result<EnrollRequest> read_enroll_request(std::string_view text) { return read_text(text, enroll_request_from); }
Result<EnrollGrant> read_enroll_grant(std::string_view text) { return read_text(text, enroll_grant_from); }

nlohmann::ordered_json to_json_value(const FileState& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["mtime_ms"] = r.mtime_ms;
    j["size"] = r.size;
    j["sha256"] = r.sha256;
    j["blob_id"] = r.blob_id;
    j["rev"] = r.rev;
    return j;
}

// device_id is written even when empty, as null, which the quick scan accepts, so a state without
// an id still takes the quick way.
nlohmann::ordered_json to_json_value(const SyncState& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["cursor"] = r.cursor;
    j["device_id"] = opt(r.device_id);
    j["first_sync_done"] = r.first_sync_done;
    j["recovery_acked"] = r.recovery_acked;
    j["last_sync_ms"] = r.last_sync_ms;
    nlohmann::ordered_json files = nlohmann::ordered_json::object();
    // The map's keys are unique and sorted: append them in order without the ordered
    // object's linear search per key, which made large states quadratic.
    auto& entries = files.get_ref<nlohmann::ordered_json::object_t&>();
    entries.reserve(r.files.size());
    for (const auto& [path, state] : r.files) {
        // The qualified call appends to the vector beneath the ordered object and does no
        // duplicate check, so it relies on FileMap for unique keys.
        entries.nlohmann::ordered_json::object_t::Container::emplace_back(path, to_json_value(state));
    }
    j["files"] = std::move(files);
    return j;
}

nlohmann::ordered_json to_json_value(const Header& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    // The JSON library treats uint8_t as a number, so this is written as 1, not as a character.
    j["v"] = r.v;
    j["path"] = r.path;
    j["mtime_ms"] = r.mtime_ms;
    j["size"] = r.size;
    j["sha256"] = r.sha256;
    return j;
}

nlohmann::ordered_json to_json_value(const RosterEntry& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["name"] = r.name;
    j["pubkey"] = r.pubkey;
    j["enrolled_at_ms"] = r.enrolled_at_ms;
    j["platform"] = opt(r.platform);
    return j;
}

nlohmann::ordered_json to_json_value(const Roster& r) {
    // Starting from an explicit array makes an empty roster come out as [], which get_list
    // accepts; a default value would be null.
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const RosterEntry& e : r) j.push_back(to_json_value(e));
    return j;
}

nlohmann::ordered_json to_json_value(const EnrollRequest& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["name"] = r.name;
    j["pubkey"] = r.pubkey;
    j["platform"] = opt(r.platform);
    return j;
}

nlohmann::ordered_json to_json_value(const EnrollGrant& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["nk"] = r.nk;
    j["roster"] = to_json_value(r.roster);
    return j;
}

nlohmann::ordered_json to_json_value(const SyncStatus& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["enabled"] = r.enabled;
    j["firstSyncDone"] = r.first_sync_done;
    j["recoveryAcked"] = r.recovery_acked;
    j["lastSyncMs"] = r.last_sync_ms;
    j["trackedFiles"] = r.tracked_files;
    return j;
}

nlohmann::ordered_json to_json_value(const SyncReport& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["pushed"] = r.pushed;
    j["pulled"] = r.pulled;
    j["deleted"] = r.deleted;
    j["conflicts"] = r.conflicts;
    // Created before the loop so that a report without errors still has an empty array.
    j["errors"] = nlohmann::ordered_json::array();
    for (const std::string& e : r.errors) j["errors"].push_back(e);
    return j;
}

nlohmann::ordered_json to_json_value(const RosterSnapshot& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["known"] = r.known;
    j["selfPubkey"] = opt(r.self_pubkey);
    j["entries"] = to_json_value(r.entries);
    return j;
}

nlohmann::ordered_json to_json_value(const EnrollRequestSummary& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["name"] = r.name;
    j["codeTail"] = r.code_tail;
    return j;
}

}  // namespace orb::sync
