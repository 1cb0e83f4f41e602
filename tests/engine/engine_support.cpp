/*
 * Builds an NZB document from part specs and opens it. Each spec becomes one file in alt.test, and
 * its segments are numbered from firstNumber, so a subject of "s" with firstNumber 3 and two
 * articles yields ids "s-3@test" and "s-4@test". Each segment carries the spec's byte count.
 */
#include "engine/engine_support.h"

#include <gtest/gtest.h>

namespace quivern::test {

RcPtr<CNzbMedia> MakeNzb(const TempDir& tmp, const std::vector<PartSpec>& parts, const std::string& name) {
    std::string xml = "<nzb>";
    for (const auto& p : parts) {
        xml += "<file poster='p' date='1700000000' subject='" + p.subject +
               "'><groups><group>alt.test</group></groups>"
               "<segments>";
        for (int i = 0; i < p.articles; ++i) {
            const int n = p.firstNumber + i;
            xml += "<segment bytes='" + std::to_string(p.bytes) + "' number='" + std::to_string(n) + "'>" +
                   p.subject + "-" + std::to_string(n) + "@test</segment>";
        }
        xml += "</segments></file>";
    }
    xml += "</nzb>";
    CNzbMedia* media = nullptr;
    EXPECT_TRUE(OpenNzbMedia(tmp.Write(name, xml), &media));
    return RcPtr<CNzbMedia>::Adopt(media);
}

}  // namespace quivern::test
