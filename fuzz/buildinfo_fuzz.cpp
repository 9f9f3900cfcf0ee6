// The build-information reader over arbitrary bytes.
//
// Each input is read twice: as a whole executable file (trailer and all),
// and as the archive alone, put behind a one-byte image and in front of a
// valid trailer, so that the zip reader sees the bytes directly.
// Properties: a failure leaves the loaded table as it was and has a text; a
// success gives facts without line feeds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common.hpp"
#include "op/install/buildinfo.hpp"

namespace {

void PutBE(std::string& out, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out += static_cast<char>((v >> (8 * i)) & 0xff);
    }
}

[[noreturn]] void Fail(const char* what, const std::string& detail) {
    tolvi::fuzzing::PropertyFailed(what, {{"", detail}});
}

void Load(std::string_view file) {
    tolvi::BuildArchive archive = {{"left", "alone"}};
    tolvi::Error e = tolvi::LoadBuildArchive(file, archive);
    if (e) {
        if (archive != tolvi::BuildArchive{{"left", "alone"}}) {
            Fail("a failed load changed the table", e.text());
        }
        if (e.text().empty()) {
            Fail("an error without text", "");
        }
        return;
    }
    for (const char* name : {"buildtime", "branchname", "commitid"}) {
        if (tolvi::BuildFact(archive, name).find('\n') != std::string::npos) {
            Fail("a fact kept a line feed", name);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Load(bytes);

    std::string file = "\x7f";
    file += bytes;
    file += std::string("vesk\0\0\0\0", 8);
    PutBE(file, 0, 2);
    PutBE(file, 0, 2);
    PutBE(file, 1, 2);
    PutBE(file, 1, 8);
    PutBE(file, size == 0 ? 1 : size, 8);
    file.append(34, '\0');
    Load(file);
    return 0;
}
