/*
 * Decodes one JSON network message into a NetworkOp in a single streaming pass, with no document
 * tree. nlohmann's SAX reader sends each event to MessageDecoder, which tracks where it is in the
 * fixed message shape and which field the last key chose, and writes each value straight into its
 * record. Keys match exactly first, then without regard to ASCII case; null clears a field, and
 * values under unknown keys are skipped. FromString rejects a NUL byte first, then runs the reader
 * and returns the record, or logs the first fault and returns nothing.
 */
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

#include "logging/logger.hpp"
#include "op/network/network_op.hpp"
#include "op/network/reader_ready.hpp"

namespace tolvi {

namespace {

// Folds only A to Z; every other byte, including non-ASCII, must match exactly.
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
    // The exact pass comes first, so a name that differs from another only in case would still be
    // found by its exact spelling.
    for (std::size_t i = 0; i < N; ++i) {
        if (std::string_view(names[i]) == key) {
            return static_cast<int>(i);
        }
    }
    // A key such as "dns" has no exact match and folds to "DNS", giving index 1.
    for (std::size_t i = 0; i < N; ++i) {
        if (EqualFoldAscii(names[i], key)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The fields in the order of their names below.
enum class TopField { None = -1, Conf, DNS, ChronyServers, ConsoleProxyOverriddenIP };
// Values are indices into kEntryFieldNames, and None equals the -1 that SelectField returns, so
// casts go both ways directly.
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

// Must stay in the order of TopField, whose values index this array.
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

// None maps to an empty name, since -1 cannot index the array.
const char* TopFieldName(TopField f) {
    return f == TopField::None ? "" : kTopFieldNames[static_cast<int>(f)];
}

const char* EntryFieldName(EntryField f) {
    return f == EntryField::None ? "" : kEntryFieldNames[static_cast<int>(f)];
}

// Order must match the names in KindName.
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
    // All scalar events funnel into value; numbers keep no value because no field takes one.
    bool null() override { return value(Kind::Null, {}, false); }
    bool boolean(bool v) override { return value(Kind::Boolean, {}, v); }
    bool number_integer(number_integer_t) override { return value(Kind::Number, {}, false); }
    bool number_unsigned(number_unsigned_t) override { return value(Kind::Number, {}, false); }
    bool number_float(number_float_t, const string_t&) override {
        return value(Kind::Number, {}, false);
    }
    bool string(string_t& v) override { return value(Kind::String, v, false); }
    // Binary arrives with the string kind but no text.
    bool binary(binary_t&) override { return value(Kind::String, {}, false); }

    // Container starts go through value like scalars, so they are checked against the current
    // position and field.
    bool start_object(std::size_t) override { return value(Kind::Object, {}, false); }
    bool start_array(std::size_t) override { return value(Kind::Array, {}, false); }

    // A key only chooses the field that the next value event fills; inside a skipped value or
    // after a type error keys change nothing. A repeated key overwrites the earlier value.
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

    // Closing a Conf entry returns to the Conf array; closing the top object ends the message.
    bool end_object() override { return leave(where_ == Where::Entry ? Where::Conf : Where::Done); }
    // Conf and both string lists sit directly in the top object, so closing any of them returns
    // there.
    bool end_array() override { return leave(Where::Top); }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        syntaxError_ = ex.what();
        // Returning false stops the reader; the syntax text takes precedence over any type error
        // in failure().
        return false;
    }

    // Meaningful only when failure() is empty.
    const NetworkOp& record() const { return op_; }
    // The reader's text for the first fault, empty when the message decoded.
    std::string failure() const { return syntaxError_.empty() ? typeError_ : syntaxError_; }

private:
    // Start precedes the first value; Entry is inside a Conf element object; StrList is inside DNS
    // or ChronyServers; Done follows the top object or a top-level null.
    enum class Where { Start, Top, Conf, Entry, StrList, Done };

    // The end of an object or array: a skipped value counts its nesting down,
    // anything else moves the position to next.
    bool leave(Where next) {
        if (!typeError_.empty()) {
            // Tracking stops after a type error, but true keeps the reader going so that a later
            // syntax error is still reported.
            return true;
        }
        // For an unknown key whose value is {"a":[{}]}, the depth goes 1, 2, 3 on the opens and
        // back to 0 on the closes, leaving the position unchanged.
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
        // Scalars inside a skipped value are dropped; only nested containers raise the depth.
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

    // A top-level null yields an empty NetworkOp; any other non-object is a type error "as the
    // message".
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
        // Recorded so that currentList and the element error text know which list is open.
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
            // A null element still appends a default entry, but it is not entered.
            op_.Conf.emplace_back();
            if (kind == Kind::Object) {
                where_ = Where::Entry;
                // The new entry starts with no field chosen until its first key arrives.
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
        // Conf is never empty here, since confElement appended this entry before entering it.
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
        // The remaining choices are all string fields; Gateway is the one left by the chain.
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
            // A null element keeps its place in the list as an empty string.
            currentList().emplace_back();
        } else {
            mismatch(kind, std::string(TopFieldName(listField_)) + " element", "string");
        }
        return true;
    }

    std::vector<std::string>& currentList() {
        // Reached only with DNS or ChronyServers chosen, so any other value maps to ChronyServers.
        return listField_ == TopField::DNS ? op_.DNS : op_.ChronyServers;
    }

    void skipValue(Kind kind) {
        if (kind == Kind::Object || kind == Kind::Array) {
            // A scalar under an unknown key needs nothing more; a container begins skipping at
            // depth 1.
            skipDepth_ = 1;
        }
    }

    // A number in DNS gives "json: cannot decode number into DNS element, want string".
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
    // Open containers inside the value being skipped; zero when nothing is being skipped.
    std::size_t skipDepth_ = 0;
    std::string typeError_;
    std::string syntaxError_;
};

}  // namespace

std::optional<NetworkOp> FromString(std::string_view text) {
    // Logged on every call, before any check.
    Log->info("FromString");
    // The reader takes a NUL byte for the end of the text and would accept
    // whatever follows it unread; JSON has no place for one outside an
    // escape.
    if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        // For the text "{}", a NUL and "x", the offset reported is 2.
        Log->info("json: invalid NUL byte at offset " + std::to_string(nul));
        return std::nullopt;
    }
    MessageDecoder decoder;
    ReaderReady ready(text);
    // The reader's result is not used; the decoder's stored errors decide the outcome.
    nlohmann::json::sax_parse(ready.text(), &decoder);
    if (std::string failure = decoder.failure(); !failure.empty()) {
        Log->info(failure);
        return std::nullopt;
    }
    // Copies the decoded record into the returned optional.
    return decoder.record();
}

}  // namespace tolvi
