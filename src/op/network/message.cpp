#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <string>

#include "logging/logger.hpp"
#include "op/network/network_op.hpp"

namespace tolvi {

namespace {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Index of the name that key selects: an exact match first, then one without
// regard to ASCII letter case; -1 when the key names nothing.
template <std::size_t N>
int SelectField(std::string_view key, const char* const (&names)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (std::string_view(names[i]) == key) {
            return static_cast<int>(i);
        }
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (EqualFoldAscii(names[i], key)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The fields in the order of their names below.
enum class TopField { None = -1, Conf, DNS, ChronyServers, ConsoleProxyOverriddenIP };
enum class EntryField {
    None = -1,
    Bridge,
    MacAddress,
    Ipaddr,
    Netmask,
    Gateway,
    IsMgmt,
    IsDefRoute
};

constexpr const char* kTopFieldNames[] = {"Conf", "DNS", "ChronyServers",
                                          "ConsoleProxyOverriddenIP"};
constexpr const char* kEntryFieldNames[] = {"Bridge",  "MacAddress", "Ipaddr",    "Netmask",
                                            "Gateway", "IsMgmt",     "IsDefRoute"};

TopField SelectTopField(std::string_view key) {
    return static_cast<TopField>(SelectField(key, kTopFieldNames));
}

EntryField SelectEntryField(std::string_view key) {
    return static_cast<EntryField>(SelectField(key, kEntryFieldNames));
}

const char* TopFieldName(TopField f) {
    return f == TopField::None ? "" : kTopFieldNames[static_cast<int>(f)];
}

const char* EntryFieldName(EntryField f) {
    return f == EntryField::None ? "" : kEntryFieldNames[static_cast<int>(f)];
}

enum class Kind { Null, Boolean, Number, String, Object, Array };

const char* KindName(Kind k) {
    constexpr const char* kNames[] = {"null", "boolean", "number", "string", "object", "array"};
    return kNames[static_cast<int>(k)];
}

// Fills a NetworkOp straight from the reader's events. The message has a
// fixed shape, so a position (where_) and the field a key selected
// (topField_, entryField_, and listField_ inside a list) are all the state
// needed; values of unknown keys are skipped by counting
// their nesting. The first type error is kept and every later event ignored,
// while the reader goes on to the end so that a syntax error anywhere still
// wins over it.
class MessageDecoder : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return value(Kind::Null, {}, false); }
    bool boolean(bool v) override { return value(Kind::Boolean, {}, v); }
    bool number_integer(number_integer_t) override { return value(Kind::Number, {}, false); }
    bool number_unsigned(number_unsigned_t) override { return value(Kind::Number, {}, false); }
    bool number_float(number_float_t, const string_t&) override {
        return value(Kind::Number, {}, false);
    }
    bool string(string_t& v) override { return value(Kind::String, v, false); }
    bool binary(binary_t&) override { return value(Kind::String, {}, false); }

    bool start_object(std::size_t) override { return value(Kind::Object, {}, false); }
    bool start_array(std::size_t) override { return value(Kind::Array, {}, false); }

    bool key(string_t& k) override {
        if (typeError_.empty() && skipDepth_ == 0) {
            if (where_ == Where::Top) {
                topField_ = SelectTopField(k);
            } else if (where_ == Where::Entry) {
                entryField_ = SelectEntryField(k);
            }
        }
        return true;
    }

    bool end_object() override { return leave(where_ == Where::Entry ? Where::Conf : Where::Done); }
    bool end_array() override { return leave(Where::Top); }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        syntaxError_ = ex.what();
        return false;
    }

    const NetworkOp& record() const { return op_; }
    // The reader's text for the first fault, empty when the message decoded.
    std::string failure() const { return syntaxError_.empty() ? typeError_ : syntaxError_; }

private:
    enum class Where { Start, Top, Conf, Entry, StrList, Done };

    // The end of an object or array: a skipped value counts its nesting down,
    // anything else moves the position to next.
    bool leave(Where next) {
        if (!typeError_.empty()) {
            return true;
        }
        if (skipDepth_ > 0) {
            --skipDepth_;
        } else {
            where_ = next;
        }
        return true;
    }

    bool value(Kind kind, const std::string& text, bool flag) {
        if (!typeError_.empty()) {
            return true;
        }
        if (skipDepth_ > 0) {
            if (kind == Kind::Object || kind == Kind::Array) {
                ++skipDepth_;
            }
            return true;
        }
        switch (where_) {
            case Where::Start:
                return startValue(kind);
            case Where::Top:
                return topValue(kind, text);
            case Where::Conf:
                return confElement(kind);
            case Where::Entry:
                return entryValue(kind, text, flag);
            case Where::StrList:
                return listElement(kind, text);
            case Where::Done:
                break;
        }
        return true;
    }

    bool startValue(Kind kind) {
        if (kind == Kind::Null) {
            where_ = Where::Done;
        } else if (kind == Kind::Object) {
            where_ = Where::Top;
        } else {
            mismatch(kind, "", "object");
        }
        return true;
    }

    bool topValue(Kind kind, const std::string& text) {
        const TopField f = topField_;
        if (f == TopField::None) {
            skipValue(kind);
            return true;
        }
        if (f == TopField::ConsoleProxyOverriddenIP) {
            if (kind == Kind::String) {
                op_.ConsoleProxyOverriddenIP = text;
            } else if (kind == Kind::Null) {
                op_.ConsoleProxyOverriddenIP.clear();
            } else {
                mismatch(kind, TopFieldName(f), "string");
            }
            return true;
        }
        // A later occurrence of a list replaces an earlier one whole.
        if (kind != Kind::Array && kind != Kind::Null) {
            mismatch(kind, TopFieldName(f), "array");
            return true;
        }
        listField_ = f;
        if (f == TopField::Conf) {
            op_.Conf.clear();
        } else {
            currentList().clear();
        }
        if (kind == Kind::Array) {
            where_ = f == TopField::Conf ? Where::Conf : Where::StrList;
        }
        return true;
    }

    bool confElement(Kind kind) {
        if (kind == Kind::Object || kind == Kind::Null) {
            op_.Conf.emplace_back();
            if (kind == Kind::Object) {
                where_ = Where::Entry;
                entryField_ = EntryField::None;
            }
        } else {
            mismatch(kind, "Conf element", "object");
        }
        return true;
    }

    bool entryValue(Kind kind, const std::string& text, bool flag) {
        const EntryField f = entryField_;
        if (f == EntryField::None) {
            skipValue(kind);
            return true;
        }
        NetworkInterface& e = op_.Conf.back();
        if (f == EntryField::IsMgmt || f == EntryField::IsDefRoute) {
            bool& target = f == EntryField::IsMgmt ? e.IsMgmt : e.IsDefRoute;
            if (kind == Kind::Boolean) {
                target = flag;
            } else if (kind == Kind::Null) {
                target = false;
            } else {
                mismatch(kind, std::string("Conf.") + EntryFieldName(f), "boolean");
            }
            return true;
        }
        std::string& target = f == EntryField::Bridge       ? e.Bridge
                              : f == EntryField::MacAddress ? e.MacAddress
                              : f == EntryField::Ipaddr     ? e.Ipaddr
                              : f == EntryField::Netmask    ? e.Netmask
                                                            : e.Gateway;
        if (kind == Kind::String) {
            target = text;
        } else if (kind == Kind::Null) {
            target.clear();
        } else {
            mismatch(kind, std::string("Conf.") + EntryFieldName(f), "string");
        }
        return true;
    }

    bool listElement(Kind kind, const std::string& text) {
        if (kind == Kind::String) {
            currentList().push_back(text);
        } else if (kind == Kind::Null) {
            currentList().emplace_back();
        } else {
            mismatch(kind, std::string(TopFieldName(listField_)) + " element", "string");
        }
        return true;
    }

    std::vector<std::string>& currentList() {
        return listField_ == TopField::DNS ? op_.DNS : op_.ChronyServers;
    }

    void skipValue(Kind kind) {
        if (kind == Kind::Object || kind == Kind::Array) {
            skipDepth_ = 1;
        }
    }

    void mismatch(Kind got, const std::string& field, const char* want) {
        typeError_ = "json: cannot decode ";
        typeError_ += KindName(got);
        if (field.empty()) {
            typeError_ += " as the message";
        } else {
            typeError_ += " into ";
            typeError_ += field;
        }
        typeError_ += ", want ";
        typeError_ += want;
    }

    NetworkOp op_;
    Where where_ = Where::Start;
    TopField topField_ = TopField::None;
    TopField listField_ = TopField::None;
    EntryField entryField_ = EntryField::None;
    std::size_t skipDepth_ = 0;
    std::string typeError_;
    std::string syntaxError_;
};

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The code unit of the escape "\uXXXX" at text[at], or -1 when there is no
// such escape.
int EscapedUnit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') {
        return -1;
    }
    int unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        if (!IsHexDigit(text[i])) {
            return -1;
        }
        const char c = text[i];
        unit = unit * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return unit;
}

bool IsHighSurrogate(int unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(int unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The JSON reader refuses two things that JSON allows: a number beyond the
// range of a double, and an escaped UTF-16 surrogate that is not part of a
// pair. In a copy of text, ReaderReady puts in the place of such a number one
// that the reader takes (a zero of the same length: no field takes a number,
// so its value never matters), and in the place of a lone surrogate the
// escape of U+FFFD, the replacement character that JSON decoders give for it.
// The lengths stay, so the reader's error texts point where they pointed.
//
// The walk follows the reader's own tokens up to the first fault the reader
// would report; a number is replaced only where the reader takes it for a
// value, so text that is broken elsewhere fails with the same error as
// before.
class ReaderReady {
public:
    explicit ReaderReady(std::string_view text) : text_(text) {}

    // The text to read: text itself when nothing needed a change.
    std::string_view text() {
        // The reader skips a byte order mark at the start.
        std::size_t i = text_.starts_with("\xEF\xBB\xBF") ? 3 : 0;
        while (i < text_.size()) {
            const char c = text_[i];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++i;
            } else if (c == '"') {
                if (!string(i)) {
                    break;
                }
                valueNext_ = false;
            } else if (c == '{' || c == '[') {
                open_.push_back(c);
                valueNext_ = c == '[';
                ++i;
            } else if (c == '}' || c == ']') {
                if (!open_.empty()) {
                    open_.pop_back();
                }
                valueNext_ = false;
                ++i;
            } else if (c == ':') {
                valueNext_ = true;
                ++i;
            } else if (c == ',') {
                valueNext_ = !open_.empty() && open_.back() == '[';
                ++i;
            } else if (c == '-' || IsDigit(c)) {
                if (!number(i)) {
                    break;
                }
                valueNext_ = false;
            } else if (!literal(i)) {
                break;
            }
        }
        return changed_ ? std::string_view(copy_) : text_;
    }

private:
    void replace(std::size_t at, std::string_view with) {
        if (!changed_) {
            copy_.assign(text_);
            changed_ = true;
        }
        copy_.replace(at, with.size(), with);
    }

    // Moves i past the string that starts there; false at a fault.
    bool string(std::size_t& i) {
        ++i;
        while (i < text_.size()) {
            const char c = text_[i];
            if (c == '"') {
                ++i;
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                return false;
            }
            if (c != '\\') {
                ++i;
                continue;
            }
            if (i + 1 >= text_.size()) {
                return false;
            }
            if (text_[i + 1] != 'u') {
                if (std::string_view("\"\\/bfnrt").find(text_[i + 1]) == std::string_view::npos) {
                    return false;
                }
                i += 2;
                continue;
            }
            const int unit = EscapedUnit(text_, i);
            if (unit < 0) {
                return false;
            }
            if (IsHighSurrogate(unit)) {
                const int next = EscapedUnit(text_, i + 6);
                if (IsLowSurrogate(next)) {
                    i += 12;
                    continue;
                }
                // A broken escape after it is the fault the reader reports.
                if (text_.substr(i + 6).starts_with("\\u") && next < 0) {
                    return false;
                }
                replace(i, "\\ufffd");
            } else if (IsLowSurrogate(unit)) {
                replace(i, "\\ufffd");
            }
            i += 6;
        }
        return false;
    }

    // Moves i past the number that starts there, as long as the reader
    // reads it; false at a fault.
    bool number(std::size_t& i) {
        const std::size_t start = i;
        auto digits = [&] {
            const std::size_t from = i;
            while (i < text_.size() && IsDigit(text_[i])) {
                ++i;
            }
            return i > from;
        };
        if (text_[i] == '-') {
            ++i;
        }
        if (i < text_.size() && text_[i] == '0') {
            ++i;
        } else if (!digits()) {
            return false;
        }
        if (i < text_.size() && text_[i] == '.') {
            ++i;
            if (!digits()) {
                return false;
            }
        }
        if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
            ++i;
            if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) {
                ++i;
            }
            if (!digits()) {
                return false;
            }
        }
        if (valueNext_) {
            // The reader converts as strtod does; the program keeps the C
            // locale, so "." is the decimal point.
            const std::string token(text_.substr(start, i - start));
            if (std::isinf(std::strtod(token.c_str(), nullptr))) {
                // The shortest number beyond a double's range has five
                // characters ("1e309"), so "0e" and zeros fit.
                replace(start, "0e" + std::string(token.size() - 2, '0'));
            }
        }
        return true;
    }

    // Moves i past the literal that starts there; false at a fault.
    bool literal(std::size_t& i) {
        for (std::string_view word : {"true", "false", "null"}) {
            if (text_.substr(i).starts_with(word)) {
                i += word.size();
                valueNext_ = false;
                return true;
            }
        }
        return false;
    }

    std::string_view text_;
    std::string copy_;
    bool changed_ = false;
    // The open objects and arrays, innermost last.
    std::string open_;
    // Whether the reader takes the next token for a value.
    bool valueNext_ = true;
};

}  // namespace

std::optional<NetworkOp> FromString(std::string_view text) {
    Log->info("FromString");
    // The reader takes a NUL byte for the end of the text and would accept
    // whatever follows it unread; JSON has no place for one outside an
    // escape.
    if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        Log->info("json: invalid NUL byte at offset " + std::to_string(nul));
        return std::nullopt;
    }
    MessageDecoder decoder;
    ReaderReady ready(text);
    nlohmann::json::sax_parse(ready.text(), &decoder);
    if (std::string failure = decoder.failure(); !failure.empty()) {
        Log->info(failure);
        return std::nullopt;
    }
    return decoder.record();
}

}  // namespace tolvi
