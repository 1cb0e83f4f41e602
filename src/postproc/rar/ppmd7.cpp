/*
 * Decodes bytes from a range-coded stream with an adaptive context model that is updated after
 * every byte. DecodeSymbol calls DecodeOne, which looks the byte up in the current context through
 * GetThreshold and Decode. It escapes along the suffix chain while the byte is absent, then calls
 * Update1, Update1_0, UpdateBin or Update2, which grow the model through UpdateModel and
 * CreateSuccessors. Contexts and state arrays are carved in units from one block allocated by
 * Start, by a sub-allocator with a free list per size class, while raw history bytes grow up from
 * the bottom of that block. Start, then InitDecoder, must precede decoding; running out of memory
 * restarts the model.
 */
#include "postproc/rar/ppmd7.h"

#include <cstdlib>
#include <cstring>

namespace quivern::rar {

namespace {

// A state frequency above kMaxFreq (124) triggers Rescale; kBinScale is 1 << 14 = 16384, the total
// that binary-context probabilities are scaled to, and kTopValue is the range decoder's
// renormalisation boundary.
constexpr unsigned kMaxFreq = 124;
constexpr unsigned kIntBits = 7;
constexpr unsigned kPeriodBits = 7;
constexpr unsigned kBinScale = 1u << (kIntBits + kPeriodBits);
constexpr std::uint32_t kTopValue = 1u << 24;
const std::uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};
const std::uint16_t kInitBinEsc[] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};

// The rounded 1/128 of a probability, the step its adaptation takes: 16384 gives (16384 + 32) >> 7
// = 128.
inline unsigned GetMean(unsigned summ) {
    return (summ + (1u << (kPeriodBits - 2))) >> kPeriodBits;
}

// A free block while free blocks are glued together; the size of one unit.
struct Node {
    std::uint16_t stamp;  // 0 for a free block; overlays Context::numStats
    std::uint16_t nu;
    // next and prev are references to the neighbours in the doubly-linked list GlueFreeBlocks
    // builds; while a block sits on a size list, only its first 4 bytes are used, to hold the next
    // reference.
    std::uint32_t next;
    std::uint32_t prev;
};
static_assert(sizeof(Node) == 12, "a node is one unit");

}  // namespace

// Builds the lookup tables. Size classes are 1, 2, 3 and 4 units, then steps of 2 up to 12, of 3
// up to 24 and of 4 after, kept in m_indx2Units. m_units2Indx[n - 1] is the smallest class holding
// n units; for example, m_units2Indx[4] is class 4, which holds 6 units.
CPpmd7::CPpmd7() {
    for (unsigned i = 0, k = 0; i < kNumIndexes; ++i) {
        unsigned step = i >= 12 ? 4 : (i >> 2) + 1;
        do {
            m_units2Indx[k++] = static_cast<std::uint8_t>(i);
        } while (--step);
        m_indx2Units[i] = static_cast<std::uint8_t>(k);
    }
    // m_ns2BSIndx maps a suffix's state count minus one to a column offset: 0 for 1 state, 2 for
    // 2, 4 for 3 to 11 and 6 from 12 on.
    m_ns2BSIndx[0] = 0 << 1;
    m_ns2BSIndx[1] = 1 << 1;
    std::memset(m_ns2BSIndx + 2, 2 << 1, 9);
    std::memset(m_ns2BSIndx + 11, 3 << 1, 256 - 11);
    // m_ns2Indx groups counts into runs that grow by one: 0, 1, 2 and 3 map to themselves, 4 and 5
    // to 4, 6 to 8 to 5, 9 to 12 to 6, and so on; it picks the m_see row.
    unsigned i = 0;
    for (; i < 3; ++i)
        m_ns2Indx[i] = static_cast<std::uint8_t>(i);
    for (unsigned m = i, k = 1; i < 256; ++i) {
        m_ns2Indx[i] = static_cast<std::uint8_t>(m);
        if (--k == 0) k = (++m) - 2;
    }
    // m_hb2Flag is 0 for bytes below 0x40 and 8 from 0x40 up, a column offset in the m_binSumm and
    // m_see lookups.
    std::memset(m_hb2Flag, 0, 0x40);
    std::memset(m_hb2Flag + 0x40, 8, 0x100 - 0x40);
}

CPpmd7::~CPpmd7() {
    std::free(m_base);
}

// Fails on less than 2048 bytes or an order outside 2 to kMaxOrder; the block is reused when the
// size is unchanged and is zeroed by calloc when new.
bool CPpmd7::Start(std::uint32_t memorySize, unsigned maxOrder) {
    if (memorySize < (1u << 11) || maxOrder < 2 || maxOrder > kMaxOrder) return false;
    if (m_base == nullptr || m_size != memorySize) {
        std::free(m_base);
        m_base = nullptr;
        // 4 - (size & 3) is 1 to 4 and makes offset plus size a multiple of 4, so the end units
        // are counted down from is 4-aligned: a size of 2049 gives 3 and an end at 2052.
        m_alignOffset = 4 - (memorySize & 3);
        // One more unit past the end: the head of the list of free blocks while they are glued.
        m_base =
            static_cast<std::uint8_t*>(std::calloc(1, std::size_t{m_alignOffset} + memorySize + kUnitSize));
        if (m_base == nullptr) return false;
        m_size = memorySize;
    }
    m_maxOrder = maxOrder;
    m_usable = true;
    RestartModel();
    // m_dummySee serves contexts holding all 256 bytes; its shift of kPeriodBits keeps the hit
    // adaptation in DecodeOne from changing it.
    m_dummySee.shift = kPeriodBits;
    m_dummySee.summ = 0;
    m_dummySee.count = 64;
    return true;
}

// Pushes a free block on the list of class indx by writing the old head into its first 4 bytes;
// RemoveNode pops the head back, so each list is a stack ending at 0, and callers must know the
// list is not empty.
void CPpmd7::InsertNode(void* node, unsigned indx) {
    *static_cast<std::uint32_t*>(node) = m_freeList[indx];
    m_freeList[indx] = Ref(node);
}

void* CPpmd7::RemoveNode(unsigned indx) {
    auto* node = reinterpret_cast<std::uint32_t*>(Ptr(m_freeList[indx]));
    m_freeList[indx] = *node;
    return node;
}

// Frees the part of a class-oldIndx block past its first I2U(newIndx) units. Example: going from 6
// units to 1 leaves 5 units, which are not a class of their own, so the first 4 go to class 3's
// list and the last unit to class 0's list.
void CPpmd7::SplitBlock(void* ptr, unsigned oldIndx, unsigned newIndx) {
    const unsigned nu = I2U(oldIndx) - I2U(newIndx);
    auto* p = static_cast<std::uint8_t*>(ptr) + I2U(newIndx) * kUnitSize;
    unsigned i = U2I(nu);
    if (I2U(i) != nu) {
        const unsigned k = I2U(--i);
        InsertNode(p + k * kUnitSize, nu - k - 1);
    }
    InsertNode(p, i);
}

// Merges adjacent free blocks. All size lists move into one doubly-linked list through the head
// unit past the area, each block marked with stamp 0 and its unit count. Each block then absorbs
// the free blocks that follow it in memory, and the result is cut back into classes.
void CPpmd7::GlueFreeBlocks() {
    const std::uint32_t head = m_alignOffset + m_size;
    std::uint32_t n = head;
    auto node = [this](std::uint32_t ref) { return reinterpret_cast<Node*>(Ptr(ref)); };
    // Set to 255 so that AllocUnitsRare glues again only after 255 more requests that no free list
    // could serve.
    m_glueCount = 255;

    // A doubly-linked list of all free blocks.
    for (unsigned i = 0; i < kNumIndexes; ++i) {
        const auto nu = static_cast<std::uint16_t>(I2U(i));
        std::uint32_t next = m_freeList[i];
        m_freeList[i] = 0;
        while (next != 0) {
            Node* nd = node(next);
            nd->next = n;
            node(n)->prev = next;
            n = next;
            next = *reinterpret_cast<const std::uint32_t*>(nd);
            nd->stamp = 0;
            nd->nu = nu;
        }
    }
    // The head, and the first unit of the unused gap at m_loUnit, get stamp 1 so merging stops at
    // them; when the gap is empty, m_loUnit is a live block and is left alone.
    node(head)->stamp = 1;
    node(head)->next = n;
    node(n)->prev = head;
    if (m_loUnit != m_hiUnit) reinterpret_cast<Node*>(m_loUnit)->stamp = 1;

    // Neighbouring free blocks become one.
    while (n != head) {
        Node* nd = node(n);
        std::uint32_t nu = nd->nu;
        for (;;) {
            Node* nd2 = node(n) + nu;
            nu += nd2->nu;
            // A merge stops at a block whose first 16 bits are not 0, or once the total reaches
            // 0x10000 units, beyond what the 16-bit nu holds; each absorbed block is unlinked, so
            // the outer walk skips it.
            if (nd2->stamp != 0 || nu >= 0x10000) break;
            node(nd2->prev)->next = nd2->next;
            node(nd2->next)->prev = nd2->prev;
            nd->nu = static_cast<std::uint16_t>(nu);
        }
        n = nd->next;
    }

    // And go back to the lists by size.
    for (n = node(head)->next; n != head;) {
        Node* nd = node(n);
        const std::uint32_t next = nd->next;
        // Blocks over 128 units go out in 128-unit pieces to the last class; the rest is split as
        // in SplitBlock.
        unsigned nu = nd->nu;
        for (; nu > 128; nu -= 128, nd += 128)
            InsertNode(nd, kNumIndexes - 1);
        unsigned i = U2I(nu);
        if (I2U(i) != nu) {
            const unsigned k = I2U(--i);
            InsertNode(nd + k, nu - k - 1);
        }
        InsertNode(nd, i);
        n = next;
    }
}

// Serves a request when the exact list and the gap are empty. It glues first if the counter has
// run out, then splits a block from the nearest larger class. As a last resort it takes units from
// the top of the text area by moving m_unitsStart down, returning nullptr when that would reach
// m_text, which makes callers restart the model.
void* CPpmd7::AllocUnitsRare(unsigned indx) {
    if (m_glueCount == 0) {
        GlueFreeBlocks();
        if (m_freeList[indx] != 0) return RemoveNode(indx);
    }
    unsigned i = indx;
    do {
        if (++i == kNumIndexes) {
            const std::uint32_t numBytes = I2U(indx) * kUnitSize;
            --m_glueCount;
            return static_cast<std::uint32_t>(m_unitsStart - m_text) > numBytes ? (m_unitsStart -= numBytes)
                                                                                : nullptr;
        }
    } while (m_freeList[i] == 0);
    void* retVal = RemoveNode(i);
    SplitBlock(retVal, i, indx);
    return retVal;
}

// The usual order: a block of the exact class, then the front of the gap between m_loUnit and
// m_hiUnit, then AllocUnitsRare.
void* CPpmd7::AllocUnits(unsigned indx) {
    if (m_freeList[indx] != 0) return RemoveNode(indx);
    const std::uint32_t numBytes = I2U(indx) * kUnitSize;
    if (numBytes <= static_cast<std::uint32_t>(m_hiUnit - m_loUnit)) {
        void* retVal = m_loUnit;
        m_loUnit += numBytes;
        return retVal;
    }
    return AllocUnitsRare(indx);
}

// Keeps the block when both sizes fall in one class. Otherwise it moves the data to a listed free
// block of the smaller class and frees the old one, or, with none listed, frees the tail in place.
void* CPpmd7::ShrinkUnits(void* oldPtr, unsigned oldNU, unsigned newNU) {
    const unsigned i0 = U2I(oldNU);
    const unsigned i1 = U2I(newNU);
    if (i0 == i1) return oldPtr;
    if (m_freeList[i1] != 0) {
        void* ptr = RemoveNode(i1);
        std::memmove(ptr, oldPtr, newNU * kUnitSize);
        InsertNode(oldPtr, i0);
        return ptr;
    }
    SplitBlock(oldPtr, i0, i1);
    return oldPtr;
}

// Resets to one root context in the top unit holding all 256 bytes at frequency 1 with summFreq
// 257; its states take 128 units (two per unit) at the bottom of the unit area, and m_binSumm and
// m_see get their starting values.
void CPpmd7::RestartModel() {
    std::memset(m_freeList, 0, sizeof m_freeList);
    m_text = m_base + m_alignOffset;
    m_hiUnit = m_text + m_size;
    // About seven eighths of the area, rounded down to whole units, is for units at the top; the
    // text of seen bytes grows up from m_text to m_unitsStart.
    m_loUnit = m_unitsStart = m_hiUnit - m_size / 8 / kUnitSize * 7 * kUnitSize;
    m_glueCount = 0;

    m_orderFall = m_maxOrder;
    // m_runLength starts below zero by one more than the order, capped at 12: an order of 6 gives
    // -7. BinSumm looks at its sign.
    m_runLength = m_initRL = -static_cast<std::int32_t>(m_maxOrder < 12 ? m_maxOrder : 12) - 1;
    m_prevSuccess = 0;

    m_hiUnit -= kUnitSize;
    m_minContext = m_maxContext = reinterpret_cast<Context*>(m_hiUnit);
    m_minContext->suffix = 0;
    m_minContext->numStats = 256;
    m_minContext->summFreq = 256 + 1;
    m_foundState = reinterpret_cast<State*>(m_loUnit);
    m_loUnit += (256 / 2) * kUnitSize;
    m_minContext->stats = Ref(m_foundState);
    for (unsigned i = 0; i < 256; ++i) {
        State* s = &m_foundState[i];
        s->symbol = static_cast<std::uint8_t>(i);
        s->freq = 1;
        SetSuccessor(s, 0);
    }
    // Row i is for a binary state of frequency i + 1; column k and every 8th column after it, up
    // to 64, start at kBinScale minus the table value divided by i + 2.
    for (unsigned i = 0; i < 128; ++i)
        for (unsigned k = 0; k < 8; ++k) {
            std::uint16_t* dest = m_binSumm[i] + k;
            const auto val = static_cast<std::uint16_t>(kBinScale - kInitBinEsc[k] / (i + 2));
            for (unsigned m = 0; m < 64; m += 8)
                dest[m] = val;
        }
    // Each m_see cell starts with shift 3 and count 4, and row i has summ (5i + 10) << 3; row 0
    // starts at 80, an escape estimate of 80 >> 3 = 10.
    for (unsigned i = 0; i < 25; ++i)
        for (unsigned k = 0; k < 16; ++k) {
            See* s = &m_see[i][k];
            s->shift = kPeriodBits - 4;
            s->summ = static_cast<std::uint16_t>((5 * i + 10) << s->shift);
            s->count = 4;
        }
}

// Gives the suffix contexts that still point into raw text real one-state contexts. It walks the
// suffixes collecting the states of m_foundState's byte whose successor is the same text position,
// and stops at the first one that has a real context. From there it builds one new context per
// collected state. Returns nullptr when memory runs out or the chain is longer than kMaxOrder.
CPpmd7::Context* CPpmd7::CreateSuccessors(bool skip) {
    Context* c = m_minContext;
    const std::uint32_t upBranch = Successor(m_foundState);
    State* ps[kMaxOrder];
    unsigned numPs = 0;
    if (!skip) ps[numPs++] = m_foundState;
    while (c->suffix) {
        c = Ctx(c->suffix);
        State* s;
        if (c->numStats != 1) {
            for (s = Stats(c); s->symbol != m_foundState->symbol; ++s) {
            }
        } else {
            s = OneState(c);
        }
        const std::uint32_t successor = Successor(s);
        if (successor != upBranch) {
            c = Ctx(successor);
            if (numPs == 0) return c;
            break;
        }
        if (numPs >= kMaxOrder) return nullptr;  // deeper than any order: damaged state
        ps[numPs++] = s;
    }
    // The new contexts predict the byte stored at upBranch, with upBranch + 1, still a text
    // position, as successor.
    State upState;
    upState.symbol = *Ptr(upBranch);
    SetSuccessor(&upState, upBranch + 1);
    if (c->numStats == 1) {
        upState.freq = OneState(c)->freq;
    } else {
        State* s;
        for (s = Stats(c); s->symbol != upState.symbol; ++s) {
        }
        // The frequency follows the byte's share in c. Example: s->freq 10 in a context of 3
        // states and summFreq 20 gives cf 9 and s0 8; since 2 * 9 > 8, the frequency is 1 + (18 +
        // 24 - 1) / 16 = 3. A weak byte gets 1 or 2.
        const std::uint32_t cf = s->freq - 1u;
        const std::uint32_t s0 = c->summFreq - c->numStats - cf;
        upState.freq = static_cast<std::uint8_t>(
            1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((2 * cf + 3 * s0 - 1) / (2 * s0))));
    }
    // Contexts come from the top of the gap, then the one-unit free list, then AllocUnitsRare. ps
    // is used from its end, so the lowest-order context is made first and each new one is the
    // suffix of the next.
    do {
        Context* c1;
        if (m_hiUnit != m_loUnit) {
            m_hiUnit -= kUnitSize;
            c1 = reinterpret_cast<Context*>(m_hiUnit);
        } else if (m_freeList[0] != 0) {
            c1 = static_cast<Context*>(RemoveNode(0));
        } else {
            c1 = static_cast<Context*>(AllocUnitsRare(0));
            if (!c1) return nullptr;
        }
        c1->numStats = 1;
        *OneState(c1) = upState;
        c1->suffix = Ref(c);
        SetSuccessor(ps[--numPs], Ref(c1));
        c = c1;
    } while (numPs != 0);
    return c;
}

// Grows the model after a byte was found in m_minContext. It raises the byte's frequency in the
// next shorter context, gives it a real successor context, and adds it to every higher context
// that escaped on the way down. Any failed allocation, or the text area filling up, restarts the
// model.
void CPpmd7::UpdateModel() {
    std::uint32_t fSuccessor = Successor(m_foundState);
    // Only a frequency below 31 is raised: by 1 up to 32 for a single state, or by 2 below 115 in
    // an array, where the state also moves one place forward when it is not smaller than the one
    // before it.
    if (m_foundState->freq < kMaxFreq / 4 && m_minContext->suffix != 0) {
        Context* c = Ctx(m_minContext->suffix);
        if (c->numStats == 1) {
            State* s = OneState(c);
            if (s->freq < 32) ++s->freq;
        } else {
            State* s = Stats(c);
            if (s->symbol != m_foundState->symbol) {
                do {
                    ++s;
                } while (s->symbol != m_foundState->symbol);
                if (s[0].freq >= s[-1].freq) {
                    std::swap(s[0], s[-1]);
                    --s;
                }
            }
            if (s->freq < kMaxFreq - 9) {
                s->freq += 2;
                c->summFreq += 2;
            }
        }
    }
    // At full order there is no text to point into, so successors are made at once and become the
    // current context.
    if (m_orderFall == 0) {
        m_minContext = m_maxContext = CreateSuccessors(true);
        if (m_minContext == nullptr) {
            RestartModel();
            return;
        }
        SetSuccessor(m_foundState, Ref(m_minContext));
        return;
    }
    *m_text++ = m_foundState->symbol;
    // The byte is appended to the text, and its position is what new states will point to;
    // reaching m_unitsStart means no room is left.
    std::uint32_t successor = Ref(m_text);
    if (m_text >= m_unitsStart) {
        RestartModel();
        return;
    }
    if (fSuccessor) {
        // A successor at or below the text position is a text reference, not a context, so
        // contexts are made for it first.
        if (fSuccessor <= successor) {
            Context* cs = CreateSuccessors(false);
            if (cs == nullptr) {
                RestartModel();
                return;
            }
            fSuccessor = Ref(cs);
        }
        // When m_orderFall reaches 0, new states point to the real context, and the text position
        // steps back unless only one context was involved.
        if (--m_orderFall == 0) {
            successor = fSuccessor;
            m_text -= (m_maxContext != m_minContext);
        }
    } else {
        SetSuccessor(m_foundState, successor);
        fSuccessor = Ref(m_minContext);
    }
    const unsigned ns = m_minContext->numStats;
    // s0 is the summed frequency of the other states of m_minContext, which weighs the new states.
    const unsigned s0 = m_minContext->summFreq - ns - (m_foundState->freq - 1u);
    for (Context* c = m_maxContext; c != m_minContext; c = Ctx(c->suffix)) {
        const unsigned ns1 = c->numStats;
        if (ns1 != 1) {
            // Two states fit a unit, so an even count means a full array, which moves only when
            // one more unit changes class: 10 states use 5 units of a 6-unit block and grow in
            // place, while 8 states fill a 4-unit block and move to 6 units.
            if ((ns1 & 1) == 0) {
                // Room for one more state.
                const unsigned oldNU = ns1 >> 1;
                const unsigned i = U2I(oldNU);
                if (i != U2I(oldNU + 1)) {
                    void* ptr = AllocUnits(i + 1);
                    if (!ptr) {
                        RestartModel();
                        return;
                    }
                    void* oldPtr = Stats(c);
                    std::memcpy(ptr, oldPtr, oldNU * kUnitSize);
                    InsertNode(oldPtr, i);
                    c->stats = Ref(ptr);
                }
            }
            // The escape share grows by 1 when this context has fewer than half the states of
            // m_minContext, and by 2 more when it has a quarter or fewer and summFreq is at most 8
            // per state.
            c->summFreq = static_cast<std::uint16_t>(c->summFreq + (2 * ns1 < ns) +
                                                     2 * ((4 * ns1 <= ns) & (c->summFreq <= 8 * ns1)));
        } else {
            // A one-state context becomes a one-unit array; its frequency doubles below 30 and is
            // 120 otherwise, and summFreq adds m_initEsc, plus 1 when m_minContext has more than 3
            // states.
            auto* s = static_cast<State*>(AllocUnits(0));
            if (!s) {
                RestartModel();
                return;
            }
            *s = *OneState(c);
            c->stats = Ref(s);
            if (s->freq < kMaxFreq / 4 - 1)
                s->freq = static_cast<std::uint8_t>(s->freq << 1);
            else
                s->freq = kMaxFreq - 4;
            c->summFreq = static_cast<std::uint16_t>(s->freq + m_initEsc + (ns > 3));
        }
        // The new state's frequency weighs the found state in m_minContext against this context's
        // total. Example: freq 1, summFreq 10 and s0 20 give cf 32 and sf 30, so the frequency is
        // 1 + 1 + 0 = 2 and summFreq grows by 3; large ratios give 4 to 7.
        std::uint32_t cf = 2 * static_cast<std::uint32_t>(m_foundState->freq) * (c->summFreq + 6u);
        const std::uint32_t sf = static_cast<std::uint32_t>(s0) + c->summFreq;
        if (cf < 6 * sf) {
            cf = 1 + (cf > sf) + (cf >= 4 * sf);
            c->summFreq += 3;
        } else {
            cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
            c->summFreq = static_cast<std::uint16_t>(c->summFreq + cf);
        }
        State* s = Stats(c) + ns1;
        SetSuccessor(s, successor);
        s->symbol = m_foundState->symbol;
        s->freq = static_cast<std::uint8_t>(cf);
        c->numStats = static_cast<std::uint16_t>(ns1 + 1);
    }
    m_maxContext = m_minContext = Ctx(fSuccessor);
}

// Halves the frequencies of m_minContext once the found one passes kMaxFreq. The found state moves
// to the front with 4 added, and each frequency becomes (f + adder) >> 1; insertion keeps the
// array sorted descending. States that drop to 0 are removed. Example: 125 becomes (129 + 1) >> 1
// = 65 when m_orderFall is not 0.
void CPpmd7::Rescale() {
    State* stats = Stats(m_minContext);
    State* s = m_foundState;
    {
        const State tmp = *s;
        for (; s != stats; --s)
            s[0] = s[-1];
        *s = tmp;
    }
    unsigned escFreq = m_minContext->summFreq - s->freq;
    s->freq += 4;
    const unsigned adder = m_orderFall != 0;
    s->freq = static_cast<std::uint8_t>((s->freq + adder) >> 1);
    unsigned sumFreq = s->freq;
    unsigned i = m_minContext->numStats - 1u;
    do {
        escFreq -= (++s)->freq;
        s->freq = static_cast<std::uint8_t>((s->freq + adder) >> 1);
        sumFreq += s->freq;
        if (s[0].freq > s[-1].freq) {
            State* s1 = s;
            const State tmp = *s1;
            do
                s1[0] = s1[-1];
            while (--s1 != stats && tmp.freq > s1[-1].freq);
            *s1 = tmp;
        }
    } while (--i);
    // Zero frequencies can only sit at the end of the sorted array; each removed state adds 1 to
    // the escape share, and the block shrinks when its unit count changes.
    if (s->freq == 0) {
        const unsigned numStats = m_minContext->numStats;
        do {
            ++i;
        } while ((--s)->freq == 0);
        escFreq += i;
        m_minContext->numStats = static_cast<std::uint16_t>(m_minContext->numStats - i);
        // A single survivor makes the context a one-state one: its frequency is halved, rounding
        // up, once per halving of the escape share while it is above 1, and the array's block is
        // freed.
        if (m_minContext->numStats == 1) {
            State tmp = *stats;
            do {
                tmp.freq = static_cast<std::uint8_t>(tmp.freq - (tmp.freq >> 1));
                escFreq >>= 1;
            } while (escFreq > 1);
            InsertNode(stats, U2I((numStats + 1) >> 1));
            *(m_foundState = OneState(m_minContext)) = tmp;
            return;
        }
        const unsigned n0 = (numStats + 1) >> 1;
        const unsigned n1 = (m_minContext->numStats + 1u) >> 1;
        if (n0 != n1) m_minContext->stats = Ref(ShrinkUnits(stats, n0, n1));
    }
    // summFreq becomes the state sum plus half the escape share, rounded up.
    m_minContext->summFreq = static_cast<std::uint16_t>(sumFreq + escFreq - (escFreq >> 1));
    m_foundState = Stats(m_minContext);
}

// Estimates the escape frequency with the masked bytes excluded; a 256-state context always gets 1
// and m_dummySee. Otherwise an m_see cell is chosen by the unmasked count, whether it is below the
// states the suffix adds, a low summFreq, whether more are masked than not, and m_hiBitsFlag.
CPpmd7::See* CPpmd7::MakeEscFreq(unsigned numMasked, std::uint32_t& escFreq) {
    const unsigned nonMasked = m_minContext->numStats - numMasked;
    if (m_minContext->numStats == 256) {
        escFreq = 1;
        return &m_dummySee;
    }
    See* see =
        m_see[m_ns2Indx[nonMasked - 1]] +
        (nonMasked < static_cast<unsigned>(Ctx(m_minContext->suffix)->numStats) - m_minContext->numStats) +
        2 * (m_minContext->summFreq < 11 * m_minContext->numStats) + 4 * (numMasked > nonMasked) +
        m_hiBitsFlag;
    // r = summ >> shift, at least 1, is returned and taken off the sum: a summ of 80 with shift 3
    // gives 10 and leaves 70.
    const unsigned r = see->summ >> see->shift;
    see->summ = static_cast<std::uint16_t>(see->summ - r);
    escFreq = r + (r == 0);
    return see;
}

// A successor above m_text is a context; at full order it becomes the current one directly,
// otherwise the model is updated.
void CPpmd7::NextContext() {
    Context* c = Ctx(Successor(m_foundState));
    if (m_orderFall == 0 && reinterpret_cast<std::uint8_t*>(c) > m_text)
        m_minContext = m_maxContext = c;
    else
        UpdateModel();
}

// After a hit on a later state: +4, one swap toward the front when it then outranks its neighbour,
// and a rescale only in that case.
void CPpmd7::Update1() {
    State* s = m_foundState;
    s->freq += 4;
    m_minContext->summFreq += 4;
    if (s[0].freq > s[-1].freq) {
        std::swap(s[0], s[-1]);
        m_foundState = --s;
        if (s->freq > kMaxFreq) Rescale();
    }
    NextContext();
}

// After a hit on the first state, m_prevSuccess is set when that state holds over half of
// summFreq, and m_runLength counts such hits.
void CPpmd7::Update1_0() {
    m_prevSuccess = 2u * m_foundState->freq > m_minContext->summFreq;
    m_runLength += static_cast<std::int32_t>(m_prevSuccess);
    m_minContext->summFreq += 4;
    if ((m_foundState->freq += 4) > kMaxFreq) Rescale();
    NextContext();
}

// After a hit in a one-state context, the frequency rises by 1 below 128 and counts as a success.
void CPpmd7::UpdateBin() {
    m_foundState->freq = static_cast<std::uint8_t>(m_foundState->freq + (m_foundState->freq < 128 ? 1 : 0));
    m_prevSuccess = 1;
    ++m_runLength;
    NextContext();
}

// After a hit found by escaping, the run is reset and the model always grows, adding the byte to
// the contexts passed.
void CPpmd7::Update2() {
    m_minContext->summFreq += 4;
    if ((m_foundState->freq += 4) > kMaxFreq) Rescale();
    m_runLength = m_initRL;
    UpdateModel();
}

// Chooses the m_binSumm cell. The row is the state's frequency minus 1; the column adds
// m_prevSuccess, the suffix's state-count class, the high-bit flags of the previous and the
// predicted byte, and 0x20 while m_runLength is negative.
std::uint16_t* CPpmd7::BinSumm() {
    State* one = OneState(m_minContext);
    m_hiBitsFlag = m_hb2Flag[m_foundState->symbol];
    return &m_binSumm[one->freq - 1][m_prevSuccess + m_ns2BSIndx[Ctx(m_minContext->suffix)->numStats - 1] +
                                     m_hiBitsFlag + 2 * m_hb2Flag[one->symbol] +
                                     ((m_runLength >> 26) & 0x20)];
}

// Loads the first four code bytes; returns false when all four are 0xFF.
bool CPpmd7::InitDecoder(const ByteSource& source) {
    m_source = source;
    m_low = 0;
    m_range = 0xFFFFFFFF;
    m_code = 0;
    for (int i = 0; i < 4; ++i)
        m_code = (m_code << 8) | m_source();
    m_bottom = 0x8000;
    m_damaged = false;
    return m_code < 0xFFFFFFFF;
}

std::uint32_t CPpmd7::GetThreshold(std::uint32_t total) {
    // A damaged stream can leave a range too small to divide; the symbol is then damaged too.
    if (total == 0 || m_range / total == 0) {
        m_damaged = true;
        return 0;
    }
    m_range /= total;
    return (m_code - m_low) / m_range;
}

// Narrows the range to [start, start + size) of the divided range. It then shifts in bytes while
// the top bytes of low and low + range agree, or while the range is below m_bottom.
void CPpmd7::Decode(std::uint32_t start, std::uint32_t size) {
    m_low += start * m_range;
    m_range *= size;
    // A valid stream needs four steps at most; an empty range only comes from damage.
    for (int steps = 0;; ++steps) {
        if (m_range == 0 || steps > 8) {
            m_damaged = true;
            return;
        }
        if ((m_low ^ (m_low + m_range)) >= kTopValue) {
            if (m_range >= m_bottom) break;
            // (0 - low) & (bottom - 1) is the distance from low to the next multiple of m_bottom,
            // so low + range stays inside one such block; a distance of 0 shifts in another byte.
            m_range = (0u - m_low) & (m_bottom - 1);
            if (m_range == 0) continue;
        }
        m_code = (m_code << 8) | m_source();
        m_range <<= 8;
        m_low <<= 8;
    }
}

// The binary split: values below size0 out of kBinScale decode as 0.
std::uint32_t CPpmd7::DecodeBit(std::uint32_t size0) {
    const std::uint32_t value = GetThreshold(kBinScale);
    if (m_damaged) return 0;
    if (value < size0) {
        Decode(0, size0);
        return 0;
    }
    Decode(size0, kBinScale - size0);
    return 1;
}

// Returns a byte, -1 when an escape passes the root context, or -2 on damage; -1 and -2 clear
// m_usable, and after damage every later call returns -2.
int CPpmd7::DecodeSymbol() {
    if (!Started() || m_damaged) return -2;
    const int symbol = DecodeOne();
    if (m_damaged || symbol < 0) {
        m_usable = false;
        return m_damaged ? -2 : symbol;
    }
    return symbol;
}

// Finds the byte in m_minContext, checking the most frequent state first, then the rest in order.
// On escape it masks the context's bytes in charMask and moves to shorter contexts until one holds
// an unmasked byte.
int CPpmd7::DecodeOne() {
    signed char charMask[256];
    if (m_minContext->numStats != 1) {
        State* s = Stats(m_minContext);
        std::uint32_t count = GetThreshold(m_minContext->summFreq);
        if (m_damaged) return -2;
        std::uint32_t hiCnt = s->freq;
        if (count < hiCnt) {
            Decode(0, s->freq);
            m_foundState = s;
            const std::uint8_t symbol = s->symbol;
            Update1_0();
            return symbol;
        }
        m_prevSuccess = 0;
        unsigned i = m_minContext->numStats - 1u;
        do {
            if ((hiCnt += (++s)->freq) > count) {
                Decode(hiCnt - s->freq, s->freq);
                m_foundState = s;
                const std::uint8_t symbol = s->symbol;
                Update1();
                return symbol;
            }
        } while (--i);
        // A count at or past summFreq is returned as -2.
        if (count >= m_minContext->summFreq) return -2;
        m_hiBitsFlag = m_hb2Flag[m_foundState->symbol];
        Decode(hiCnt, m_minContext->summFreq - hiCnt);
        std::memset(charMask, -1, sizeof charMask);
        charMask[s->symbol] = 0;
        i = m_minContext->numStats - 1u;
        do {
            charMask[(--s)->symbol] = 0;
        } while (--i);
    } else {
        std::uint16_t* prob = BinSumm();
        const std::uint32_t bit = DecodeBit(*prob);
        if (m_damaged) return -2;
        // A 0 means the single state's byte: its probability rises by 128 minus its mean, while an
        // escape lowers it by the mean.
        if (bit == 0) {
            *prob = static_cast<std::uint16_t>(*prob + (1u << kIntBits) - GetMean(*prob));
            const std::uint8_t symbol = (m_foundState = OneState(m_minContext))->symbol;
            UpdateBin();
            return symbol;
        }
        *prob = static_cast<std::uint16_t>(*prob - GetMean(*prob));
        // After an escape, the top bits of the probability pick m_initEsc, which UpdateModel uses
        // when it turns one-state contexts into arrays.
        m_initEsc = kExpEscape[*prob >> 10];
        std::memset(charMask, -1, sizeof charMask);
        charMask[OneState(m_minContext)->symbol] = 0;
        m_prevSuccess = 0;
    }
    for (;;) {
        State* ps[256];
        const unsigned numMasked = m_minContext->numStats;
        // Each escape raises m_orderFall; a suffix whose state count equals the number already
        // masked is skipped, and running out of suffixes returns -1.
        do {
            ++m_orderFall;
            if (!m_minContext->suffix) return -1;
            m_minContext = Ctx(m_minContext->suffix);
        } while (m_minContext->numStats == numMasked);
        std::uint32_t hiCnt = 0;
        State* s = Stats(m_minContext);
        unsigned i = 0;
        const unsigned num = m_minContext->numStats - numMasked;
        // charMask is -1 for unseen bytes and 0 for masked ones, so freq & k counts only unseen
        // ones, and subtracting k as unsigned adds 1 to i for each; the loop stops once num
        // unmasked states are in ps.
        do {
            const int k = charMask[s->symbol];
            hiCnt += s->freq & static_cast<unsigned>(k);
            ps[i] = s++;
            i -= static_cast<unsigned>(k);
        } while (i != num);
        std::uint32_t freqSum;
        See* see = MakeEscFreq(numMasked, freqSum);
        freqSum += hiCnt;
        const std::uint32_t count = GetThreshold(freqSum);
        if (m_damaged) return -2;
        if (count < hiCnt) {
            State** pps = ps;
            for (hiCnt = 0; (hiCnt += (*pps)->freq) <= count; ++pps) {
            }
            s = *pps;
            Decode(hiCnt - s->freq, s->freq);
            // A hit adapts the m_see cell: while shift is below kPeriodBits, every count-th hit
            // doubles summ and raises shift, with count starting again at 3 << shift.
            if (see->shift < kPeriodBits && --see->count == 0) {
                see->summ = static_cast<std::uint16_t>(see->summ << 1);
                see->count = static_cast<std::uint8_t>(3 << see->shift++);
            }
            m_foundState = s;
            const std::uint8_t symbol = s->symbol;
            Update2();
            return symbol;
        }
        if (count >= freqSum) return -2;
        Decode(hiCnt, freqSum - hiCnt);
        // An escape adds the total to the cell and masks every byte of this context before the
        // next suffix is tried.
        see->summ = static_cast<std::uint16_t>(see->summ + freqSum);
        do {
            charMask[ps[--i]->symbol] = 0;
        } while (i != 0);
    }
}

}  // namespace quivern::rar
