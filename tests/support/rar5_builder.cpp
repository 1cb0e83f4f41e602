/*
 * Writes stored (uncompressed) RAR archives byte by byte for tests. BuildRar5 makes one RAR5
 * archive of files and links. BuildRar5Volumes and BuildRar4Volumes first let Cut split the
 * entries' data into volume-sized pieces, then write each volume with its main header, one file
 * header per piece, the piece's bytes and an end block. Every header carries a CRC-32 from Crc32.
 */
#include "support/rar5_builder.h"

#include <cstdint>

#include "decode/crc32.h"
#include "postproc/rar/blake2sp.h"

namespace quivern::test {

namespace {

// Seven bits per byte, lowest first, with the high bit set while more follow. For example 300
// gives 0xAC 0x02, and 0 still gives one 0x00 byte because of the do-while.
void PutVint(std::string& out, std::uint64_t v) {
    do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        if (v) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (v);
}

// Appends the value's four bytes in host byte order.
void Put32(std::string& out, std::uint32_t v) {
    out.append(reinterpret_cast<const char*>(&v), 4);
}

void Put16(std::string& out, std::uint16_t v) {
    out.append(reinterpret_cast<const char*>(&v), 2);
}

// A RAR5 header: the CRC-32 of the size vint plus body, then the size vint, then the body.
void PutBlock(std::string& out, const std::string& body) {
    std::string sized;
    PutVint(sized, body.size());
    sized += body;
    const std::uint32_t crc = Crc32(sized.data(), sized.size());
    Put32(out, crc);
    out += sized;
}

// One part of an entry in one volume.
struct Piece {
    const Rar5Entry* entry;
    std::size_t from, length;
    bool before, after;
};

// The entries' data cut into volumes of at most `volumeData` bytes (0: no limit).
std::vector<std::vector<Piece>> Cut(const std::vector<Rar5Entry>& entries, std::size_t volumeData) {
    std::vector<std::vector<Piece>> volumes(1);
    std::size_t room = volumeData;
    for (const auto& e : entries) {
        std::size_t from = 0;
        do {
            if (volumeData != 0 && room == 0) {
                volumes.emplace_back();
                room = volumeData;
            }
            const std::size_t take =
                volumeData == 0 ? e.data.size() - from : std::min(room, e.data.size() - from);
            volumes.back().push_back({&e, from, take, from > 0, from + take < e.data.size()});
            from += take;
            if (volumeData != 0) room -= take;
        } while (from < e.data.size());
    }
    return volumes;
}

}  // namespace

std::string BuildRar5(const std::vector<Rar5Entry>& entries) {
    // The 8-byte RAR5 signature, then a main header block.
    std::string out("Rar!\x1a\x07\x01\x00", 8);
    PutBlock(out, std::string("\x01\x00\x00", 3));  // main header
    for (const auto& e : entries) {
        // Any kind other than kFile is written as a link with a redirection record in the extra
        // area.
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
        // A link stores no data, so its sizes are 0 and its CRC is taken over no bytes.
        const std::string& data = link ? std::string() : e.data;
        std::string body;
        PutVint(body, 2);                         // file header
        PutVint(body, (link ? 0x1 : 0x0) | 0x2);  // extra area, data area
        if (link) PutVint(body, extra.size());
        // The data area size, then after the file flags the unpacked size; the two are equal
        // because nothing is compressed.
        PutVint(body, data.size());
        PutVint(body, 0x4);  // CRC present
        PutVint(body, data.size());
        PutVint(body, e.kind == Rar5Entry::kSymlink ? 0xA1FF : 0x81A4);  // link 0777, file 0644
        Put32(body, Crc32(data.data(), data.size()));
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

std::vector<std::string> BuildRar5Volumes(const std::vector<Rar5Entry>& entries,
                                          const RarVolumeOptions& options) {
    const auto cut = Cut(entries, options.volumeData);
    const bool volumes = options.volumeData != 0;
    std::vector<std::string> out;
    for (std::size_t v = 0; v < cut.size(); ++v) {
        std::string vol("Rar!\x1a\x07\x01\x00", 8);
        std::string main;
        PutVint(main, 1);  // main header
        PutVint(main, 0);
        // The first volume sets only 0x1. Later volumes set 0x3 and are followed by their index v.
        PutVint(main, volumes ? (v > 0 ? 0x3 : 0x1) : 0);  // volume, number present
        if (volumes && v > 0) PutVint(main, v);
        PutBlock(vol, main);
        for (const Piece& p : cut[v]) {
            const Rar5Entry& e = *p.entry;
            const std::string data = e.data.substr(p.from, p.length);
            // The last part carries the whole file's checksum, earlier ones that of their piece.
            const bool last = !p.after;
            // The BLAKE2sp hash of the whole file goes only into the header of its last piece.
            // Earlier pieces keep a CRC.
            const bool blake = last && options.blake;
            std::string extra;
            if (blake) {
                rar::CBlake2sp h;
                h.Update(e.data.data(), e.data.size());
                const auto digest = h.Final();
                std::string record;
                PutVint(record, 2);  // hash
                PutVint(record, 0);  // BLAKE2sp
                record.append(reinterpret_cast<const char*>(digest.data()), digest.size());
                PutVint(extra, record.size());
                extra += record;
            }
            std::string body;
            PutVint(body, 2);  // file header
            // 0x8 marks a piece continued from the previous volume and 0x10 one that goes on in
            // the next, taken from the piece's before/after.
            PutVint(body, (blake ? 0x1 : 0) | 0x2 | (p.before ? 0x8 : 0) | (p.after ? 0x10 : 0));
            if (blake) PutVint(body, extra.size());
            PutVint(body, data.size());
            PutVint(body, blake ? 0x2 : 0x6);  // mtime, CRC unless hashed
            // The whole file's size, not the piece's, in every volume that carries part of it.
            PutVint(body, e.data.size());
            PutVint(body, 0x81A4);
            Put32(body, 0x5F000000);  // mtime
            if (!blake) {
                const std::string& summed = last ? e.data : data;
                Put32(body, Crc32(summed.data(), summed.size()));
            }
            PutVint(body, 0);  // stored
            PutVint(body, 1);  // Unix
            PutVint(body, e.name.size());
            body += e.name;
            body += extra;
            PutBlock(vol, body);
            vol += data;
        }
        std::string end;
        PutVint(end, 5);
        PutVint(end, 0);
        // 1 while another volume follows, 0 in the last one.
        PutVint(end, v + 1 < cut.size() ? 1 : 0);  // more volumes follow
        PutBlock(vol, end);
        out.push_back(std::move(vol));
    }
    return out;
}

namespace {

// A RAR4 header: the low 16 bits of the CRC-32 over type, flags, size and rest, written before
// them. The size counts the 7 fixed bytes as well, so a 6-byte rest gives 13.
void PutBlock4(std::string& out, std::uint8_t type, std::uint16_t flags, const std::string& rest) {
    std::string h;
    h.push_back(static_cast<char>(type));
    Put16(h, flags);
    Put16(h, static_cast<std::uint16_t>(rest.size() + 7));
    h += rest;
    Put16(out, static_cast<std::uint16_t>(Crc32(h.data(), h.size()) & 0xFFFF));
    out += h;
}

}  // namespace

std::vector<std::string> BuildRar4Volumes(const std::vector<Rar5Entry>& entries,
                                          const RarVolumeOptions& options) {
    const auto cut = Cut(entries, options.volumeData);
    const bool volumes = options.volumeData != 0;
    std::vector<std::string> out;
    for (std::size_t v = 0; v < cut.size(); ++v) {
        std::string vol("Rar!\x1a\x07\x00", 7);
        std::uint16_t mainFlags = 0;
        if (volumes) mainFlags |= 0x0001;
        // Volume sets get 0x0001. With `numbered` they also get 0x0010, and only the first volume
        // adds 0x0100.
        if (volumes && options.numbered) mainFlags |= 0x0010 | (v == 0 ? 0x0100 : 0);
        PutBlock4(vol, 0x73, mainFlags, std::string(6, '\0'));
        for (const Piece& p : cut[v]) {
            const Rar5Entry& e = *p.entry;
            const std::string data = e.data.substr(p.from, p.length);
            // A piece that continues into the next volume is summed alone; the last piece carries
            // the CRC of the whole file, as in the RAR5 volumes.
            const std::string& summed = p.after ? data : e.data;
            std::string rest;
            Put32(rest, static_cast<std::uint32_t>(data.size()));    // packed size
            Put32(rest, static_cast<std::uint32_t>(e.data.size()));  // unpacked size
            rest.push_back(3);                                       // Unix
            Put32(rest, Crc32(summed.data(), summed.size()));
            Put32(rest, 0x5A000000);  // DOS time
            rest.push_back(29);       // version to unpack
            rest.push_back(0x30);     // stored
            Put16(rest, static_cast<std::uint16_t>(e.name.size()));
            Put32(rest, 0x81A4);  // attributes
            rest += e.name;
            // 0x8000 is always set; 0x01 and 0x02 come from the piece's before/after.
            PutBlock4(vol, 0x74,
                      static_cast<std::uint16_t>(0x8000 | (p.before ? 0x01 : 0) | (p.after ? 0x02 : 0)),
                      rest);
            vol += data;
        }
        std::string end;
        // 0x0001 while more volumes follow. Numbered volume sets add 0x0008 and the volume index
        // as 16 bits.
        std::uint16_t endFlags = v + 1 < cut.size() ? 0x0001 : 0;
        if (volumes && options.numbered) {
            endFlags |= 0x0008;
            Put16(end, static_cast<std::uint16_t>(v));
        }
        PutBlock4(vol, 0x7B, endFlags, end);
        out.push_back(std::move(vol));
    }
    return out;
}

}  // namespace quivern::test
