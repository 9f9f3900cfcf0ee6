#pragma once

#include <map>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace tolvi {

// A small text template language: literal text with placeholders.
//
// A placeholder is "{{", optional blanks (space, tab, CR, LF), a dot, a key,
// optional blanks and "}}", as in "{{.HOSTNAME}}" or "{{ .HOSTNAME }}". A key
// is an ASCII letter or "_" followed by ASCII letters, digits and "_". The
// placeholder stands for the value stored under its key, inserted verbatim
// (no quoting: a caller that builds a shell line passes values that are
// already quoted), or for "<no value>" when the key is missing. Everything
// outside "{{" ... "}}" is copied as it is; a lone "}}" is literal text.
//
// Nothing else may appear between the braces: "{{key}}", "{{.}}",
// "{{.a b}}", "{{.a.b}}", "{{}}" and a "{{" with no "}}" after it are parse
// errors. Their text reads "template: NAME:LINE: what is wrong", LINE being
// the 1-based line on which the action starts.
//
// On success the expansion is stored in out; on error out is left unchanged.
// Expansion itself cannot fail once the text has parsed.
Error ExpandTemplate(std::string_view name, std::string_view text,
                     const std::map<std::string, std::string>& data, std::string& out);

// text with every placeholder replaced by value, in one pass from the left:
// the inserted values are never searched again, so a value that holds the
// placeholder stays as it is. An empty placeholder changes nothing.
std::string SubstitutePlaceholder(std::string_view text, std::string_view placeholder,
                                  std::string_view value);

}  // namespace tolvi
