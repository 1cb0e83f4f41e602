#pragma once
// RAR 4 archives read without libarchive, for what libarchive cannot read: solid archives. The
// volumes are read through CVolumeStream (plain, or decrypted on the fly), entry by entry, and
// the data of each file, across volumes, goes through the RAR 2.9 decompressor, whose state
// carries on from file to file as the archive is solid.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "postproc/rar/rar3_unpack.h"
#include "postproc/rar/rar_stream.h"

namespace quivern::rar {

struct TRar4Entry {
    std::string name;
    enum Kind { kFile, kFolder, kSymlink } kind = kFile;
    std::uint64_t size = 0;
    bool encrypted = false;
    bool solid = false;   // goes on from the decompressor's state of the file before
    bool stored = false;  // no compression
    std::uint8_t version = 0;
};

class CRar4Reader {
public:
    // measureOnly: entries are only listed; their data is skipped, never decoded.
    CRar4Reader(std::vector<std::string> volumes, std::shared_ptr<CRarCryptoState> state, bool decrypt,
                bool measureOnly = false);
    ~CRar4Reader();

    // The next entry: 1, 0 at the end of the archive, -1 on failure (see Failure()).
    int Next(TRar4Entry& entry);
    // Decodes the current entry's data into `sink` (which may stop it by returning false). Every
    // entry of a solid archive must be decoded, in order, written or not.
    Failure Decode(const std::function<bool(const std::uint8_t*, std::size_t)>& sink);
    // Passes over the current entry's data: decoded and dropped where later files depend on it.
    Failure Skip();

    Failure LastFailure() const { return m_failure; }
    const std::string& Detail() const { return m_detail; }
    // The volume being read (its index), for progress and the delete list.
    std::size_t Volume() const { return m_volume; }
    std::function<void(std::size_t)> onVolume;
    std::function<void()> onAlive;

private:
    bool OpenVolume(std::size_t index);
    bool ReadExact(std::uint8_t* out, std::size_t n);
    bool SkipBytes(std::uint64_t n);
    int ReadHeader(std::vector<std::uint8_t>& header);
    // Reads up to `size` bytes of the current entry's packed data, following it into the next
    // volume; 0 at its end, -1 on failure.
    long ReadPacked(std::uint8_t* out, std::size_t size);
    bool ContinueInNextVolume();
    Failure Fail(Failure f, std::string detail);

    std::vector<std::string> m_volumes;
    std::shared_ptr<CRarCryptoState> m_state;
    bool m_decrypt;
    bool m_measureOnly;
    std::size_t m_volume = 0;
    std::unique_ptr<CVolumeStream> m_stream;
    const std::uint8_t* m_chunk = nullptr;
    std::size_t m_chunkLeft = 0;
    bool m_ended = false;

    std::string m_entryName;
    std::uint64_t m_packedLeft = 0;
    bool m_splitAfter = false;
    bool m_inEntry = false;
    std::unique_ptr<CRar3Unpacker> m_unpacker;
    TRar4Entry m_entry;

    Failure m_failure = Failure::None;
    std::string m_detail;
};

}  // namespace quivern::rar
