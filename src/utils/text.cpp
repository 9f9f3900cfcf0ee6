/*
 * Trims a chosen set of blank characters from both ends of a view and returns a subview, which is
 * empty for all-blank text.
 */
#include "utils/text.hpp"

namespace tolvi {

std::string_view TrimSpace(std::string_view text, std::string_view blanks) {
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace tolvi
