#pragma once

#include <map>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace tolvi {

// The entries of a zip archive: entry name (backslashes turned into slashes)
// to the entry's whole contents.
using ZipEntries = std::map<std::string, std::string>;

// Reads the zip archive held in bytes, every entry, stored or deflated,
// checking its CRC-32 ("zip: not a valid zip file", "zip: unsupported
// compression algorithm", "zip: checksum error", "zip: corrupt compressed
// data"). A later entry of the same name replaces an earlier one. On error
// out is left unchanged.
Error ReadZip(std::string_view bytes, ZipEntries& out);

}  // namespace tolvi
