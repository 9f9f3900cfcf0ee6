// The template subset over any text.
//
// Properties: a failed parse leaves the output alone and names the template
// and a line; whether the text parses does not depend on the data; with
// brace-free values a successful expansion holds no "{{" (every "{{" of the
// text was an action) and text without "{{" comes out unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "common.hpp"
#include "utils/template.hpp"

namespace {

void Check(bool ok, const char* what, std::string_view text) {
    if (!ok) {
        tolvi::fuzzing::PropertyFailed(what, {{"text: ", text}});
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const std::map<std::string, std::string> kPlain = {
        {"HOSTNAME", "node-1"}, {"FILEPATH", "/etc/x y"}, {"a", ""}, {"_1", "$(id)"}};
    static const std::map<std::string, std::string> kOther = {{"HOSTNAME", "x"}};

    std::string out = "unchanged";
    tolvi::Error e = tolvi::ExpandTemplate("script", text, kPlain, out);
    std::string other = "unchanged";
    tolvi::Error eOther = tolvi::ExpandTemplate("script", text, kOther, other);

    Check(e.text() == eOther.text(), "the parse result depends on the data", text);
    if (e) {
        Check(out == "unchanged", "a failed parse changed the output", text);
        Check(e.text().rfind("template: script:", 0) == 0, "error does not name the template",
              text);
        return 0;
    }
    Check(out.find("{{") == std::string::npos, "an expansion left \"{{\" behind", text);
    if (text.find("{{") == std::string_view::npos) {
        Check(out == text, "text without actions changed", text);
    }
    return 0;
}
