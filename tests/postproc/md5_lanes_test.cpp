#include "postproc/md5_lanes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace quivern {
namespace {

const Md5Impl kAllImpls[] = {Md5Impl::kScalar, Md5Impl::kSse2, Md5Impl::kAvx2, Md5Impl::kAvx512};

TMd5 Reference(const std::uint8_t* p, std::size_t n) {
    TMd5 out{};
    unsigned int length = 0;
    EVP_Digest(p, n, out.data(), &length, EVP_md5(), nullptr);
    return out;
}

std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rng());
    return out;
}

// The lengths where the padding changes shape, and a few block-like ones.
const std::size_t kLengths[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 1000, 4096, 16384, 65536 + 4};

TEST(Md5Lanes, EveryPathMatchesTheReferenceForMessagesOfEveryLength) {
    const auto data = RandomBytes(70000, 1);
    // Several messages of unequal lengths hashed together: every lane ends at another time and
    // takes up the next message; more messages than lanes, and fewer.
    std::vector<const std::uint8_t*> messages;
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < 3 * std::size(kLengths); ++i) {  // more than the widest path's lanes
        messages.push_back(data.data() + 7 * i);                 // unaligned starts, overlapping messages
        lengths.push_back(kLengths[i % std::size(kLengths)] + i / std::size(kLengths));
    }
    for (const Md5Impl impl : kAllImpls) {
        if (!Md5ImplAvailable(impl)) continue;
        for (const std::size_t count : {std::size_t{1}, std::size_t{3}, messages.size()}) {
            std::vector<TMd5> digests(count);
            Md5Many(impl, messages.data(), lengths.data() + (messages.size() - count), count, digests.data());
            for (std::size_t i = 0; i < count; ++i) {
                const std::size_t length = lengths[messages.size() - count + i];
                EXPECT_EQ(digests[i], Reference(messages[i], length))
                    << Md5ImplName(impl) << ", " << count << " messages, length " << length;
            }
        }
    }
    // A known digest, so that the reference itself is pinned down.
    const std::string abc = "abc";
    TMd5 known{};
    const std::uint8_t* p = reinterpret_cast<const std::uint8_t*>(abc.data());
    const std::size_t n = abc.size();
    Md5Many(Md5ActiveImpl(), &p, &n, 1, &known);
    const TMd5 expected = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                           0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(known, expected);
}

TEST(Md5Lanes, LockstepLanesGiveEachLaneTheDigestOfItsOwnBytes) {
    const auto data = RandomBytes(CMd5Lanes::kMaxLanes * 9000, 2);
    for (const Md5Impl impl : kAllImpls) {
        if (!Md5ImplAvailable(impl)) continue;
        CMd5Lanes lanes(impl);
        ASSERT_EQ(lanes.Lanes(), Md5LaneCount(impl));
        // Fed in pieces (whole chunks, then a last piece of any length), as blocks read back in
        // stripes are; and reused after each message.
        for (const std::size_t tail : {std::size_t{0}, std::size_t{1}, std::size_t{55}, std::size_t{56},
                                       std::size_t{63}, std::size_t{64}, std::size_t{200}}) {
            const std::size_t total = 2 * 4096 + tail;
            std::vector<const std::uint8_t*> at(lanes.Lanes());
            for (std::size_t l = 0; l < at.size(); ++l)
                at[l] = data.data() + l * 9000;
            lanes.Update(at.data(), 4096);
            for (auto& p : at)
                p += 4096;
            lanes.Update(at.data(), 4096);
            for (auto& p : at)
                p += 4096;
            std::vector<TMd5> digests(lanes.Lanes());
            lanes.Finish(at.data(), tail, digests.data());
            for (std::size_t l = 0; l < at.size(); ++l) {
                EXPECT_EQ(digests[l], Reference(data.data() + l * 9000, total))
                    << Md5ImplName(impl) << ", lane " << l << ", length " << total;
            }
        }
    }
}

}  // namespace
}  // namespace quivern
