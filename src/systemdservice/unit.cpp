/*
 * Builds service unit text by putting a program name into kServiceFileTemplate;
 * ServiceFileContent_tolvi fills it with the self unit's name.
 */
#include "systemdservice/unit.hpp"

#include "configuration/components.hpp"
#include "utils/template.hpp"

namespace tolvi {

std::string ServiceFileContent(std::string_view fileName) {
    return SubstitutePlaceholder(kServiceFileTemplate, "Tolvi_Filename", fileName);
}

std::string ServiceFileContent_tolvi() {
    return ServiceFileContent(components::kSelfUnit);
}

}  // namespace tolvi
