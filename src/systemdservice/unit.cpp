#include "systemdservice/unit.hpp"

#include "configuration/components.hpp"

namespace tolvi {

std::string ServiceFileContent(std::string_view fileName) {
    static constexpr std::string_view kPlaceholder = "Tolvi_Filename";
    std::string out;
    std::string_view rest = kServiceFileTemplate;
    for (size_t at = rest.find(kPlaceholder); at != std::string_view::npos;
         at = rest.find(kPlaceholder)) {
        out += rest.substr(0, at);
        out += fileName;
        rest.remove_prefix(at + kPlaceholder.size());
    }
    out += rest;
    return out;
}

std::string ServiceFileContent_tolvi() {
    return ServiceFileContent(components::kSelfUnit);
}

}  // namespace tolvi
