#include "support/rar5_builder.h"

#include <cstdint>

#include "nntp/decode/crc32.h"

namespace quivern::test {

namespace {

void PutVint(std::string& out, std::uint64_t v) {
    do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        if (v) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (v);
}

void PutBlock(std::string& out, const std::string& body) {
    std::string sized;
    PutVint(sized, body.size());
    sized += body;
    const std::uint32_t crc = Crc32(sized.data(), sized.size());
    out.append(reinterpret_cast<const char*>(&crc), 4);
    out += sized;
}

}  // namespace

std::string BuildRar5(const std::vector<Rar5Entry>& entries) {
    std::string out("Rar!\x1a\x07\x01\x00", 8);
    PutBlock(out, std::string("\x01\x00\x00", 3));  // main header
    for (const auto& e : entries) {
        const bool link = e.kind != Rar5Entry::kFile;
        std::string extra;
        if (link) {
            std::string record;
            PutVint(record, 5);                                      // redirection
            PutVint(record, e.kind == Rar5Entry::kSymlink ? 1 : 4);  // Unix symlink, hard link
            PutVint(record, 0);                                      // flags
            PutVint(record, e.target.size());
            record += e.target;
            PutVint(extra, record.size());
            extra += record;
        }
        const std::string& data = link ? std::string() : e.data;
        std::string body;
        PutVint(body, 2);                         // file header
        PutVint(body, (link ? 0x1 : 0x0) | 0x2);  // extra area, data area
        if (link) PutVint(body, extra.size());
        PutVint(body, data.size());
        PutVint(body, 0x4);  // CRC present
        PutVint(body, data.size());
        PutVint(body, e.kind == Rar5Entry::kSymlink ? 0xA1FF : 0x81A4);  // link 0777, file 0644
        const std::uint32_t crc = Crc32(data.data(), data.size());
        body.append(reinterpret_cast<const char*>(&crc), 4);
        PutVint(body, 0);  // stored
        PutVint(body, 1);  // Unix
        PutVint(body, e.name.size());
        body += e.name;
        body += extra;
        PutBlock(out, body);
        out += data;
    }
    PutBlock(out, std::string("\x05\x00\x00", 3));  // end of archive
    return out;
}

}  // namespace quivern::test
