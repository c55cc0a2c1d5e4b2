// Runs the payload vocabulary routines that have no Python binding, for the pytest tables.
// One request per line, fields separated by tabs; one answer line per request:
// "ok <result>" or "error <message>".
//   nbytes <dtype> <dim>...                               -> logical byte count
//   checksum <type> <64 hex digits> <path> <label>        -> "ok" when the field is valid
//   chunks <nbytes> <shuffle> <path> <name> <offset,size,flags>...  -> "ok" when they tile
//   compress <level> <hex bytes>                          -> the zstd frame in hex
//   openssl_error <empty|bad_der>                         -> the error text after that setup
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "common/openssl_error.hpp"
#include "payload/checksums.hpp"
#include "payload/codecs.hpp"
#include "payload/dtypes.hpp"

namespace {

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
        fields.push_back(line.substr(start, tab - start));
    }
    fields.push_back(line.substr(start));
    return fields;
}

std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string hex;
    for (std::uint8_t byte : bytes) {
        hex += "0123456789abcdef"[byte >> 4];
        hex += "0123456789abcdef"[byte & 15];
    }
    return hex;
}

std::string run(const std::vector<std::string>& f) {
    using namespace zelkio;
    if (f[0] == "nbytes") {
        std::vector<std::uint64_t> shape;
        for (std::size_t i = 2; i < f.size(); ++i) shape.push_back(std::stoull(f[i]));
        return std::to_string(dtype_logical_nbytes(f.at(1), shape));
    }
    if (f[0] == "checksum") {
        checksum_field field{};
        const std::vector<std::uint8_t> bytes = from_hex(f.at(2));
        std::copy_n(bytes.begin(), std::min(bytes.size(), field.size()), field.begin());
        validate_checksum_field(static_cast<std::uint32_t>(std::stoul(f.at(1))), field, f.at(3), f.at(4));
        return "";
    }
    if (f[0] == "chunks") {
        std::vector<ChunkDescriptor> chunks;
        for (std::size_t i = 5; i < f.size(); ++i) {
            ChunkDescriptor chunk;
            char comma;
            std::istringstream(f[i]) >> chunk.logical_offset >> comma >> chunk.logical_size >> comma >> chunk.flags;
            chunks.push_back(chunk);
        }
        validate_chunk_ranges(chunks, std::stoull(f.at(1)), static_cast<std::uint32_t>(std::stoul(f.at(2))), f.at(3),
                              f.at(4));
        return "";
    }
    if (f[0] == "compress") {
        return to_hex(zstd_compress_payload(from_hex(f.at(2)), std::stoi(f.at(1))).span());
    }
    if (f[0] == "openssl_error") {
        ERR_clear_error();
        if (f.at(1) == "bad_der") {
            const unsigned char garbage[] = {0x30, 0x03, 0x01};
            const unsigned char* cursor = garbage;
            X509_free(d2i_X509(nullptr, &cursor, sizeof garbage));
        }
        std::string text = openssl_error_text();
        return text + (ERR_peek_error() == 0 ? "" : " (more pending)");
    }
    throw std::invalid_argument("unknown request " + f[0]);
}

}  // namespace

int main() {
    for (std::string line; std::getline(std::cin, line);) {
        try {
            const std::string result = run(split_tabs(line));
            std::cout << "ok" << (result.empty() ? "" : " ") << result << '\n';
        } catch (const std::runtime_error& error) {
            std::cout << "error " << error.what() << '\n';
        }
    }
}
