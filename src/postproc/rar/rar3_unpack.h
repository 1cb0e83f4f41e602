#pragma once
// The decompressor of RAR 2.9 (RAR 3.x and 4.x archives): LZ with Huffman tables, PPMd variant
// H blocks, and the standard filters of the RAR virtual machine (x86 E8 and E8E9, Itanium, delta,
// RGB and audio). One object decodes the files of an archive in order; for a solid archive the
// window, the tables and the PPMd model go on from one file to the next, as the compressor's did.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quivern::rar {

class CPpmd7;

class CRar3Unpacker {
public:
    // The next bytes of the current file's packed data: 0 at its end, -1 when it cannot be read.
    using Input = std::function<long(std::uint8_t* buffer, std::size_t size)>;
    // Takes decoded bytes of the current file; false stops the decoding (the writer failed).
    using Output = std::function<bool(const std::uint8_t* data, std::size_t size)>;

    CRar3Unpacker();
    ~CRar3Unpacker();
    CRar3Unpacker(const CRar3Unpacker&) = delete;
    CRar3Unpacker& operator=(const CRar3Unpacker&) = delete;

    enum class Result { Ok, Damaged, Unsupported, OutputFailed };
    // Decodes one file of `unpackedSize` bytes. `solid` goes on from the previous file's state;
    // a file that is not solid starts from nothing. `error` tells what was wrong.
    Result DecodeFile(bool solid, std::uint64_t unpackedSize, const Input& input, const Output& output,
                      std::string& error);

private:
    struct Huffman;
    struct Filter;
    struct Program;
    class BitInput;

    void Reset();
    bool ReadTables();
    // One step of the decoding: a literal, a match, a filter or new tables.
    enum class Step { Next, Stop, Ended, Fail };
    Step PpmStep(bool atEnd);
    Step LzStep(bool atEnd);
    bool ReadMatch(int symbol, std::uint32_t& distance, std::uint32_t& length);
    bool ReadFilter(bool fromPpm);
    bool ParseFilter(const std::uint8_t* code, std::size_t length, std::uint8_t flags);
    bool CopyMatch(std::uint32_t distance, std::uint32_t length);
    // Writes what is decoded and ready (filters applied); `all` at the end of the file.
    bool Flush(bool all);
    bool RunFilter(Filter& f, std::uint8_t* memory, std::uint32_t& outAddress, std::uint32_t& outLength);
    std::uint32_t Pending() const { return static_cast<std::uint32_t>(m_pos - m_written); }

    static constexpr std::uint32_t kWindowSize = 1u << 22;
    static constexpr std::uint32_t kWindowMask = kWindowSize - 1;
    static constexpr std::uint32_t kVmSize = 0x40000;

    std::vector<std::uint8_t> m_window;
    std::uint64_t m_pos = 0;      // bytes decoded into the window, ever
    std::uint64_t m_written = 0;  // bytes handed to the output (or to a filter), ever
    std::uint64_t m_fileStart = 0;
    std::uint64_t m_fileEnd = 0;

    BitInput* m_in = nullptr;  // the input of the file being decoded
    const Output* m_out = nullptr;
    std::string m_error;
    bool m_unsupported = false;
    bool m_outputFailed = false;

    // LZ state.
    std::unique_ptr<Huffman> m_main, m_dist, m_lowDist, m_rep;
    std::uint8_t m_oldTable[299 + 60 + 17 + 28] = {};
    bool m_tablesRead = false;
    bool m_ppmBlock = false;
    std::uint32_t m_oldDist[4] = {};
    std::uint32_t m_lastDist = 0, m_lastLength = 0;
    std::uint32_t m_prevLowDist = 0, m_lowDistRepeats = 0;
    bool m_fileEnded = false;

    // PPMd state.
    std::unique_ptr<CPpmd7> m_ppmd;
    int m_ppmEscape = 2;

    // Filters.
    std::vector<std::unique_ptr<Program>> m_programs;
    std::vector<Filter> m_filters;  // waiting, in order of their blocks
    std::uint32_t m_lastFilter = 0;
    std::vector<std::uint8_t> m_vm;
};

}  // namespace quivern::rar
