#include "op/install/buildinfo.hpp"

#include <fcntl.h>
#include <minizip/unzip.h>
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
constexpr std::string_view kNotZip = "zip: not a valid zip file";
constexpr std::string_view kBadAlgorithm = "zip: unsupported compression algorithm";
constexpr std::string_view kBadChecksum = "zip: checksum error";
constexpr std::string_view kCorruptData = "zip: corrupt compressed data";

uint64_t BigEndian(std::string_view bytes) {
    uint64_t v = 0;
    for (char c : bytes) {
        v = (v << 8) | static_cast<unsigned char>(c);
    }
    return v;
}

int64_t BigEndianSigned(std::string_view bytes) {
    uint64_t u = BigEndian(bytes);
    int64_t v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

// A read-only stream over bytes in memory for minizip's I/O hooks. The zip
// reader needs seeks relative to the end, which is where it looks for the
// end-of-central-directory record.
struct MemoryStream {
    std::string_view bytes;
    uint64_t pos = 0;
};

voidpf ZCALLBACK MemOpen(voidpf opaque, const void* /*filename*/, int /*mode*/) {
    return opaque;
}

uLong ZCALLBACK MemRead(voidpf /*opaque*/, voidpf stream, void* buf, uLong size) {
    auto* s = static_cast<MemoryStream*>(stream);
    uint64_t left = s->pos < s->bytes.size() ? s->bytes.size() - s->pos : 0;
    uint64_t n = size < left ? size : left;
    if (n > 0) {
        std::memcpy(buf, s->bytes.data() + s->pos, n);
    }
    s->pos += n;
    return n;
}

uLong ZCALLBACK MemWrite(voidpf, voidpf, const void*, uLong) {
    return 0;
}

ZPOS64_T ZCALLBACK MemTell(voidpf /*opaque*/, voidpf stream) {
    return static_cast<MemoryStream*>(stream)->pos;
}

long ZCALLBACK MemSeek(voidpf /*opaque*/, voidpf stream, ZPOS64_T offset, int origin) {
    auto* s = static_cast<MemoryStream*>(stream);
    uint64_t base = 0;
    switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET:
            base = 0;
            break;
        case ZLIB_FILEFUNC_SEEK_CUR:
            base = s->pos;
            break;
        case ZLIB_FILEFUNC_SEEK_END:
            base = s->bytes.size();
            break;
        default:
            return -1;
    }
    // Offsets come as unsigned; a step back from the end arrives wrapped.
    uint64_t target = base + offset;
    if (target > s->bytes.size()) {
        return -1;
    }
    s->pos = target;
    return 0;
}

int ZCALLBACK MemClose(voidpf, voidpf) {
    return 0;
}
int ZCALLBACK MemError(voidpf, voidpf) {
    return 0;
}

// Owns an open minizip reader.
class ZipReader {
  public:
    explicit ZipReader(std::string_view bytes) : stream_{bytes, 0} {
        zlib_filefunc64_def io{};
        io.zopen64_file = MemOpen;
        io.zread_file = MemRead;
        io.zwrite_file = MemWrite;
        io.ztell64_file = MemTell;
        io.zseek64_file = MemSeek;
        io.zclose_file = MemClose;
        io.zerror_file = MemError;
        io.opaque = &stream_;
        if (!bytes.empty()) {
            zip_ = unzOpen2_64("build information", &io);
        }
    }
    ~ZipReader() {
        if (zip_ != nullptr) {
            unzClose(zip_);
        }
    }
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    unzFile get() const { return zip_; }

  private:
    MemoryStream stream_;
    unzFile zip_ = nullptr;
};

// Reads the current entry whole, checking its length and CRC-32.
Error ReadCurrentEntry(unzFile zip, const unz_file_info64& info, std::string& data) {
    if (info.compression_method != 0 && info.compression_method != Z_DEFLATED) {
        return Error(std::string(kBadAlgorithm));
    }
    if (unzOpenCurrentFile(zip) != UNZ_OK) {
        return Error(std::string(kNotZip));
    }
    // The facts are a line each; a small buffer spares -v the clearing of a
    // large one.
    char chunk[4096];
    int n;
    while ((n = unzReadCurrentFile(zip, chunk, sizeof chunk)) > 0) {
        data.append(chunk, static_cast<size_t>(n));
    }
    // The CRC is only compared once the declared length has been read, so a
    // stream that ends early has to be caught by its length.
    int closed = unzCloseCurrentFile(zip);
    if (n < 0) {
        return Error(std::string(n == Z_DATA_ERROR ? kCorruptData : kNotZip));
    }
    if (data.size() != info.uncompressed_size) {
        return Error(std::string(kNotZip));
    }
    if (closed == UNZ_CRCERROR) {
        return Error(std::string(kBadChecksum));
    }
    if (closed != UNZ_OK) {
        return Error(std::string(kNotZip));
    }
    return {};
}

Error LoadZip(std::string_view bytes, BuildArchive& out) {
    ZipReader reader(bytes);
    unzFile zip = reader.get();
    if (zip == nullptr) {
        return Error(std::string(kNotZip));
    }
    BuildArchive loaded;
    int step = unzGoToFirstFile(zip);
    while (step == UNZ_OK) {
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
            return Error(std::string(kNotZip));
        }
        std::string name(info.size_filename, '\0');
        if (!name.empty() &&
            unzGetCurrentFileInfo64(zip, nullptr, name.data(), static_cast<uLong>(name.size()),
                                    nullptr, 0, nullptr, 0) != UNZ_OK) {
            return Error(std::string(kNotZip));
        }
        for (char& c : name) {
            if (c == '\\') {
                c = '/';
            }
        }
        std::string data;
        if (Error e = ReadCurrentEntry(zip, info, data)) {
            return e;
        }
        loaded[name] = std::move(data);
        step = unzGoToNextFile(zip);
    }
    if (step != UNZ_END_OF_LIST_OF_FILE) {
        return Error(std::string(kNotZip));
    }
    out = std::move(loaded);
    return {};
}

}  // namespace

namespace {

Error ShortFile(uint64_t size) {
    return Error("missing build information: the file is " + std::to_string(size) +
                 " bytes long, shorter than its trailer");
}

// Checks the trailer of a file of fileSize bytes and gives the offset where
// its archive starts; the archive runs up to the trailer.
Error DecodeTrailer(std::string_view trailer, uint64_t fileSize, uint64_t& archiveStart) {
    std::string_view tag = trailer.substr(0, 8);
    tag = tag.substr(0, tag.find('\0'));
    if (tag != kTag) {
        return Error("Invalid app signature: " + std::string(tag));
    }
    int64_t exeSize = BigEndianSigned(trailer.substr(14, 8));
    int64_t zipSize = BigEndianSigned(trailer.substr(22, 8));
    if (exeSize < 1) {
        return Error("Invalid size signature: " + std::to_string(exeSize));
    }
    if (zipSize < 1) {
        return Error("Invalid zip signature: " + std::to_string(zipSize));
    }
    uint64_t archiveEnd = fileSize - kBuildTrailerSize;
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
    if (Error e = DecodeTrailer(file.substr(file.size() - kBuildTrailerSize), file.size(), start)) {
        return e;
    }
    auto from = static_cast<size_t>(start);
    return LoadZip(file.substr(from, file.size() - kBuildTrailerSize - from), out);
}

Error ReadBuildArchive(const std::string& exePath, BuildArchive& out) {
    // The archive is a few hundred bytes at the end of a file of megabytes:
    // reading only the trailer and the archive keeps -v quick. Anything but
    // a plain regular file is read whole, as is a file that changes under
    // the reads.
    UniqueFd exe(::open(exePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (exe.valid()) {
        const int fd = exe.get();
        struct stat st {};
        std::string trailer;
        std::string archive;
        uint64_t start = 0;
        bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        auto size = static_cast<uint64_t>(st.st_size);
        Error e;
        bool read = false;
        if (regular && size < kBuildTrailerSize) {
            e = ShortFile(size);
            read = true;
        } else if (regular &&
                   !ReadAt(fd, size - kBuildTrailerSize, kBuildTrailerSize, trailer, exePath)) {
            e = DecodeTrailer(trailer, size, start);
            read = e || !ReadAt(fd, start, static_cast<size_t>(size - kBuildTrailerSize - start),
                                archive, exePath);
        }
        exe.close();
        if (read) {
            return e ? e : LoadZip(archive, out);
        }
    }
    std::string file;
    if (Error e = ReadFile(exePath, file)) {
        return e;
    }
    return LoadBuildArchive(file, out);
}

std::string BuildFact(const BuildArchive& archive, std::string_view name) {
    std::string entry = CleanPath(std::string(kTag) + "/" + std::string(name));
    auto it = archive.find(entry);
    if (it == archive.end()) {
        return {};
    }
    std::string fact;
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
    std::string buildtime = BuildFact(archive, "buildtime");
    std::string branchname = BuildFact(archive, "branchname");
    std::string commitid = BuildFact(archive, "commitid");
    return VersionText(buildtime, branchname, commitid);
}

}  // namespace tolvi
