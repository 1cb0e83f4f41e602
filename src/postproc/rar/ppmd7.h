#pragma once
// PPMd variant H (Dmitry Shkarin's PPM model with information inheritance, as RAR 2.9 uses it)
// with RAR's range decoder. The model lives in one block of memory whose size the archive gives
// (up to 256 MB); when the block is full the model starts afresh, exactly as the compressor's
// does, so the block must be managed unit for unit as the compressor manages it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace quivern::rar {

class CPpmd7 {
public:
    // The next byte of the compressed stream (0 past its end).
    using ByteSource = std::function<std::uint8_t()>;

    CPpmd7();
    ~CPpmd7();
    CPpmd7(const CPpmd7&) = delete;
    CPpmd7& operator=(const CPpmd7&) = delete;

    // A fresh model of `memorySize` bytes and `maxOrder`; false when the memory cannot be had.
    bool Start(std::uint32_t memorySize, unsigned maxOrder);
    // A model to go on with: started, and not left half-updated by a decoding that failed or
    // reached the model's end (both leave it unusable until it is started again).
    bool Started() const { return m_base != nullptr && m_usable; }
    void Invalidate() { m_usable = false; }
    // Reads the range decoder's first four bytes; false for a stream that cannot be valid.
    bool InitDecoder(const ByteSource& source);
    // The next symbol, or -1 at the model's end marker, -2 for damaged data.
    int DecodeSymbol();

private:
    struct State {
        std::uint8_t symbol;
        std::uint8_t freq;
        std::uint16_t successorLow;
        std::uint16_t successorHigh;
    };
    struct Context {
        std::uint16_t numStats;
        std::uint16_t summFreq;
        std::uint32_t stats;
        std::uint32_t suffix;
    };
    struct See {
        std::uint16_t summ;
        std::uint8_t shift;
        std::uint8_t count;
    };
    static constexpr unsigned kNumIndexes = 38;
    static constexpr unsigned kUnitSize = 12;
    static constexpr unsigned kMaxOrder = 64;

    // Memory references are offsets from m_base; 0 is no reference.
    std::uint8_t* Ptr(std::uint32_t ref) const { return m_base + ref; }
    std::uint32_t Ref(const void* p) const {
        return static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(p) - m_base);
    }
    Context* Ctx(std::uint32_t ref) const { return reinterpret_cast<Context*>(Ptr(ref)); }
    State* Stats(const Context* c) const { return reinterpret_cast<State*>(Ptr(c->stats)); }
    static State* OneState(Context* c) { return reinterpret_cast<State*>(&c->summFreq); }
    static std::uint32_t Successor(const State* s) {
        return s->successorLow | (static_cast<std::uint32_t>(s->successorHigh) << 16);
    }
    static void SetSuccessor(State* s, std::uint32_t v) {
        s->successorLow = static_cast<std::uint16_t>(v & 0xFFFF);
        s->successorHigh = static_cast<std::uint16_t>(v >> 16);
    }
    unsigned U2I(unsigned nu) const { return m_units2Indx[nu - 1]; }
    unsigned I2U(unsigned indx) const { return m_indx2Units[indx]; }

    void InsertNode(void* node, unsigned indx);
    void* RemoveNode(unsigned indx);
    void SplitBlock(void* ptr, unsigned oldIndx, unsigned newIndx);
    void GlueFreeBlocks();
    void* AllocUnitsRare(unsigned indx);
    void* AllocUnits(unsigned indx);
    void* ShrinkUnits(void* oldPtr, unsigned oldNU, unsigned newNU);
    void RestartModel();
    Context* CreateSuccessors(bool skip);
    void UpdateModel();
    void Rescale();
    See* MakeEscFreq(unsigned numMasked, std::uint32_t& escFreq);
    void NextContext();
    void Update1();
    void Update1_0();
    void UpdateBin();
    void Update2();
    std::uint16_t* BinSumm();

    int DecodeOne();

    // RAR's range decoder.
    std::uint32_t GetThreshold(std::uint32_t total);
    void Decode(std::uint32_t start, std::uint32_t size);
    std::uint32_t DecodeBit(std::uint32_t size0);

    Context* m_minContext = nullptr;
    Context* m_maxContext = nullptr;
    State* m_foundState = nullptr;
    unsigned m_orderFall = 0, m_initEsc = 0, m_prevSuccess = 0, m_maxOrder = 0, m_hiBitsFlag = 0;
    std::int32_t m_runLength = 0, m_initRL = 0;

    std::uint32_t m_size = 0;
    std::uint32_t m_glueCount = 0;
    std::uint8_t* m_base = nullptr;
    std::uint8_t *m_loUnit = nullptr, *m_hiUnit = nullptr, *m_text = nullptr, *m_unitsStart = nullptr;
    std::uint32_t m_alignOffset = 0;

    std::uint8_t m_indx2Units[kNumIndexes];
    std::uint8_t m_units2Indx[128];
    std::uint32_t m_freeList[kNumIndexes];
    std::uint8_t m_ns2Indx[256], m_ns2BSIndx[256], m_hb2Flag[256];
    See m_dummySee, m_see[25][16];
    std::uint16_t m_binSumm[128][64];

    ByteSource m_source;
    std::uint32_t m_range = 0, m_code = 0, m_low = 0, m_bottom = 0;
    bool m_damaged = false;
    bool m_usable = false;
};

}  // namespace quivern::rar
