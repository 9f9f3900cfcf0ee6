// The hosts-file reader and line parser over any bytes.
//
// The input is the content of a hosts file. Properties:
// - Load gives one line per line feed (plus a last line without one), each
//   Raw the bytes between line feeds with one trailing carriage return
//   dropped, or fails with "line too long" exactly when some line is longer
//   than kMaxHostsLine;
// - every line, and the whole input taken as one line, parses so that
//   Raw is the text, blank and comment lines carry nothing else, and an
//   address line rebuilt with single spaces (as Add writes it) parses back
//   into the same address and names; Err is set exactly when the address is
//   not one; an accepted address holds only hexadecimal digits, ":" and "."
//   before a "%", and only ASCII letters, digits, ".", "_" and "-" after it,
//   so no address can carry a line end or a blank into the file;
// - Add of a fixed address and name leaves every other line alone, changes
//   or appends one line that lists the name, and Flush writes every Raw
//   followed by a line feed;
// - the streaming editor the program runs (HostsFile) fails its Open as Load
//   does, and its Update writes the same file as Add and Flush.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "hostsfile/hosts.hpp"
#include "utils/fileio.hpp"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view detail) {
    tolvi::fuzzing::PropertyFailed(what, {{"", detail}});
}

// The scratch file (see MakeScratchFile).
const std::string& HostsFile() {
    static const std::string path = tolvi::fuzzing::MakeScratchFile("tolvi-hosts-fuzz");
    return path;
}

// Fails with what when the hosts file does not hold expected.
void CheckWritten(const std::string& expected, const char* what) {
    std::string written;
    if (tolvi::Error e = tolvi::ReadFile(HostsFile(), written)) {
        Fail("cannot read the hosts file back", e.text());
    }
    if (written != expected) {
        Fail(what, written);
    }
}

void WriteInput(std::string_view content) {
    std::FILE* f = std::fopen(HostsFile().c_str(), "wb");
    if (f == nullptr || std::fwrite(content.data(), 1, content.size(), f) != content.size() ||
        std::fclose(f) != 0) {
        Fail("cannot write the hosts file", HostsFile());
    }
}

// The line rules, written apart from the reader. Sets tooLong instead when a
// line is longer than the limit.
std::vector<std::string> SplitLines(std::string_view data, bool& tooLong) {
    std::vector<std::string> lines;
    tooLong = false;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t lf = data.find('\n', pos);
        std::string_view line = data.substr(pos, lf == std::string_view::npos ? lf : lf - pos);
        if (line.size() > tolvi::kMaxHostsLine) {
            tooLong = true;
        }
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.emplace_back(line);
        if (lf == std::string_view::npos) {
            break;
        }
        pos = lf + 1;
    }
    return lines;
}

// Only the characters an address or its zone can hold.
bool AddressCharacters(std::string_view text) {
    const size_t percent = text.find('%');
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        const bool ok = i < percent ? hex || c == ':' || c == '.'
                                    : i == percent || alnum || c == '.' || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

void CheckLine(std::string_view raw) {
    if (tolvi::IsIpAddress(raw) && !AddressCharacters(raw)) {
        Fail("an accepted address holds other characters", raw);
    }
    const tolvi::HostsLine line = tolvi::NewHostsLine(raw);
    if (line.Raw != raw) {
        Fail("Raw is not the text", raw);
    }
    if (line.IP.empty()) {
        if (!line.Hosts.empty() || line.Err) {
            Fail("a line without address carries names or an error", raw);
        }
        return;
    }
    if (line.IsComment()) {
        Fail("a comment line has an address", raw);
    }
    if (static_cast<bool>(line.Err) == tolvi::IsIpAddress(line.IP)) {
        Fail("Err does not match the address check", raw);
    }
    if (line.Err && line.Err.text().rfind("Bad hosts line: \"", 0) != 0) {
        Fail("Err has another text", line.Err.text());
    }
    std::string rebuilt = line.IP;
    for (const std::string& name : line.Hosts) {
        if (name.empty()) {
            Fail("an empty name", raw);
        }
        rebuilt += ' ';
        rebuilt += name;
    }
    const tolvi::HostsLine again = tolvi::NewHostsLine(rebuilt);
    if (again.IP != line.IP || again.Hosts != line.Hosts) {
        Fail("the rebuilt line parses differently", raw);
    }
}

// The streaming editor against the reference: Open fails as Load did
// (loadErr), and Update writes expected, the file Add and Flush wrote.
void CheckStreaming(std::string_view content, const tolvi::Error& loadErr,
                    const std::string& expected) {
    WriteInput(content);
    auto [file, err] = tolvi::HostsFile::Open(HostsFile());
    if (err.text() != loadErr.text()) {
        Fail("Open and Load fail differently", err.text());
    }
    if (err) {
        return;
    }
    if (tolvi::Error e = file.Update("192.0.2.10", {"orvanemgmt"})) {
        Fail("Update failed", e.text());
    }
    CheckWritten(expected, "Update and Add wrote different files");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    CheckLine(content);

    WriteInput(content);
    tolvi::Hosts hosts{HostsFile(), {tolvi::NewHostsLine("kept")}};
    tolvi::Error err = hosts.Load();
    bool tooLong = false;
    const std::vector<std::string> want = SplitLines(content, tooLong);
    if (tooLong) {
        if (err.text() != "read " + HostsFile() + ": line too long") {
            Fail("a long line was not refused", err.text());
        }
        if (hosts.Lines.size() != 1 || hosts.Lines[0].Raw != "kept") {
            Fail("a failed load changed the lines", content);
        }
        CheckStreaming(content, err, {});
        return 0;
    }
    if (err) {
        Fail("Load failed", err.text());
    }
    if (hosts.Lines.size() != want.size()) {
        Fail("Load found another number of lines", content);
    }
    for (size_t i = 0; i < want.size(); ++i) {
        if (hosts.Lines[i].Raw != want[i]) {
            Fail("Load read a line differently", want[i]);
        }
        CheckLine(want[i]);
    }

    const std::vector<tolvi::HostsLine> before = hosts.Lines;
    if (tolvi::Error e = hosts.Add("192.0.2.10", {"orvanemgmt"})) {
        Fail("Add failed", e.text());
    }
    // The line Add may rebuild: the first address line for the address.
    size_t changed = before.size();
    for (size_t i = 0; i < before.size() && changed == before.size(); ++i) {
        if (before[i].IP == "192.0.2.10" && !before[i].IsComment()) {
            changed = i;
        }
    }
    if (hosts.Lines.size() != before.size() + (changed == before.size() ? 1 : 0)) {
        Fail("Add did not append exactly one line", content);
    }
    for (size_t i = 0; i < before.size(); ++i) {
        if (i != changed && hosts.Lines[i].Raw != before[i].Raw) {
            Fail("Add changed another line", before[i].Raw);
        }
    }
    const tolvi::HostsLine& mapped = hosts.Lines[changed];
    bool listed = false;
    for (const std::string& name : mapped.Hosts) {
        listed = listed || name == "orvanemgmt";
    }
    if (mapped.IP != "192.0.2.10" || !listed) {
        Fail("the mapped line does not map the name", mapped.Raw);
    }

    // Flush reads the file back into Lines, so the text is taken first.
    std::string expected;
    for (const tolvi::HostsLine& line : hosts.Lines) {
        expected += line.Raw;
        expected += '\n';
    }
    if (tolvi::Error e = hosts.Flush()) {
        Fail("Flush failed", e.text());
    }
    CheckWritten(expected, "Flush wrote something else");
    CheckStreaming(content, {}, expected);
    return 0;
}
