// The build facts: the trailer of the executable, its archive, and the
// version text made of them.
#include "op/install/buildinfo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "utils/fault.hpp"
#include "utils/fd.hpp"
#include "utils/fileio.hpp"

namespace tolvi {

namespace {

constexpr std::string_view kTag = "vesk";

// Folds the bytes most significant first: 0x01 0x02 gives 258. Only inputs of up to eight bytes
// fit.
uint64_t BigEndian(std::string_view bytes) {
    uint64_t v = 0;
    for (char c : bytes) {
        v = (v << 8) | static_cast<unsigned char>(c);
    }
    return v;
}

// Reinterprets the bit pattern as two's complement, so a size with its top bit set comes out
// negative and fails the checks below.
int64_t BigEndianSigned(std::string_view bytes) {
    uint64_t u = BigEndian(bytes);
    int64_t v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

Error ShortFile(uint64_t size) {
    return Error("missing build information: the file is " + std::to_string(size) +
                 " bytes long, shorter than its trailer");
}

// Checks the trailer of a file of fileSize bytes and gives the offset where
// its archive starts; the archive runs up to the trailer.
Error DecodeTrailer(std::string_view trailer, uint64_t fileSize, uint64_t& archiveStart) {
    // The tag is the first eight bytes cut at the first NUL: "vesk" followed by four zero bytes
    // gives "vesk". Eight bytes with no NUL are compared whole and fail.
    std::string_view tag = trailer.substr(0, 8);
    tag = tag.substr(0, tag.find('\0'));
    if (tag != kTag) {
        return Error("Invalid app signature: " + std::string(tag));
    }
    // Offset 14 is past the eight-byte tag and the three two-byte version numbers; each size takes
    // eight bytes, so they span 14 to 21 and 22 to 29.
    int64_t exeSize = BigEndianSigned(trailer.substr(14, 8));
    int64_t zipSize = BigEndianSigned(trailer.substr(22, 8));
    if (exeSize < 1) {
        return Error("Invalid size signature: " + std::to_string(exeSize));
    }
    if (zipSize < 1) {
        return Error("Invalid zip signature: " + std::to_string(zipSize));
    }
    // Callers ensure fileSize is at least the trailer size, so this cannot wrap.
    uint64_t archiveEnd = fileSize - kBuildTrailerSize;
    // A file of 1000 bytes has its archive end at 936; exeSize 900 gives an archive of 36 bytes.
    // exeSize 936 passes with an empty archive, which ReadZip rejects as not a zip file.
    if (static_cast<uint64_t>(exeSize) > archiveEnd) {
        return Error("missing build information: the archive would start at byte " +
                     std::to_string(exeSize) + ", beyond its trailer at byte " +
                     std::to_string(archiveEnd));
    }
    archiveStart = static_cast<uint64_t>(exeSize);
    return {};
}

}  // namespace

Error LoadBuildArchive(std::string_view file, BuildArchive& out) {
    if (file.size() < kBuildTrailerSize) {
        return ShortFile(file.size());
    }
    uint64_t start = 0;
    // The trailer is the last kBuildTrailerSize bytes of the file.
    if (Error e = DecodeTrailer(file.substr(file.size() - kBuildTrailerSize), file.size(), start)) {
        return e;
    }
    auto from = static_cast<size_t>(start);
    // The length leaves off both the executable part before start and the trailer after the
    // archive.
    return ReadZip(file.substr(from, file.size() - kBuildTrailerSize - from), out);
}

Error ReadBuildArchive(const std::string& exePath, BuildArchive& out) {
    // The archive is a few hundred bytes at the end of a file of megabytes:
    // reading only the trailer and the archive keeps -v quick. Anything but
    // a plain regular file is read whole, as is a file that changes under
    // the reads.
    UniqueFd exe(::open(exePath.c_str(), O_RDONLY | O_CLOEXEC));
    // When open fails, ReadFile below makes the same attempt and reports the error.
    if (exe.valid()) {
        const int fd = exe.get();
        struct stat st {};
        std::string trailer;
        std::string archive;
        uint64_t start = 0;
        // If fstat fails, regular is false and the zeroed size below goes unused.
        bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        auto size = static_cast<uint64_t>(st.st_size);
        Error e;
        // Set only when the partial reads settled the result: a short file, a bad trailer, or a
        // fully read archive.
        bool read = false;
        if (regular && size < kBuildTrailerSize) {
            e = ShortFile(size);
            read = true;
        } else if (regular &&
                   !ReadAt(fd, size - kBuildTrailerSize, kBuildTrailerSize, trailer, exePath)) {
            e = DecodeTrailer(trailer, size, start);
            // A failed archive read leaves read false, so the whole file is read again instead.
            read = e || !ReadAt(fd, start, static_cast<size_t>(size - kBuildTrailerSize - start),
                                archive, exePath);
        }
        // Closed before falling back, so the descriptor is not held during the second read.
        exe.close();
        if (read) {
            return e ? e : ReadZip(archive, out);
        }
    }
    std::string file;
    if (Error e = ReadFile(exePath, file)) {
        return e;
    }
    return LoadBuildArchive(file, out);
}

std::string BuildFact(const BuildArchive& archive, std::string_view name) {
    // CleanPath tidies the joined name so it matches the slash-form names stored in the archive.
    std::string entry = CleanPath(std::string(kTag) + "/" + std::string(name));
    auto it = archive.find(entry);
    // A missing entry and an empty one both give an empty fact.
    if (it == archive.end()) {
        return {};
    }
    std::string fact;
    // Every line feed is dropped, not only a trailing one: "main\n" gives "main".
    for (char c : it->second) {
        if (c != '\n') {
            fact += c;
        }
    }
    return fact;
}

namespace {

BuildArchive RunningArchive(const std::string& exePath) {
    BuildArchive archive;
    // Any load error ends the process, so callers never see an empty archive from a failure.
    if (Error e = ReadBuildArchive(exePath, archive)) {
        Fault(e.text());
    }
    return archive;
}

}  // namespace

std::string GetBuildInfo(const std::string& exePath, std::string_view name) {
    return BuildFact(RunningArchive(exePath), name);
}

std::string VersionText(std::string_view buildtime, std::string_view branchname,
                        std::string_view commitid) {
    std::string out = "App Version: ";
    out += kAppVersion;
    out += "\nBuild Date: ";
    out += buildtime;
    out += "\nBranch Name: ";
    out += branchname;
    out += "\nCommit ID: ";
    out += commitid;
    out += "\n";
    return out;
}

std::string getVersionInfo(const std::string& exePath) {
    // One load for the three facts.
    const BuildArchive archive = RunningArchive(exePath);
    // A fact missing from the archive leaves its label followed by nothing.
    std::string buildtime = BuildFact(archive, "buildtime");
    std::string branchname = BuildFact(archive, "branchname");
    std::string commitid = BuildFact(archive, "commitid");
    return VersionText(buildtime, branchname, commitid);
}

}  // namespace tolvi
