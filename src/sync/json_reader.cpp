/*
 * Turns JSON text into a tree of Values by recursive descent, or converts a tree that nlohmann has
 * already parsed into the same shape. parse runs a Parser over the text in one forward pass:
 * document reads one value, and value picks a reader by the first byte, with array and object
 * calling back into value for their contents. The readers share one cursor and the start of the
 * current line, from which each position is worked out. The first fault throws a ParseError, which
 * parse turns into an error result with the position appended, so callers get no partial tree.
 */
#include "sync/json_reader.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "sync/text.hpp"

namespace orb::sync::json {
namespace {

// Thrown from any depth of the recursion and caught in parse. The message is a bare pointer, so it
// must outlive the throw, as the string literals passed here do.
struct ParseError {
    const char* message;
    Pos pos;
};

// Serves for one text: the cursor only moves forward and is not reset, so document can be called
// once per object. The text is viewed, not copied, and must stay alive until then.
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    // Anything but white space after the value is a fault. For "1 2" the cursor stops at offset 2
    // and the error names column 3.
    Value document() {
        skip_ws();
        Value v = value(0);
        skip_ws();
        if (i_ < s_.size()) fail_here("trailing characters");
        return v;
    }

private:
    std::string_view s_;
    size_t i_ = 0;
    uint32_t line_ = 1;
    size_t line_start_ = 0;

    // Position after consuming the bytes before `end`; `end` never crosses a line feed that
    // skip_ws has not seen.
    Pos pos_after(size_t end) const { return Pos{line_, static_cast<uint32_t>(end - line_start_)}; }

    // Being noreturn, it lets value and the readers end a branch with a failure and no return
    // statement after it.
    [[noreturn]] void fail_at(const char* message, size_t end) const { throw ParseError{message, pos_after(end)}; }
    // The current byte is the fault.
    [[noreturn]] void fail_here(const char* message) const { fail_at(message, i_ + 1); }
    // The text has run out, so the position is that of its last byte: "[1" fails at column 2.
    [[noreturn]] void fail_eof(const char* message) const { fail_at(message, s_.size()); }

    bool at_end() const { return i_ >= s_.size(); }
    // Has no bounds check: at_end must have been ruled out since the cursor last moved.
    char peek() const { return s_[i_]; }

    // The one place that counts lines. That is enough because a raw line feed inside a string is
    // refused as a control character. A carriage return is an ordinary blank, so CR LF ends one
    // line, not two.
    void skip_ws() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == '\n') {
                ++i_;
                ++line_;
                line_start_ = i_;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++i_;
            } else {
                break;
            }
        }
    }

    // Expects white space to be skipped already. depth is the number of containers around this
    // value, 0 for the outermost. The end of the text is checked here, so callers need not do it
    // first.
    Value value(int depth) {
        if (at_end()) fail_eof("EOF while parsing a value");
        switch (peek()) {
            case '{': return object(depth);
            case '[': return array(depth);
            case '"': {
                Value v;
                v.kind = Value::Kind::String;
                v.text = string();
                v.pos = pos_after(i_);
                return v;
            }
            case 't': return literal("true", Value::Kind::Bool, true);
            case 'f': return literal("false", Value::Kind::Bool, false);
            case 'n': return literal("null", Value::Kind::Null, false);
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
                fail_here("expected value");
        }
    }

    // Checks byte by byte so that the error falls on the first wrong one: "nulx" fails at column
    // 4. What follows the word is left to the caller, so "nullx" fails as trailing characters at
    // column 5.
    Value literal(std::string_view word, Value::Kind kind, bool b) {
        for (size_t k = 0; k < word.size(); ++k) {
            if (at_end()) fail_eof("EOF while parsing a value");
            if (peek() != word[k]) fail_here("expected ident");
            ++i_;
        }
        Value v;
        v.kind = kind;
        v.boolean = b;
        v.pos = pos_after(i_);
        return v;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // Checks the grammar by hand and adds up the integer on the way; strtod is used only
    // afterwards, for the range of floats. It stops at the first byte that cannot belong to the
    // number, which the caller then judges.
    Value number() {
        const size_t start = i_;
        Value v;
        if (peek() == '-') {
            v.negative = true;
            ++i_;
            if (at_end()) fail_eof("EOF while parsing a value");
        }
        if (!digit(peek())) fail_here("invalid number");
        bool overflow = false;
        uint64_t mag = 0;
        // A leading zero must stand alone before a fraction or exponent: "0.5" passes, "01" fails
        // at column 2.
        if (peek() == '0') {
            ++i_;
            if (!at_end() && digit(peek())) fail_here("invalid number");
        } else {
            while (!at_end() && digit(peek())) {
                const uint64_t d = static_cast<uint64_t>(peek() - '0');
                // Tests before multiplying whether mag * 10 + d would pass UINT64_MAX.
                // 18446744073709551615 just fits; with a last digit of 6 the limit is
                // 1844674407370955160, one below mag, and the flag is set. mag then wraps, but the
                // flag stays set and mag is not used.
                if (mag > (UINT64_MAX - d) / 10) overflow = true;
                mag = mag * 10 + d;
                ++i_;
            }
        }
        bool is_float = false;
        if (!at_end() && peek() == '.') {
            is_float = true;
            ++i_;
            if (at_end()) fail_eof("EOF while parsing a value");
            if (!digit(peek())) fail_here("invalid number");
            while (!at_end() && digit(peek())) ++i_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++i_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
            if (at_end()) fail_eof("EOF while parsing a value");
            if (!digit(peek())) fail_here("invalid number");
            while (!at_end() && digit(peek())) ++i_;
        }
        // The literal is kept for integers and floats alike. For a float it is the sole carrier of
        // the value and its sign, since the double computed below is thrown away.
        v.text = std::string(s_.substr(start, i_ - start));
        v.pos = pos_after(i_);
        // Negative integers reach down to -2^63, whose magnitude is exactly 1 << 63, so only a
        // larger one counts as overflow.
        if (v.negative && !overflow && mag > (uint64_t{1} << 63)) overflow = true;
        if (is_float || overflow) {
            // Integers beyond 64 bits are read as floating point.
            v.kind = Value::Kind::Float;
            errno = 0;
            const double d = std::strtod(v.text.c_str(), nullptr);
            // "1e400" becomes infinite and is refused, while a number too small for a double, such
            // as "1e-400", is accepted.
            if (std::isinf(d)) fail_at("number out of range", i_);
            v.negative = false;
            v.magnitude = 0;
        } else {
            v.kind = Value::Kind::Integer;
            v.magnitude = mag;
            // "-0" becomes plain zero, so that a zero integer has one form of sign and magnitude;
            // text still reads "-0".
            if (mag == 0) v.negative = false;
        }
        return v;
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads exactly four digits, most significant first, and leaves the cursor after them: "00e9"
    // gives 0xE9.
    uint32_t hex4() {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) fail_eof("EOF while parsing a string");
            int d = hex_digit(peek());
            if (d < 0) fail_here("invalid escape");
            v = (v << 4) | static_cast<uint32_t>(d);
            ++i_;
        }
        return v;
    }

    static void append(std::string& out, uint32_t c) { out += encode_utf8(std::u32string(1, static_cast<char32_t>(c))); }

    // Reads a string starting at the opening quote; leaves i_ after the closing quote.
    std::string string() {
        ++i_;
        std::string out;
        // Start of the stretch of raw bytes not yet copied. Plain text is copied in one piece when
        // an escape or the closing quote ends the stretch, and run is set again after each escape.
        size_t run = i_;
        while (true) {
            if (at_end()) fail_eof("EOF while parsing a string");
            const unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                out.append(s_.substr(run, i_ - run));
                ++i_;
                break;
            }
            // Applies to raw bytes only; the same characters written as escapes are decoded below.
            if (c < 0x20) fail_here("control character (\\u0000-\\u001F) found while parsing a string");
            if (c == '\\') {
                out.append(s_.substr(run, i_ - run));
                ++i_;
                if (at_end()) fail_eof("EOF while parsing a string");
                const char e = peek();
                ++i_;
                switch (e) {
                    case '"': out.push_back('"'); break;
                    case '\\': out.push_back('\\'); break;
                    case '/': out.push_back('/'); break;
                    case 'b': out.push_back('\b'); break;
                    case 'f': out.push_back('\f'); break;
                    case 'n': out.push_back('\n'); break;
                    case 'r': out.push_back('\r'); break;
                    case 't': out.push_back('\t'); break;
                    case 'u': {
                        uint32_t cp = hex4();
                        // A low surrogate has no meaning without a high one before it. This test
                        // comes first, so below only a high surrogate can open a pair.
                        if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at("lone leading surrogate in hex escape", i_);
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                                fail_at("unexpected end of hex escape", i_);
                            }
                            i_ += 2;
                            uint32_t lo = hex4();
                            if (lo < 0xDC00 || lo > 0xDFFF) fail_at("lone leading surrogate in hex escape", i_);
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        }
                        append(out, cp);
                        break;
                    }
                    default: fail_at("invalid escape", i_);
                }
                run = i_;
                continue;
            }
            if (c < 0x80) {
                ++i_;
                continue;
            }
            // A raw multi-byte sequence must be valid UTF-8.
            size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            // A length of 1 means a stray continuation byte (0x80 to 0xBF). The size test keeps a
            // sequence cut off by the end of the text from being passed on shortened.
            if (len == 1 || i_ + len > s_.size() || !is_valid_utf8(s_.substr(i_, len))) {
                fail_here("invalid unicode code point");
            }
            i_ += len;
        }
        return out;
    }

    Value array(int depth) {
        // Bounds the recursion, and with it the stack, on hostile or broken input: 128 nested
        // containers pass, the 129th fails at its opening bracket. object applies the same limit.
        if (depth + 1 > kMaxDepth) fail_here("recursion limit exceeded");
        Value v;
        v.kind = Value::Kind::Array;
        ++i_;
        v.pos = pos_after(i_);
        skip_ws();
        if (at_end()) fail_eof("EOF while parsing a list");
        if (peek() == ']') {
            ++i_;
            v.close = pos_after(i_);
            return v;
        }
        while (true) {
            v.items.push_back(value(depth + 1));
            skip_ws();
            if (at_end()) fail_eof("EOF while parsing a list");
            if (peek() == ',') {
                ++i_;
                skip_ws();
                if (at_end()) fail_eof("EOF while parsing a value");
                // Caught here because value would report the bracket merely as "expected value".
                // "[1,]" fails at column 4.
                if (peek() == ']') fail_here("trailing comma");
                continue;
            }
            if (peek() == ']') {
                ++i_;
                v.close = pos_after(i_);
                return v;
            }
            fail_here("expected `,` or `]`");
        }
    }

    Value object(int depth) {
        if (depth + 1 > kMaxDepth) fail_here("recursion limit exceeded");
        Value v;
        v.kind = Value::Kind::Object;
        ++i_;
        v.pos = pos_after(i_);
        skip_ws();
        if (at_end()) fail_eof("EOF while parsing an object");
        if (peek() == '}') {
            ++i_;
            v.close = pos_after(i_);
            return v;
        }
        while (true) {
            if (at_end()) fail_eof("EOF while parsing an object");
            // An empty object has returned already, so a closing brace at this point can only
            // follow a comma.
            if (peek() != '"') fail_here(peek() == '}' ? "trailing comma" : "key must be a string");
            Member m;
            m.key = string();
            m.key_pos = pos_after(i_);
            skip_ws();
            if (at_end()) fail_eof("EOF while parsing an object");
            if (peek() != ':') fail_here("expected `:`");
            ++i_;
            skip_ws();
            m.value = value(depth + 1);
            // Keys are not compared: {"a":1,"a":2} gives two members, each with its own key_pos,
            // and the reader of the tree decides what a repeat means.
            v.members.push_back(std::move(m));
            skip_ws();
            if (at_end()) fail_eof("EOF while parsing an object");
            if (peek() == ',') {
                ++i_;
                skip_ws();
                continue;
            }
            if (peek() == '}') {
                ++i_;
                v.close = pos_after(i_);
                return v;
            }
            fail_here("expected `,` or `}`");
        }
    }
};

}  // namespace

std::string position_suffix(Pos pos) {
    if (pos.line == 0) return {};
    return " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

Result<Value> parse(std::string_view text) {
    try {
        Parser p(text);
        return p.document();
    } catch (const ParseError& e) {
        return err(std::string(e.message) + position_suffix(e.pos));
    }
}

namespace {

// Fills the same fields as the parser except the positions, whose line stays 0, so position_suffix
// gives nothing for them.
Value convert(const nlohmann::json& j, int depth) {
    Value v;
    switch (j.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: v.kind = Value::Kind::Null; break;
        case nlohmann::json::value_t::boolean:
            v.kind = Value::Kind::Bool;
            v.boolean = j.get<bool>();
            break;
        case nlohmann::json::value_t::number_unsigned:
            v.kind = Value::Kind::Integer;
            v.magnitude = j.get<uint64_t>();
            v.text = std::to_string(v.magnitude);
            break;
        case nlohmann::json::value_t::number_integer: {
            const int64_t n = j.get<int64_t>();
            v.kind = Value::Kind::Integer;
            v.negative = n < 0;
            // Negates in unsigned arithmetic, because -n would overflow for INT64_MIN. For -5 the
            // cast gives 2^64 - 5, and 0 minus that wraps to 5.
            v.magnitude = n < 0 ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
            v.text = std::to_string(n);
            break;
        }
        case nlohmann::json::value_t::number_float:
            v.kind = Value::Kind::Float;
            // This is nlohmann's own spelling of the number, not the source's: a literal 1e2 comes
            // out as "100.0".
            v.text = j.dump();
            break;
        case nlohmann::json::value_t::string:
            v.kind = Value::Kind::String;
            v.text = j.get_ref<const std::string&>();
            break;
        case nlohmann::json::value_t::array:
            v.kind = Value::Kind::Array;
            // Past the depth limit only the kind is kept: nothing reads that deep, and the
            // conversion stays off the stack's limits.
            if (depth < kMaxDepth) {
                for (const auto& item : j) v.items.push_back(convert(item, depth + 1));
            }
            break;
        case nlohmann::json::value_t::object:
            v.kind = Value::Kind::Object;
            if (depth < kMaxDepth) {
                // nlohmann's default object is a sorted map with unique keys, so members come in
                // key order here and repeated keys are already gone, unlike after parse.
                for (const auto& [key, item] : j.items()) v.members.push_back(Member{key, {}, convert(item, depth + 1)});
            }
            break;
        case nlohmann::json::value_t::binary: v.kind = Value::Kind::Array; break;
    }
    return v;
}

}  // namespace

Value from_nlohmann(const nlohmann::json& value) { return convert(value, 0); }

}  // namespace orb::sync::json
