// The boot-setup message decoder over any text (at most the 20480 bytes that
// one reply of the host channel can carry; tools/fuzz sets that limit).
//
// FromString is compared with a model of the decoding rules written apart
// from it: the JSON reader's events are kept as a small tree, in document
// order, and the record is filled from the tree key by key (exact name first,
// then ASCII case folded; a later key wins; null leaves a field empty; a
// type that does not fit fails the whole message). Valid JSON that the
// reader refuses is given to it mended, one place at a time, where the
// reader reports it: a number beyond a double becomes 0 (no field takes a
// number), a lone surrogate escape becomes \ufffd. Also: a record encodes
// back to JSON that decodes to the same record, and FromString logs
// "FromString" and, only on failure, one more line with the reason.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/logger.hpp"
#include "op/network/network_op.hpp"

namespace {

using tolvi::NetworkInterface;
using tolvi::NetworkOp;

enum class Kind { Null, Boolean, Number, String, Object, Array };

// A JSON value as far as the message reaches: three levels below the top
// (top object, its values, list elements, their members). Deeper values
// keep only their kind.
struct Node {
    Kind kind = Kind::Null;
    bool flag = false;
    std::string text;
    std::vector<std::pair<std::string, std::unique_ptr<Node>>> members;
    std::vector<std::unique_ptr<Node>> items;
};

constexpr size_t kKeptDepth = 4;

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return put(Kind::Null); }
    bool boolean(bool v) override {
        if (Node* n = leaf(Kind::Boolean)) {
            n->flag = v;
        }
        return true;
    }
    bool number_integer(number_integer_t) override { return put(Kind::Number); }
    bool number_unsigned(number_unsigned_t) override { return put(Kind::Number); }
    bool number_float(number_float_t, const string_t&) override { return put(Kind::Number); }
    bool string(string_t& v) override {
        if (Node* n = leaf(Kind::String)) {
            n->text = v;
        }
        return true;
    }
    bool binary(binary_t&) override { return put(Kind::String); }
    bool start_object(std::size_t) override { return open(Kind::Object); }
    bool start_array(std::size_t) override { return open(Kind::Array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        if (depth_ <= kKeptDepth) {
            pendingKey_ = k;
        }
        return true;
    }
    bool parse_error(std::size_t position, const std::string& token,
                     const nlohmann::detail::exception& ex) override {
        failed_ = true;
        // Judged on the reader's own words only: the token it quotes after
        // "; last read:" is the input's, which may say anything.
        const std::string full = ex.what();
        const std::string what = full.substr(0, full.find("; last read:"));
        if (ex.id == 406) {
            overflow_ = true;
        } else if (what.find("surrogate U+DC00..U+DFFF must follow") != std::string::npos) {
            lowAlone_ = true;
        } else if (what.find("surrogate U+D800..U+DBFF must be followed") != std::string::npos) {
            highAlone_ = true;
        }
        position_ = position;
        token_ = token;
        return false;
    }

    bool failed() const { return failed_; }
    // The reader refused a number beyond a double (token_, ending at
    // position_), or a surrogate escape without its partner.
    bool overflow() const { return overflow_; }
    bool lowAlone() const { return lowAlone_; }
    bool highAlone() const { return highAlone_; }
    size_t position() const { return position_; }
    const std::string& token() const { return token_; }
    const Node* root() const { return root_.get(); }

private:
    // Adds a value at the current place; null when it lies too deep to keep.
    Node* add(Kind kind) {
        if (depth_ >= kKeptDepth) {
            return nullptr;
        }
        auto node = std::make_unique<Node>();
        node->kind = kind;
        Node* raw = node.get();
        if (stack_.empty()) {
            root_ = std::move(node);
        } else if (stack_.back()->kind == Kind::Object) {
            stack_.back()->members.emplace_back(pendingKey_, std::move(node));
        } else {
            stack_.back()->items.push_back(std::move(node));
        }
        return raw;
    }
    Node* leaf(Kind kind) { return add(kind); }
    bool put(Kind kind) {
        add(kind);
        return true;
    }
    bool open(Kind kind) {
        Node* n = add(kind);
        if (n != nullptr) {
            stack_.push_back(n);
        }
        ++depth_;
        return true;
    }
    bool close() {
        if (depth_-- <= kKeptDepth) {
            stack_.pop_back();
        }
        return true;
    }

    std::unique_ptr<Node> root_;
    std::vector<Node*> stack_;
    std::string pendingKey_;
    size_t depth_ = 0;
    bool failed_ = false;
    bool overflow_ = false;
    bool lowAlone_ = false;
    bool highAlone_ = false;
    size_t position_ = 0;
    std::string token_;
};

bool IsHighEscape(std::string_view text, size_t at) {
    if (at + 6 > text.size() || text.substr(at, 2) != "\\u") {
        return false;
    }
    const char c = static_cast<char>(text[at + 2] | 0x20);
    const char d = static_cast<char>(text[at + 3] | 0x20);
    return c == 'd' && (d == '8' || d == '9' || d == 'a' || d == 'b');
}

// Reads text with the reader into tree, mending in turn each place where the
// reader refuses valid JSON, as the reader points at it: the number it
// reports, or the surrogate escape just before where it stopped.
void ReadMended(std::string text, std::unique_ptr<TreeBuilder>& tree) {
    // Every mend takes one fault away, so there are never more rounds than
    // bytes; the bound keeps a model error from spinning.
    for (size_t round = 0; round <= text.size(); ++round) {
        tree = std::make_unique<TreeBuilder>();
        nlohmann::json::sax_parse(text, tree.get());
        const size_t end = tree->position();
        size_t at = std::string::npos;
        if (tree->overflow()) {
            // An in-range number of the same length, so that what follows
            // the token is read as it was ("9e99991e999" stays malformed).
            const size_t size = tree->token().size();
            text.replace(end - size, size, size >= 3 ? "0e" + std::string(size - 2, '0') : "0");
            continue;
        }
        if (tree->lowAlone()) {
            at = end - 6;
        } else if (tree->highAlone()) {
            // The reader stops one character after the escape, two when a
            // backslash follows it, six when another \u escape does.
            for (size_t back : {7, 8, 12}) {
                if (end >= back && IsHighEscape(text, end - back)) {
                    at = end - back;
                    break;
                }
            }
        }
        if (at == std::string::npos || text.compare(at, 6, "\\ufffd") == 0) {
            return;
        }
        text.replace(at, 6, "\\ufffd");
    }
}

bool FoldEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
        if (x != y) {
            return false;
        }
    }
    return true;
}

// The field name key selects among names, or empty.
std::string_view Select(std::string_view key, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) {
        if (n == key) {
            return n;
        }
    }
    for (std::string_view n : names) {
        if (FoldEqual(n, key)) {
            return n;
        }
    }
    return {};
}

bool Text(const Node& v, std::string& out) {
    if (v.kind == Kind::Null) {
        out.clear();
        return true;
    }
    if (v.kind != Kind::String) {
        return false;
    }
    out = v.text;
    return true;
}

bool Flag(const Node& v, bool& out) {
    if (v.kind == Kind::Null) {
        out = false;
        return true;
    }
    if (v.kind != Kind::Boolean) {
        return false;
    }
    out = v.flag;
    return true;
}

bool Entry(const Node& v, NetworkInterface& e) {
    e = {};
    if (v.kind == Kind::Null) {
        return true;
    }
    if (v.kind != Kind::Object) {
        return false;
    }
    for (const auto& [key, value] : v.members) {
        std::string_view f = Select(
            key, {"Bridge", "MacAddress", "Ipaddr", "Netmask", "Gateway", "IsMgmt", "IsDefRoute"});
        bool ok = true;
        if (f == "Bridge") {
            ok = Text(*value, e.Bridge);
        } else if (f == "MacAddress") {
            ok = Text(*value, e.MacAddress);
        } else if (f == "Ipaddr") {
            ok = Text(*value, e.Ipaddr);
        } else if (f == "Netmask") {
            ok = Text(*value, e.Netmask);
        } else if (f == "Gateway") {
            ok = Text(*value, e.Gateway);
        } else if (f == "IsMgmt") {
            ok = Flag(*value, e.IsMgmt);
        } else if (f == "IsDefRoute") {
            ok = Flag(*value, e.IsDefRoute);
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool TextList(const Node& v, std::vector<std::string>& out) {
    out.clear();
    if (v.kind == Kind::Null) {
        return true;
    }
    if (v.kind != Kind::Array) {
        return false;
    }
    for (const auto& item : v.items) {
        out.emplace_back();
        if (!Text(*item, out.back())) {
            return false;
        }
    }
    return true;
}

std::optional<NetworkOp> Model(const Node& top) {
    NetworkOp op;
    if (top.kind == Kind::Null) {
        return op;
    }
    if (top.kind != Kind::Object) {
        return std::nullopt;
    }
    for (const auto& [key, value] : top.members) {
        std::string_view f =
            Select(key, {"Conf", "DNS", "ChronyServers", "ConsoleProxyOverriddenIP"});
        bool ok = true;
        if (f == "Conf") {
            op.Conf.clear();
            if (value->kind == Kind::Array) {
                for (const auto& item : value->items) {
                    op.Conf.emplace_back();
                    ok = ok && Entry(*item, op.Conf.back());
                }
            } else {
                ok = value->kind == Kind::Null;
            }
        } else if (f == "DNS") {
            ok = TextList(*value, op.DNS);
        } else if (f == "ChronyServers") {
            ok = TextList(*value, op.ChronyServers);
        } else if (f == "ConsoleProxyOverriddenIP") {
            ok = Text(*value, op.ConsoleProxyOverriddenIP);
        }
        if (!ok) {
            return std::nullopt;
        }
    }
    return op;
}

nlohmann::json Encode(const NetworkOp& op) {
    nlohmann::json conf = nlohmann::json::array();
    for (const NetworkInterface& e : op.Conf) {
        conf.push_back({{"Bridge", e.Bridge},
                        {"MacAddress", e.MacAddress},
                        {"Ipaddr", e.Ipaddr},
                        {"Netmask", e.Netmask},
                        {"Gateway", e.Gateway},
                        {"IsMgmt", e.IsMgmt},
                        {"IsDefRoute", e.IsDefRoute}});
    }
    return {{"Conf", conf},
            {"DNS", op.DNS},
            {"ChronyServers", op.ChronyServers},
            {"ConsoleProxyOverriddenIP", op.ConsoleProxyOverriddenIP}};
}

std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
}

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "property failed: %s\n", what);
    for (const std::string& line : Lines()) {
        std::fprintf(stderr, "logged: %s\n", line.c_str());
    }
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static tolvi::Logger logger(-1, tolvi::Level::Debug);
    logger.setRecorder([](tolvi::Level level, const std::string& msg) {
        if (level != tolvi::Level::Info) {
            Fail("FromString logged at another level than info");
        }
        Lines().push_back(msg);
    });
    tolvi::Log = &logger;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Lines().clear();
    const std::optional<NetworkOp> got = tolvi::FromString(text);

    // A raw NUL byte has no place in JSON text; the reader would take it for
    // the end of the text, so the rules refuse it before reading.
    const bool hasNul = text.find('\0') != std::string_view::npos;
    std::unique_ptr<TreeBuilder> tree;
    if (!hasNul) {
        ReadMended(std::string(text), tree);
    }
    const std::optional<NetworkOp> want =
        hasNul || tree->failed() || tree->root() == nullptr ? std::nullopt : Model(*tree->root());

    if (got.has_value() != want.has_value()) {
        Fail(got ? "decoded a message the rules refuse" : "refused a message the rules accept");
    }
    if (Lines().empty() || Lines().front() != "FromString") {
        Fail("the first line is not \"FromString\"");
    }
    if (!got) {
        if (Lines().size() != 2 || Lines()[1].empty()) {
            Fail("a failure did not log exactly one reason");
        }
        return 0;
    }
    if (Lines().size() != 1) {
        Fail("a success logged more than \"FromString\"");
    }
    if (!(*got == *want)) {
        Fail("the record differs from the rules");
    }

    const std::string encoded = Encode(*got).dump();
    Lines().clear();
    const std::optional<NetworkOp> again = tolvi::FromString(encoded);
    if (!again || !(*again == *got)) {
        Fail("the encoded record does not decode to itself");
    }
    return 0;
}
