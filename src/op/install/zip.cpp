// The zip reader over bytes in memory, on minizip's reader with I/O hooks of
// its own.
#include "op/install/zip.hpp"

#include <minizip/unzip.h>

#include <cstdint>
#include <cstring>

namespace tolvi {

namespace {

constexpr std::string_view kNotZip = "zip: not a valid zip file";
constexpr std::string_view kBadAlgorithm = "zip: unsupported compression algorithm";
constexpr std::string_view kBadChecksum = "zip: checksum error";
constexpr std::string_view kCorruptData = "zip: corrupt compressed data";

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

}  // namespace

Error ReadZip(std::string_view bytes, ZipEntries& out) {
    ZipReader reader(bytes);
    unzFile zip = reader.get();
    if (zip == nullptr) {
        return Error(std::string(kNotZip));
    }
    ZipEntries loaded;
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

}  // namespace tolvi
