#pragma once
// Inside the multi-lane MD5: the 64 steps of the compression, written once for any vector type.
// Each kernel's source file defines, in an unnamed namespace, a type V with
//   T, kLanes                       the vector of kLanes 32-bit words
//   Load, Store, Set, Add           loads and stores of kLanes words, a broadcast, lane-wise sum
//   F, G, H, I                      the four MD5 functions, lane-wise
//   Rotl<S>                         lane-wise left rotation
//   LoadMessage(data, offset, m)    m[j] = word j of the chunk at data[lane] + offset, per lane
// and calls Compress<V>. V being local to that file, so are the code and the instruction set
// these templates are compiled for there. Nothing else may be included into those files.

#include <cstddef>
#include <cstdint>

namespace quivern::md5_body {

inline constexpr std::uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// Rotation of each step, and which message word it adds.
inline constexpr int kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                               5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                               4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                               6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr int Word(int step) {
    return step < 16   ? step
           : step < 32 ? (5 * step + 1) % 16
           : step < 48 ? (3 * step + 5) % 16
                       : (7 * step) % 16;
}

// Steps I..63; after each, the roles of a, b, c and d move on by one.
template <class V, int I>
[[gnu::always_inline]] inline void Steps(typename V::T& a, typename V::T& b, typename V::T& c,
                                         typename V::T& d, const typename V::T* m) {
    using T = typename V::T;
    T f;
    if constexpr (I < 16)
        f = V::F(b, c, d);
    else if constexpr (I < 32)
        f = V::G(b, c, d);
    else if constexpr (I < 48)
        f = V::H(b, c, d);
    else
        f = V::I(b, c, d);
    // a + K + M does not wait for this step's F: only F, one sum, the rotation and the last sum
    // lie on the chain from one step to the next.
    const T sum = V::Add(f, V::Add(a, V::Add(m[Word(I)], V::Set(kK[I]))));
    const T next = V::Add(b, V::template Rotl<kS[I]>(sum));
    a = d;
    d = c;
    c = b;
    b = next;
    if constexpr (I < 63) Steps<V, I + 1>(a, b, c, d, m);
}

template <class V>
void Compress(std::uint32_t* state, const std::uint8_t* const* data, std::size_t chunks) {
    using T = typename V::T;
    T a = V::Load(state), b = V::Load(state + V::kLanes), c = V::Load(state + 2 * V::kLanes),
      d = V::Load(state + 3 * V::kLanes);
    T m[16];
    for (std::size_t i = 0; i < chunks; ++i) {
        V::LoadMessage(data, i * 64, m);
        const T a0 = a, b0 = b, c0 = c, d0 = d;
        Steps<V, 0>(a, b, c, d, m);  // 64 steps: the roles are back where they started
        a = V::Add(a, a0);
        b = V::Add(b, b0);
        c = V::Add(c, c0);
        d = V::Add(d, d0);
    }
    V::Store(state, a);
    V::Store(state + V::kLanes, b);
    V::Store(state + 2 * V::kLanes, c);
    V::Store(state + 3 * V::kLanes, d);
}

}  // namespace quivern::md5_body
