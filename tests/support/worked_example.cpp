/*
 * Reads the example files from the source tree, and derives a one-line boot-setup message by
 * dropping whitespace outside JSON strings.
 */
#include "support/worked_example.hpp"

#include "utils/fileio.hpp"

namespace tolvi::testing::example {

std::string SourceFile(const std::string& relative) {
    std::string text;
    // A file that cannot be read gives an empty text, which every test
    // comparing with it shows.
    (void)ReadFile(std::string(TOLVI_SOURCE_DIR) + "/" + relative, text);
    return text;
}

std::string Message() {
    return SourceFile("examples/boot-setup.json");
}

std::string MessageOnOneLine() {
    const std::string text = Message();
    std::string line;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            line += c;
            // Inside a string a backslash copies the next character too, so an escaped quote does
            // not end the string; for example { "a": "x y" } becomes {"a":"x y"}.
            if (c == '\\' && i + 1 < text.size()) {
                line += text[++i];
            } else if (c == '"') {
                inString = false;
            }
        } else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
            line += c;
            // A quote seen outside a string opens one.
            inString = c == '"';
        }
    }
    return line;
}

std::string PropertiesBefore() {
    return SourceFile("examples/orvane.properties");
}

std::string HostsBefore() {
    return SourceFile("examples/hosts");
}

}  // namespace tolvi::testing::example
