/*
 * Computes MD5 digests of several messages at once, one message per vector lane. The chosen
 * implementation supplies a compress kernel and a lane count, and all lanes share one state array
 * laid out word by word: word w of lane l sits at state[w * lanes + l]. Md5Many feeds messages of
 * any length through the lanes and starts a new message in a lane as soon as its previous one
 * ends. CMd5Lanes instead hashes one message per lane, all of equal length, through Update calls
 * and then Finish, which pads, writes the digests and resets.
 */
#include "postproc/md5_lanes.h"

#include <algorithm>
#include <cstring>

#include "postproc/md5_lanes_body.h"
#include "postproc/md5_lanes_kernels.h"

namespace quivern {
namespace md5_kernels {
namespace {

// One lane in a plain 32-bit word: the path for processors without the vector instructions.
struct V {
    using T = std::uint32_t;
    // The scalar kernel runs md5_body::Compress with a single lane, so `data` holds only one
    // pointer, data[0].
    static constexpr int kLanes = 1;
    static T Load(const std::uint32_t* p) { return *p; }
    static void Store(std::uint32_t* p, T v) { *p = v; }
    static T Set(std::uint32_t k) { return k; }
    static T Add(T a, T b) { return a + b; }
    // These are the MD5 round functions in forms that need fewer operations; F, for example,
    // equals (b & c) | (~b & d).
    static T F(T b, T c, T d) { return d ^ (b & (c ^ d)); }
    static T G(T b, T c, T d) { return c ^ (d & (b ^ c)); }
    static T H(T b, T c, T d) { return b ^ c ^ d; }
    static T I(T b, T c, T d) { return c ^ (b | ~d); }
    template <int S>
    static T Rotl(T x) {
        // S must stay between 1 and 31, because a shift by 32 would be undefined; every MD5
        // rotation amount is within that range.
        return (x << S) | (x >> (32 - S));
    }
    // Reads the 16 words of the chunk at `offset` as little-endian, whatever the host's byte
    // order.
    static void LoadMessage(const std::uint8_t* const* data, std::size_t offset, T* m) {
        const std::uint8_t* p = data[0] + offset;
        for (int j = 0; j < 16; ++j, p += 4) {
            m[j] = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                   (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
        }
    }
};

}  // namespace

void CompressScalar(std::uint32_t* state, const std::uint8_t* const* data, std::size_t chunks) {
    md5_body::Compress<V>(state, data, chunks);
}

}  // namespace md5_kernels

namespace {

// The MD5 starting values of the four state words.
constexpr std::uint32_t kInit[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// On builds other than x86_64, every implementation maps to the scalar kernel.
md5_kernels::Kernel KernelOf(Md5Impl impl) {
    switch (impl) {
#if defined(__x86_64__)
        case Md5Impl::kSse2:
            return md5_kernels::CompressSse2;
        case Md5Impl::kAvx2:
            return md5_kernels::CompressAvx2;
        case Md5Impl::kAvx512:
            return md5_kernels::CompressAvx512;
#endif
        default:
            return md5_kernels::CompressScalar;
    }
}

// A path that is not available falls back to the plain one rather than to an illegal
// instruction.
Md5Impl Usable(Md5Impl impl) {
    return Md5ImplAvailable(impl) ? impl : Md5Impl::kScalar;
}

// Touches only the words of lane `lane`, so the other lanes go on hashing undisturbed.
void ResetLane(std::uint32_t* state, std::size_t lanes, std::size_t lane) {
    for (std::size_t w = 0; w < 4; ++w)
        state[w * lanes + lane] = kInit[w];
}

// Each state word gives four digest bytes, lowest byte first, taken in word order.
TMd5 DigestOfLane(const std::uint32_t* state, std::size_t lanes, std::size_t lane) {
    TMd5 out{};
    for (std::size_t w = 0; w < 4; ++w) {
        const std::uint32_t v = state[w * lanes + lane];
        for (std::size_t b = 0; b < 4; ++b)
            out[4 * w + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
    return out;
}

// The end of a message: its last `length % 64` bytes, the 0x80 marker, zeros and the bit length,
// in one or two chunks. Returns the number of chunks.
std::size_t PadTail(const std::uint8_t* rest, std::size_t restLength, std::uint64_t totalLength,
                    std::uint8_t out[128]) {
    std::memset(out, 0, 128);
    if (restLength != 0) std::memcpy(out, rest, restLength);
    out[restLength] = 0x80;
    // The 8-byte bit length must end a chunk. Up to 55 bytes plus the marker leave room for it in
    // one chunk. With 60 bytes, for example, the marker lands at 60 and the length at 120 to 127,
    // so two chunks are needed.
    const std::size_t chunks = restLength < 56 ? 1 : 2;
    // MD5 takes the length modulo 2^64 bits, which the unsigned wrap of the multiplication gives.
    const std::uint64_t bits = totalLength * 8;
    for (std::size_t b = 0; b < 8; ++b)
        out[64 * chunks - 8 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    return chunks;
}

}  // namespace

bool Md5ImplAvailable(Md5Impl impl) {
    switch (impl) {
        case Md5Impl::kScalar:
            return true;
#if defined(__x86_64__)
        case Md5Impl::kSse2:
            // SSE2 is part of every x86_64 processor. The wider instruction sets are queried from
            // the processor once, and the answer is kept.
            return true;
        case Md5Impl::kAvx2: {
            static const bool has = __builtin_cpu_supports("avx2");
            return has;
        }
        case Md5Impl::kAvx512: {
            static const bool has = __builtin_cpu_supports("avx512f");
            return has;
        }
#endif
        default:
            return false;
    }
}

Md5Impl Md5ActiveImpl() {
    // Tries the widest instruction set first.
    for (Md5Impl impl : {Md5Impl::kAvx512, Md5Impl::kAvx2, Md5Impl::kSse2}) {
        if (Md5ImplAvailable(impl)) return impl;
    }
    return Md5Impl::kScalar;
}

std::size_t Md5LaneCount(Md5Impl impl) {
    switch (impl) {
        case Md5Impl::kSse2:
            return 4;
        case Md5Impl::kAvx2:
            return 8;
        case Md5Impl::kAvx512:
            return 16;
        default:
            return 1;
    }
}

const char* Md5ImplName(Md5Impl impl) {
    switch (impl) {
        case Md5Impl::kSse2:
            return "sse2";
        case Md5Impl::kAvx2:
            return "avx2";
        case Md5Impl::kAvx512:
            return "avx512";
        default:
            return "scalar";
    }
}

void Md5Many(Md5Impl impl, const std::uint8_t* const* messages, const std::size_t* lengths, std::size_t count,
             TMd5* digests) {
    impl = Usable(impl);
    const md5_kernels::Kernel compress = KernelOf(impl);
    const std::size_t lanes = Md5LaneCount(impl);
    // Each lane works through a message in at most two runs of whole chunks: those of the data,
    // then the padded tail. A lane whose message is done takes the next one; the kernel runs as
    // many chunks at a time as every busy lane has left in its current run. An idle lane
    // repeats a busy lane's input, and its result is not used.
    struct Lane {
        std::size_t message = 0;
        bool busy = false;
        const std::uint8_t* at = nullptr;  // the current run
        std::size_t left = 0;              // its chunks not yet hashed
        std::size_t tailChunks = 0;        // the tail's, while the data's run lasts
        alignas(64) std::uint8_t tail[128];
    };
    // These arrays are sized for the largest lane count; only the first `lanes` entries are used.
    Lane lane[CMd5Lanes::kMaxLanes];
    alignas(64) std::uint32_t state[4 * CMd5Lanes::kMaxLanes];
    const std::uint8_t* runs[CMd5Lanes::kMaxLanes];
    std::size_t next = 0;
    auto toTail = [](Lane& s) {
        // Switches to the tail once the data chunks are done; a message shorter than 64 bytes goes
        // straight to its tail.
        if (s.left != 0 || s.tailChunks == 0) return;
        s.at = s.tail;
        s.left = s.tailChunks;
        s.tailChunks = 0;
    };
    for (;;) {
        std::size_t run = 0;
        const std::uint8_t* busyInput = nullptr;
        for (std::size_t l = 0; l < lanes; ++l) {
            Lane& s = lane[l];
            // A lane whose run is spent has finished its message, since toTail already moved it on
            // from its data, so its digest is read before the lane takes a new message.
            if (s.busy && s.left == 0) {
                digests[s.message] = DigestOfLane(state, lanes, l);
                s.busy = false;
            }
            if (!s.busy && next < count) {
                s.message = next++;
                s.busy = true;
                const std::size_t length = lengths[s.message];
                s.at = messages[s.message];
                s.left = length / 64;
                // For example, 200 bytes give 3 data chunks plus 8 tail bytes in one tail chunk.
                // 64 bytes give one data chunk and a tail holding only the marker and the length.
                s.tailChunks = PadTail(s.at + (length - length % 64), length % 64, length, s.tail);
                toTail(s);
                ResetLane(state, lanes, l);
            }
            if (!s.busy) continue;
            runs[l] = s.at;
            // A busy lane always has left > 0 here, because every tail has at least one chunk. So
            // run stays 0 only when all lanes are idle, which ends the loop after the last digest
            // is stored; with count 0 it returns at once.
            if (run == 0 || s.left < run) {
                run = s.left;
                busyInput = s.at;
            }
        }
        if (run == 0) return;
        for (std::size_t l = 0; l < lanes; ++l) {
            // The kernel reads every lane, so each idle lane gets a valid pointer with at least
            // `run` chunks behind it.
            if (!lane[l].busy) runs[l] = busyInput;
        }
        // Hashes `run` chunks in every lane; because run is the smallest remainder, no busy lane
        // goes past the end of its current run.
        compress(state, runs, run);
        for (std::size_t l = 0; l < lanes; ++l) {
            Lane& s = lane[l];
            if (!s.busy) continue;
            s.at += 64 * run;
            s.left -= run;
            toTail(s);
        }
    }
}

CMd5Lanes::CMd5Lanes(Md5Impl impl) : m_impl(Usable(impl)), m_lanes(Md5LaneCount(m_impl)) {
    Reset();
}

void CMd5Lanes::Reset() {
    for (std::size_t l = 0; l < m_lanes; ++l)
        ResetLane(m_state, m_lanes, l);
    m_bytes = 0;
}

void CMd5Lanes::Update(const std::uint8_t* const* data, std::size_t length) {
    // Bytes after the last whole chunk are neither hashed nor kept, so each call before Finish
    // needs a multiple of 64 bytes.
    if (length >= 64) KernelOf(m_impl)(m_state, data, length / 64);
    // m_bytes counts only the hashed bytes; Finish uses it for the bit length.
    m_bytes += length & ~std::size_t{63};
}

void CMd5Lanes::Finish(const std::uint8_t* const* data, std::size_t length, TMd5* digests) {
    const std::size_t whole = length & ~std::size_t{63};
    Update(data, whole);
    const std::uint64_t total = m_bytes + (length - whole);
    alignas(64) std::uint8_t tails[kMaxLanes][128];
    const std::uint8_t* at[kMaxLanes];
    std::size_t chunks = 0;
    for (std::size_t l = 0; l < m_lanes; ++l) {
        // All lanes have the same length, so each yields the same chunk count, and one kernel call
        // hashes every tail.
        chunks = PadTail(data[l] + whole, length - whole, total, tails[l]);
        at[l] = tails[l];
    }
    KernelOf(m_impl)(m_state, at, chunks);
    for (std::size_t l = 0; l < m_lanes; ++l)
        digests[l] = DigestOfLane(m_state, m_lanes, l);
    // Leaves the object ready for the next set of messages.
    Reset();
}

}  // namespace quivern
