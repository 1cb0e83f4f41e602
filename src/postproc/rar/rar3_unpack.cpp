/*
 * Decodes the LZ and PPMd data of RAR 2.9 files into a sliding window and writes it out through
 * the caller's output, applying standard filters to the blocks they name. DecodeFile drives the
 * loop: ReadTables reads either prefix-code lengths, delta-coded against the last tables, or a
 * PPMd header. LzStep or PpmStep then decodes one symbol at a time into m_window, while ReadFilter
 * and ParseFilter queue filters by their start in the decoded stream. Flush writes the window,
 * holds back at a filter's block until it is complete, runs the filter in m_vm and writes its
 * result. Window, tables, distances, model and programs carry over between calls so a solid
 * archive's files form one stream; any failure resets them.
 */
#include "postproc/rar/rar3_unpack.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "postproc/rar/ppmd7.h"
#include "postproc/rar/rar3_filters.h"
#include "postproc/rar/rar_crypto.h"

namespace quivern::rar {

namespace {

// The four codes' lengths are read as one table of kTableSize (404) entries, in the order main,
// distance, low distance, repeat length.
constexpr int kMainCodes = 299;
constexpr int kDistCodes = 60;
constexpr int kLowDistCodes = 17;
constexpr int kRepCodes = 28;
constexpr int kTableSize = kMainCodes + kDistCodes + kLowDistCodes + kRepCodes;
constexpr int kBitLengthCodes = 20;

// A length symbol gives a base plus that many extra bits; callers add 2 (repeat matches) or 3 (new
// matches).
const std::uint8_t kLengthBase[28] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10,  12,  14,  16,  20,
                                      24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
const std::uint8_t kLengthBits[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                      2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
// A distance slot gives base + 1 plus its extra bits. For slots above 9, only the bits above the
// low four are read directly, and the low four come from the low-distance code.
const std::uint32_t kDistBase[60] = {
    0,       1,       2,       3,       4,       6,       8,       12,      16,      24,
    32,      48,      64,      96,      128,     192,     256,     384,     512,     768,
    1024,    1536,    2048,    3072,    4096,    6144,    8192,    12288,   16384,   24576,
    32768,   49152,   65536,   98304,   131072,  196608,  262144,  327680,  393216,  458752,
    524288,  589824,  655360,  720896,  786432,  851968,  917504,  983040,  1048576, 1310720,
    1572864, 1835008, 2097152, 2359296, 2621440, 2883584, 3145728, 3407872, 3670016, 3932160};
const std::uint8_t kDistBits[60] = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3,  4,  4,  5,  5,  6,
                                    6,  7,  7,  8,  8,  9,  9,  10, 10, 11, 11, 12, 12, 13, 13,
                                    14, 14, 15, 15, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                                    16, 16, 16, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18};
// Symbols 263..270 give distances of base + 1 plus these bits at length 2; symbol 265 gives 9..16.
const std::uint8_t kShortBase[8] = {0, 4, 8, 16, 32, 64, 128, 192};
const std::uint8_t kShortBits[8] = {2, 2, 3, 4, 5, 6, 6, 6};

// Reads the numbers of a filter record (a byte string of its own), MSB first.
struct MemoryBits {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    std::uint64_t bits = 0;
    int count = 0;
    bool overrun = false;
    // n is 1..32; `bits` holds at most 39 bits at a time, so the 64-bit shift keeps all it needs.
    std::uint32_t Get(int n) {
        while (count < n) {
            if (pos < size) {
                bits = (bits << 8) | data[pos++];
            } else {
                bits <<= 8;
                overrun = true;
            }
            count += 8;
        }
        count -= n;
        return static_cast<std::uint32_t>((bits >> count) & ((std::uint64_t{1} << n) - 1));
    }
    std::uint32_t Number() {
        // A 2-bit selector picks 4, 8, 16 or 32 bits. An 8-bit value below 16 takes four more bits
        // under 0xFFFFFF00; e.g. 3 then 0xA gives 0xFFFFFF3A.
        switch (Get(2)) {
            case 0:
                return Get(4);
            case 1: {
                const std::uint32_t v = Get(8);
                if (v >= 16) return v;
                return 0xFFFFFF00 | (v << 4) | Get(4);
            }
            case 2:
                return Get(16);
            default:
                return Get(32);
        }
    }
};

}  // namespace

// MSB-first bits of the packed data, read from the input as needed. Past the end of the data
// zeros are read, and Overrun() tells that this happened.
class CRar3Unpacker::BitInput {
public:
    // The input is pulled in 64 KB pieces.
    explicit BitInput(const Input& input) : m_input(input), m_buffer(1 << 16) {}

    std::uint32_t Peek(int n) {
        if (m_count < n) Fill();
        // Fill keeps at least 57 bits on hand, so n up to that many can be peeked; n must be at
        // least 1.
        return static_cast<std::uint32_t>(m_bits >> (64 - n));
    }
    void Skip(int n) {
        if (m_count < n) Fill();
        m_bits <<= n;
        m_count -= n;
        m_consumed += static_cast<std::uint64_t>(n);
    }
    std::uint32_t Bits(int n) {
        const std::uint32_t v = Peek(n);
        Skip(n);
        return v;
    }
    std::uint8_t Byte() { return static_cast<std::uint8_t>(Bits(8)); }
    // Skips to the next byte boundary of the bits taken so far; 13 taken skips 3.
    void Align() { Skip(static_cast<int>((8 - m_consumed % 8) % 8)); }
    // True when at least `n` more bits of real data can be read.
    bool HasMore(int n) {
        if (m_count < n) Fill();
        // Zero padding past the data does not count.
        return m_real >= m_consumed + static_cast<std::uint64_t>(n);
    }
    bool Overrun() const { return m_consumed > m_real; }
    bool Failed() const { return m_failed; }

private:
    void Fill() {
        // A negative read marks failure and the end of the data. Past the end, zero bytes are
        // shifted in without adding to m_real, so Overrun turns true once real bits are exhausted.
        while (m_count <= 56) {
            if (m_pos == m_end && !m_eof) {
                const long r = m_input(m_buffer.data(), m_buffer.size());
                if (r < 0) m_failed = true;
                if (r <= 0) {
                    m_eof = true;
                } else {
                    m_pos = 0;
                    m_end = static_cast<std::size_t>(r);
                }
            }
            std::uint8_t b = 0;
            if (m_pos < m_end) {
                b = m_buffer[m_pos++];
                m_real += 8;
            }
            m_bits |= static_cast<std::uint64_t>(b) << (56 - m_count);
            m_count += 8;
        }
    }

    const Input& m_input;
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_pos = 0, m_end = 0;
    bool m_eof = false;
    bool m_failed = false;
    std::uint64_t m_bits = 0;
    int m_count = 0;
    std::uint64_t m_consumed = 0;  // bits taken out
    std::uint64_t m_real = 0;      // bits of real data put in
};

// A canonical prefix code: the codes of each length follow those of the shorter ones, in the
// order of their symbols.
struct CRar3Unpacker::Huffman {
    // Prefixes of up to kQuickBits bits are looked up directly; longer codes search `limit`.
    static constexpr int kQuickBits = 10;
    std::uint32_t limit[16] = {};  // first code after those of each length, left-aligned to 16 bits
    std::uint32_t pos[16] = {};    // index in `symbols` of the first code of each length
    std::vector<std::uint16_t> symbols;
    std::uint16_t quickSymbol[1 << kQuickBits] = {};
    std::uint8_t quickLength[1 << kQuickBits] = {};

    // For lengths {1,2,2}, limit[1] = 0x8000, limit[2] = 0x10000, pos = {_,0,1}, so codes 0, 10
    // and 11 give symbols 0, 1 and 2. Only the low four bits of a length count, and length 0 means
    // no code.
    void Build(const std::uint8_t* lengths, int n) {
        std::uint32_t count[16] = {};
        for (int i = 0; i < n; ++i)
            ++count[lengths[i] & 0xF];
        count[0] = 0;
        std::uint32_t upper = 0;
        for (int l = 1; l < 16; ++l) {
            upper += count[l];
            limit[l] = upper << (16 - l);
            upper *= 2;
            pos[l] = pos[l - 1] + count[l - 1];
        }
        symbols.assign(pos[15] + count[15], 0);
        std::uint32_t next[16];
        std::memcpy(next, pos, sizeof next);
        for (int i = 0; i < n; ++i)
            if (const int l = lengths[i] & 0xF) symbols[next[l]++] = static_cast<std::uint16_t>(i);
        // Each 10-bit prefix records its symbol and length if a code of at most kQuickBits covers
        // it. A prefix that falls into no symbol of an incomplete code keeps length 0, which
        // Decode reports as -1.
        for (std::uint32_t code = 0; code < (1u << kQuickBits); ++code) {
            const std::uint32_t field = code << (16 - kQuickBits);
            quickLength[code] = 0;
            for (int l = 1; l <= kQuickBits; ++l) {
                if (field < limit[l]) {
                    const std::uint32_t index = pos[l] + ((field - limit[l - 1]) >> (16 - l));
                    if (index < symbols.size()) {
                        quickLength[code] = static_cast<std::uint8_t>(l);
                        quickSymbol[code] = symbols[index];
                    }
                    break;
                }
            }
        }
    }

    // The next symbol, or -1 for a code no symbol has.
    int Decode(BitInput& in) const {
        const std::uint32_t field = in.Peek(16) & 0xFFFE;
        if (field < limit[kQuickBits]) {
            const std::uint32_t code = field >> (16 - kQuickBits);
            if (quickLength[code] == 0) return -1;
            in.Skip(quickLength[code]);
            return quickSymbol[code];
        }
        // The first length whose limit exceeds the field is the code's length; none up to 15 means
        // no code matches.
        int l = kQuickBits + 1;
        while (l < 16 && field >= limit[l])
            ++l;
        if (l == 16) return -1;
        in.Skip(l);
        // Trace for {1,2,2}: field 0xC000 gives l 2 and index 1 + ((0xC000 - 0x8000) >> 14) = 2.
        const std::uint32_t index = pos[l] + ((field - limit[l - 1]) >> (16 - l));
        return index < symbols.size() ? symbols[index] : -1;
    }
};

// fingerprint is CRC-32 | size << 32 as RunStandardFilter expects. usage counts reuses and goes to
// regs[5]; oldLength is the block length a later filter of this program takes when it gives none.
struct CRar3Unpacker::Program {
    std::uint64_t fingerprint = 0;
    std::uint32_t usage = 0;
    std::uint32_t oldLength = 0;
};

struct CRar3Unpacker::Filter {
    // Index into m_programs.
    std::size_t program = 0;
    std::uint64_t start = 0;  // position in the decoded stream
    std::uint32_t length = 0;
    std::uint32_t regs[7] = {};
};

CRar3Unpacker::CRar3Unpacker()
    : m_window(kWindowSize),
      m_main(std::make_unique<Huffman>()),
      m_dist(std::make_unique<Huffman>()),
      m_lowDist(std::make_unique<Huffman>()),
      m_rep(std::make_unique<Huffman>()),
      m_ppmd(std::make_unique<CPpmd7>()),
      m_vm(kVmSize + 4) {}

CRar3Unpacker::~CRar3Unpacker() = default;

// Clears everything a solid stream carries from file to file. Invalidating the model makes a later
// PPMd block that brings no new model fail.
void CRar3Unpacker::Reset() {
    std::fill(m_window.begin(), m_window.end(), 0);
    m_pos = m_written = 0;
    std::memset(m_oldTable, 0, sizeof m_oldTable);
    m_tablesRead = false;
    m_ppmBlock = false;
    std::memset(m_oldDist, 0, sizeof m_oldDist);
    m_lastDist = m_lastLength = 0;
    m_prevLowDist = m_lowDistRepeats = 0;
    m_ppmEscape = 2;
    m_ppmd->Invalidate();
    m_programs.clear();
    m_filters.clear();
    m_lastFilter = 0;
}

bool CRar3Unpacker::ReadTables() {
    // Blocks start on a byte boundary; Peek leaves the bits in place, so the PPMd flags byte read
    // next includes them.
    m_in->Align();
    const std::uint32_t field = m_in->Peek(16);
    if (field & 0x8000) {
        // A PPMd block: its flags byte, the model's memory in MB, the escape symbol.
        const std::uint8_t flags = m_in->Byte();
        // The model takes (byte + 1) MB. The order is the low five bits + 1, stretched above 16:
        // 21 becomes 16 + 5 * 3 = 31; order 1 is refused.
        const std::uint32_t memory = (flags & 0x20) ? m_in->Byte() + 1u : 0;
        if (flags & 0x40) m_ppmEscape = m_in->Byte();
        if (flags & 0x20) {
            unsigned maxOrder = (flags & 0x1F) + 1u;
            if (maxOrder > 16) maxOrder = 16 + (maxOrder - 16) * 3;
            if (maxOrder == 1 || !m_ppmd->Start(memory << 20, maxOrder)) {
                m_error = "the PPMd model cannot be made";
                return false;
            }
        } else if (!m_ppmd->Started()) {
            m_error = "a PPMd block without a model";
            return false;
        }
        // The range decoder takes its bytes from the same bit input.
        if (!m_ppmd->InitDecoder([this] { return m_in->Byte(); })) {
            m_error = "damaged PPMd data";
            return false;
        }
        // Only LZ tables count as read: the next file of a solid archive begins with the PPMd
        // block's header again (a fresh range decoder, and the model kept or renewed).
        m_ppmBlock = true;
        return true;
    }
    m_ppmBlock = false;
    m_prevLowDist = 0;
    m_lowDistRepeats = 0;
    // Without bit 0x4000 the old table is zeroed, so the lengths that follow are absolute rather
    // than added to the last ones.
    if (!(field & 0x4000)) std::memset(m_oldTable, 0, sizeof m_oldTable);
    m_in->Skip(2);
    std::uint8_t bitLengths[kBitLengthCodes] = {};
    // Twenty 4-bit lengths; a 15 is followed by a 4-bit count. Count 0 means a real 15, any other
    // count n gives n + 2 zero lengths, e.g. 3 gives 5.
    for (int i = 0; i < kBitLengthCodes;) {
        const std::uint8_t length = static_cast<std::uint8_t>(m_in->Bits(4));
        if (length == 15) {
            std::uint32_t zeros = m_in->Bits(4);
            if (zeros == 0) {
                bitLengths[i++] = 15;
            } else {
                for (zeros += 2; zeros > 0 && i < kBitLengthCodes; --zeros)
                    bitLengths[i++] = 0;
            }
        } else {
            bitLengths[i++] = length;
        }
    }
    Huffman lengths;
    lengths.Build(bitLengths, kBitLengthCodes);
    std::uint8_t table[kTableSize];
    for (int i = 0; i < kTableSize;) {
        const int number = lengths.Decode(*m_in);
        if (number < 0 || m_in->Overrun()) {
            m_error = "damaged tables";
            return false;
        }
        // 0..15 add to the old length modulo 16. 16 and 17 repeat the previous length 3..10 or
        // 11..138 times; 18 and 19 write that many zeros. Every run stops at the table's end.
        if (number < 16) {
            table[i] = static_cast<std::uint8_t>((number + m_oldTable[i]) & 0xF);
            ++i;
        } else if (number < 18) {
            std::uint32_t n = number == 16 ? m_in->Bits(3) + 3 : m_in->Bits(7) + 11;
            // A repeat needs a length before it.
            if (i == 0) {
                m_error = "damaged tables";
                return false;
            }
            for (; n > 0 && i < kTableSize; --n, ++i)
                table[i] = table[i - 1];
        } else {
            std::uint32_t n = number == 18 ? m_in->Bits(3) + 3 : m_in->Bits(7) + 11;
            for (; n > 0 && i < kTableSize; --n)
                table[i++] = 0;
        }
    }
    if (m_in->Overrun()) {
        m_error = "damaged tables";
        return false;
    }
    // Kept as the base for the next table's deltas.
    std::memcpy(m_oldTable, table, sizeof table);
    m_main->Build(table, kMainCodes);
    m_dist->Build(table + kMainCodes, kDistCodes);
    m_lowDist->Build(table + kMainCodes + kDistCodes, kLowDistCodes);
    m_rep->Build(table + kMainCodes + kDistCodes + kLowDistCodes, kRepCodes);
    m_tablesRead = true;
    return true;
}

bool CRar3Unpacker::CopyMatch(std::uint32_t distance, std::uint32_t length) {
    // Distances run 1..kWindowSize; m_pos is the position in the whole stream and is masked into
    // the window.
    if (distance == 0 || distance > kWindowSize) {
        m_error = "damaged data (a distance out of the window)";
        return false;
    }
    std::uint8_t* w = m_window.data();
    std::uint32_t dst = static_cast<std::uint32_t>(m_pos) & kWindowMask;
    std::uint32_t src = (dst - distance) & kWindowMask;
    // memcpy only when neither side wraps and the ranges do not overlap. Otherwise the byte loop
    // copies forward, so a distance shorter than the length repeats bytes: distance 1 repeats the
    // last byte.
    if (length <= distance && dst + length <= kWindowSize && src + length <= kWindowSize &&
        (src + length <= dst || dst + length <= src)) {
        std::memcpy(w + dst, w + src, length);
    } else {
        for (std::uint32_t i = 0; i < length; ++i) {
            w[dst] = w[src];
            dst = (dst + 1) & kWindowMask;
            src = (src + 1) & kWindowMask;
        }
    }
    m_pos += length;
    return true;
}

bool CRar3Unpacker::ReadFilter(bool fromPpm) {
    // The record's bytes come from the bit input, or for PPMd from decoded symbols; false at the
    // data's end or on damage.
    auto next = [&](std::uint8_t& b) {
        if (!fromPpm) {
            b = m_in->Byte();
            return !m_in->Overrun();
        }
        const int c = m_ppmd->DecodeSymbol();
        b = static_cast<std::uint8_t>(c);
        return c >= 0;
    };
    std::uint8_t flags, v;
    if (!next(flags)) return false;
    // The low three bits + 1 give the length; 7 means one more byte + 7, and 8 means a 16-bit
    // length, high byte first.
    std::size_t length = (flags & 7) + 1u;
    if (length == 7) {
        if (!next(v)) return false;
        length = v + 7u;
    } else if (length == 8) {
        if (!next(v)) return false;
        length = std::size_t{v} << 8;
        if (!next(v)) return false;
        length |= v;
    }
    std::vector<std::uint8_t> code(length);
    for (auto& b : code)
        if (!next(b)) return false;
    return ParseFilter(code.data(), code.size(), flags);
}

bool CRar3Unpacker::ParseFilter(const std::uint8_t* code, std::size_t length, std::uint8_t flags) {
    MemoryBits br{code, length};
    std::uint32_t num;
    // With 0x80 a program number follows. 0 drops all programs and waiting filters and starts a
    // new program 0. Any other n picks program n - 1, or a new one when n - 1 equals the count.
    // Without 0x80 the last program is used again.
    if (flags & 0x80) {
        num = br.Number();
        if (num == 0) {
            m_programs.clear();
            m_filters.clear();
        } else {
            --num;
        }
        if (num > m_programs.size() || num > 1024) return false;
        m_lastFilter = num;
    } else {
        num = m_lastFilter;
    }
    Program* program = num < m_programs.size() ? m_programs[num].get() : nullptr;
    if (program) ++program->usage;
    Filter f;
    // The start is given relative to the current decoding position; flag 0x40 adds 258.
    f.start = br.Number() + m_pos;
    if (flags & 0x40) f.start += 258;
    // Flag 0x20 brings a length; otherwise the program's previous length, or 0 for a new program.
    f.length = (flags & 0x20) ? br.Number() : (program ? program->oldLength : 0);
    f.regs[3] = kVmWorkSize;
    f.regs[4] = f.length;
    f.regs[5] = program ? program->usage : 0;
    // A 7-bit mask selects registers whose values follow and replace the defaults.
    if (flags & 0x10) {
        const std::uint32_t mask = br.Get(7);
        for (int i = 0; i < 7; ++i)
            if (mask & (1u << i)) f.regs[i] = br.Number();
    }
    if (!program) {
        // A new program brings its code, whose first byte must equal the XOR of the others.
        const std::uint32_t size = br.Number();
        if (size == 0 || size > 0x10000) return false;
        std::vector<std::uint8_t> bytecode(size);
        for (auto& b : bytecode)
            b = static_cast<std::uint8_t>(br.Get(8));
        std::uint8_t x = 0;
        for (std::size_t i = 1; i < bytecode.size(); ++i)
            x ^= bytecode[i];
        if (x != bytecode[0]) return false;
        auto made = std::make_unique<Program>();
        made->fingerprint = Crc32(bytecode.data(), bytecode.size()) | (std::uint64_t{size} << 32);
        program = made.get();
        m_programs.push_back(std::move(made));
        num = static_cast<std::uint32_t>(m_programs.size() - 1);
    }
    program->oldLength = f.length;
    // Global data is read only to move past it.
    if (flags & 0x08) {
        const std::uint32_t globalSize = br.Number();
        if (globalSize > 0x2000) return false;
        for (std::uint32_t i = 0; i < globalSize; ++i)
            br.Get(8);
    }
    // Catches any record shorter than its fields.
    if (br.overrun) return false;
    f.program = num;
    // Filters apply in the order of their blocks; a block before one already waiting is damage.
    if (!m_filters.empty() && f.start < m_filters.back().start) return false;
    if (m_filters.size() >= 8192) return false;
    m_filters.push_back(f);
    return true;
}

bool CRar3Unpacker::RunFilter(Filter& f, std::uint8_t* mem, std::uint32_t& outAddress,
                              std::uint32_t& outLength) {
    // The filter sees its block's offset from the start of the current file.
    const FilterRun r =
        RunStandardFilter(m_programs[f.program]->fingerprint, f.regs,
                          static_cast<std::uint32_t>(f.start - m_fileStart), mem, outAddress, outLength);
    if (r == FilterRun::Unknown) {
        // Makes DecodeFile report Unsupported rather than Damaged.
        m_unsupported = true;
        m_error = "a filter program of the RAR virtual machine that is not one of the standard filters";
    }
    return r == FilterRun::Done;
}

bool CRar3Unpacker::Flush(bool all) {
    // Writes window bytes up to stream position `to` in pieces that stop at the window's end,
    // never past the size the header declares.
    auto emit = [this](std::uint64_t to) {
        while (m_written < to) {
            const std::uint32_t at = static_cast<std::uint32_t>(m_written) & kWindowMask;
            const std::uint32_t n =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(to - m_written, kWindowSize - at));
            if (m_written + n > m_fileEnd) {
                m_error = "more data than the header declares";
                return false;
            }
            if (!(*m_out)(m_window.data() + at, n)) {
                m_outputFailed = true;
                return false;
            }
            m_written += n;
        }
        return true;
    };
    // Writes up to the next filter's block and waits there until m_pos covers the whole block. It
    // then copies the block into m_vm, runs the filter and writes its result.
    while (m_written < m_pos) {
        if (m_filters.empty()) return emit(m_pos);
        Filter& f = m_filters.front();
        if (f.start < m_written) {
            m_error = "a filter for data already written";
            return false;
        }
        if (m_written < f.start) {
            if (!emit(std::min(f.start, m_pos))) return false;
            continue;
        }
        if (m_pos < f.start + f.length) break;  // the block is not decoded yet
        if (f.length > kVmSize) {
            m_error = "a filter block too large";
            return false;
        }
        std::uint8_t* mem = m_vm.data();
        for (std::uint32_t i = 0; i < f.length; ++i)
            mem[i] = m_window[(f.start + i) & kWindowMask];
        std::uint32_t address = 0, length = 0;
        if (!RunFilter(f, mem, address, length)) {
            if (m_error.empty()) m_error = "a filter that cannot be applied";
            return false;
        }
        const std::uint64_t start = f.start;
        const std::uint32_t blockLength = f.length;
        m_filters.erase(m_filters.begin());
        // Further filters on the same block work on the output of the one before.
        while (!m_filters.empty() && m_filters.front().start == start && m_filters.front().length == length) {
            std::memmove(mem, mem + address, length);
            if (!RunFilter(m_filters.front(), mem, address, length)) {
                if (m_error.empty()) m_error = "a filter that cannot be applied";
                return false;
            }
            m_filters.erase(m_filters.begin());
        }
        if (m_written + length > m_fileEnd) {
            m_error = "more data than the header declares";
            return false;
        }
        if (length > 0 && !(*m_out)(mem + address, length)) {
            m_outputFailed = true;
            return false;
        }
        // The window's position moves past the input block, whatever length was written.
        m_written += blockLength;
    }
    // At the file's end no filter block may still be waiting.
    if (all && m_written < m_pos) {
        m_error = "a filter block that the data does not complete";
        return false;
    }
    return true;
}

CRar3Unpacker::Step CRar3Unpacker::PpmStep(bool atEnd) {
    // Past the file's end, damage is treated as the end of the data, not a failure.
    auto damaged = [&] {
        if (atEnd) return Step::Stop;
        m_error = "damaged PPMd data";
        return Step::Fail;
    };
    const int c = m_ppmd->DecodeSymbol();
    // -1 is the model's own end mark.
    if (c == -1) {
        // The model's own end mark ends the file's data.
        m_ppmBlock = false;
        return Step::Ended;
    }
    if (c < 0) return damaged();
    if (c != m_ppmEscape) {
        if (atEnd) return Step::Stop;
        m_window[m_pos++ & kWindowMask] = static_cast<std::uint8_t>(c);
        return Step::Next;
    }
    // After the escape symbol, a code follows: 0 new tables, 2 end of file, 3 a filter, 4 a match,
    // 5 a run.
    const int code = m_ppmd->DecodeSymbol();
    if (code < 0) return damaged();
    if (code == 0) return ReadTables() ? Step::Next : Step::Fail;
    if (code == 2) return Step::Ended;
    if (code == 3) {
        if (ReadFilter(true)) return Step::Next;
        if (m_error.empty()) m_error = "a damaged filter";
        return Step::Fail;
    }
    if (atEnd) return Step::Stop;
    if (code == 4) {
        // Three bytes of distance, high first, plus 2, and a length byte plus 32: bytes 0,1,0 and
        // 10 copy 42 bytes from 258 back.
        std::uint32_t distance = 0;
        for (int i = 0; i < 3; ++i) {
            const int b = m_ppmd->DecodeSymbol();
            if (b < 0) return damaged();
            distance = (distance << 8) | static_cast<std::uint32_t>(b);
        }
        const int length = m_ppmd->DecodeSymbol();
        if (length < 0) return damaged();
        return CopyMatch(distance + 2, static_cast<std::uint32_t>(length) + 32) ? Step::Next : Step::Fail;
    }
    if (code == 5) {
        const int length = m_ppmd->DecodeSymbol();
        if (length < 0) return damaged();
        // Repeats the last byte length + 4 times.
        return CopyMatch(1, static_cast<std::uint32_t>(length) + 4) ? Step::Next : Step::Fail;
    }
    // The escape symbol itself, or a code without meaning, stands for the byte.
    m_window[m_pos++ & kWindowMask] = static_cast<std::uint8_t>(c);
    return Step::Next;
}

// Symbols below 256 are literals; 256 ends a block, 257 brings a filter and 258 repeats the last
// match. 259..262 reuse an old distance, 263..270 are short matches and 271 on are long ones.
CRar3Unpacker::Step CRar3Unpacker::LzStep(bool atEnd) {
    BitInput& in = *m_in;
    const int symbol = m_main->Decode(in);
    if (symbol < 0 || in.Overrun()) {
        if (atEnd) return Step::Stop;
        m_error = in.Overrun() ? "the data ends early" : "damaged data (an unknown code)";
        return Step::Fail;
    }
    if (symbol < 256) {
        if (atEnd) return Step::Stop;
        m_window[m_pos++ & kWindowMask] = static_cast<std::uint8_t>(symbol);
        return Step::Next;
    }
    if (symbol == 256) {
        // The end of a block: new tables now, or the end of the file (and whether the next
        // file of a solid archive begins with new tables).
        if (in.Bits(1)) {
            m_tablesRead = false;
            return ReadTables() ? Step::Next : Step::Fail;
        }
        // A second bit of 0 means the next file of a solid archive goes on with these tables.
        m_tablesRead = in.Bits(1) == 0;
        return Step::Ended;
    }
    if (symbol == 257) {
        if (ReadFilter(false)) return Step::Next;
        if (atEnd) return Step::Stop;  // the spare bits after the data
        if (m_error.empty()) m_error = "a damaged filter";
        return Step::Fail;
    }
    // Past the file's end only block ends and filters are taken.
    if (atEnd) return Step::Stop;
    // A repeat with no match before it does nothing.
    if (symbol == 258 && m_lastLength == 0) return Step::Next;
    std::uint32_t distance = 0, length = 0;
    if (!ReadMatch(symbol, distance, length)) return Step::Fail;
    if (in.Overrun()) {
        m_error = "the data ends early";
        return Step::Fail;
    }
    m_lastDist = distance;
    m_lastLength = length;
    return CopyMatch(distance, length) ? Step::Next : Step::Fail;
}

bool CRar3Unpacker::ReadMatch(int symbol, std::uint32_t& distance, std::uint32_t& length) {
    BitInput& in = *m_in;
    // Moves distance d to the front of m_oldDist, shifting the entries before `from` down a place.
    // {a,b,c,d} with index 2 gives {c,a,b,d}; from 3 drops the fourth.
    auto remember = [this](std::uint32_t d, int from) {
        for (int i = from; i > 0; --i)
            m_oldDist[i] = m_oldDist[i - 1];
        m_oldDist[0] = d;
    };
    if (symbol == 258) {
        distance = m_lastDist;
        length = m_lastLength;
        return true;
    }
    if (symbol < 263) {
        const int index = symbol - 259;
        distance = m_oldDist[index];
        const int lengthSymbol = m_rep->Decode(in);
        if (lengthSymbol < 0 || lengthSymbol >= kRepCodes) {
            m_error = "damaged data (an unknown length code)";
            return false;
        }
        length = kLengthBase[lengthSymbol] + 2u;
        if (kLengthBits[lengthSymbol]) length += in.Bits(kLengthBits[lengthSymbol]);
        remember(distance, index);
        return true;
    }
    if (symbol < 271) {
        distance = kShortBase[symbol - 263] + 1u;
        if (kShortBits[symbol - 263]) distance += in.Bits(kShortBits[symbol - 263]);
        length = 2;
        remember(distance, 3);
        return true;
    }
    const int l = symbol - 271;
    if (l >= 28) {
        m_error = "damaged data (an unknown length code)";
        return false;
    }
    length = kLengthBase[l] + 3u;
    if (kLengthBits[l]) length += in.Bits(kLengthBits[l]);
    const int d = m_dist->Decode(in);
    if (d < 0 || d >= kDistCodes) {
        m_error = "damaged data (an unknown distance code)";
        return false;
    }
    distance = kDistBase[d] + 1;
    const int bits = kDistBits[d];
    // Slot 20, for example: base 1024 + 1, five bits shifted left by 4, then the low four from the
    // low-distance code. A code of 16 reuses the previous low value for this distance and the next
    // 15.
    if (bits > 0 && d <= 9) {
        distance += in.Bits(bits);
    } else if (bits > 0) {
        if (bits > 4) distance += in.Bits(bits - 4) << 4;
        if (m_lowDistRepeats > 0) {
            --m_lowDistRepeats;
            distance += m_prevLowDist;
        } else {
            const int low = m_lowDist->Decode(in);
            if (low < 0) {
                m_error = "damaged data (an unknown distance code)";
                return false;
            }
            if (low == 16) {
                m_lowDistRepeats = 15;
                distance += m_prevLowDist;
            } else {
                distance += static_cast<std::uint32_t>(low);
                m_prevLowDist = static_cast<std::uint32_t>(low);
            }
        }
    }
    // Longer distances lengthen the match: length 3 at distance 0x50000 becomes 5.
    if (distance >= 0x2000) ++length;
    if (distance >= 0x40000) ++length;
    remember(distance, 3);
    return true;
}

CRar3Unpacker::Result CRar3Unpacker::DecodeFile(bool solid, std::uint64_t unpackedSize, const Input& input,
                                                const Output& output, std::string& error) {
    m_error.clear();
    m_unsupported = m_outputFailed = false;
    auto fail = [&] {
        error = m_error.empty() ? "damaged data" : m_error;
        // What follows in a solid archive cannot be decoded after this.
        Reset();
        return m_outputFailed ? Result::OutputFailed : m_unsupported ? Result::Unsupported : Result::Damaged;
    };
    // A solid file continues the previous one's window, tables and model.
    if (!solid) Reset();
    BitInput in(input);
    m_in = &in;
    // Clears m_in on every return, since it points at this call's local input.
    struct Forget {
        BitInput*& p;
        ~Forget() { p = nullptr; }
    } forget{m_in};
    m_out = &output;
    // File bounds are positions in the whole decoded stream.
    m_fileStart = m_pos;
    m_fileEnd = m_pos + unpackedSize;

    // An empty file may have no data at all.
    if (!in.HasMore(8)) {
        if (in.Failed()) return fail();
        if (unpackedSize == 0) return Result::Ok;
        m_error = "no data";
        return fail();
    }
    // Tables left by the previous file of a solid archive are used as they are.
    if (!m_tablesRead && !ReadTables()) return fail();

    bool ended = false;
    while (!ended) {
        // Flushes before undecoded bytes could be overwritten by the window wrapping. If nearly a
        // window is still pending after that, a filter block is holding everything back.
        if (Pending() > kWindowSize - 0x10000 && !Flush(false)) return fail();
        if (Pending() > kWindowSize - 0x1000) {
            m_error = "a filter block that never completes";
            return fail();
        }
        // Past the file's size only the marks that end it or change the tables are read: the
        // end mark of the last symbol may take no more than the last byte's spare bits.
        const bool atEnd = m_pos >= m_fileEnd;
        // Past the size, stop once no real bits are left.
        if (atEnd && !in.HasMore(1)) break;
        const Step step = m_ppmBlock ? PpmStep(atEnd) : LzStep(atEnd);
        if (step == Step::Fail) return fail();
        if (step == Step::Stop) break;
        if (step == Step::Ended) ended = true;
    }
    if (in.Failed()) {
        m_error = "the data cannot be read";
        return fail();
    }
    if (!Flush(true)) return fail();
    // The data must give exactly the declared size.
    if (m_written != m_fileEnd) {
        m_error = "the data ends early";
        return fail();
    }
    return Result::Ok;
}

}  // namespace quivern::rar
