/*
 * Numeric identifiers of the resource texts that post-processing posts, gathered in one place so
 * each caller names a text by constant rather than by number; par2_digests.cpp, for one, hands
 * kStrVerify to ctx.PostStatus before its block check. The values fall in two ranges, small ones
 * below 200 and others from 30000 up, and are listed by topic, not in numeric order. Every value
 * here is distinct, so no two names can select the same text.
 */
#pragma once
// The numbers of the texts that post-processing shows (resource strings).

#include <cstdint>

namespace quivern {

// Posted by Par2SetIntactByWrittenDigests as the status while every block's MD5 is checked.
inline constexpr std::uint32_t kStrVerify = 144;
inline constexpr std::uint32_t kStrRepair = 145;
inline constexpr std::uint32_t kStrUnpack = 146;
inline constexpr std::uint32_t kStrArchiveFile = 147;
inline constexpr std::uint32_t kStrQueueCount = 150;
inline constexpr std::uint32_t kStrQueueEmpty = 151;
inline constexpr std::uint32_t kStrAllDone = 152;
inline constexpr std::uint32_t kStrErrorCount = 153;
// Out of numeric order: this one lies in the high range although it is listed among the small
// ones.
inline constexpr std::uint32_t kStrJobEndedWithErrors = 30552;
inline constexpr std::uint32_t kStrCheckForJoin = 164;
inline constexpr std::uint32_t kStrJoining = 165;
inline constexpr std::uint32_t kStrNoUsefulFiles = 30036;
inline constexpr std::uint32_t kStrNoError = 30037;
inline constexpr std::uint32_t kStrNeedBlocks = 30038;
inline constexpr std::uint32_t kStrRepairImpossible = 30039;
inline constexpr std::uint32_t kStrParCannotOpen = 30040;
inline constexpr std::uint32_t kStrInternalError = 30041;
inline constexpr std::uint32_t kStrSuccess = 30042;
inline constexpr std::uint32_t kStrRarCannotOpen = 30043;
inline constexpr std::uint32_t kStrDamaged = 30044;
inline constexpr std::uint32_t kStrUnpacked = 30045;
inline constexpr std::uint32_t kStrMissingParts = 30048;
inline constexpr std::uint32_t kStrFolderBusy = 30067;
inline constexpr std::uint32_t kStrIdentifyFiles = 30200;
inline constexpr std::uint32_t kStrRenamed = 30201;
inline constexpr std::uint32_t kStrNameConflict = 30202;
inline constexpr std::uint32_t kStrNameRefused = 30203;
inline constexpr std::uint32_t kStrNothingToDo = 30204;
inline constexpr std::uint32_t kStrSetsFailed = 30205;
inline constexpr std::uint32_t kStrFetchingVolumes = 30206;
// Why an archive was not unpacked; each names the archive (and the file where one is at fault).
inline constexpr std::uint32_t kStrArchiveCannotOpen = 30250;
// The reasons for an archive not being unpacked run unbroken from 30250 to 30262, one number each.
inline constexpr std::uint32_t kStrArchiveDamaged = 30251;
inline constexpr std::uint32_t kStrArchiveChecksum = 30252;
inline constexpr std::uint32_t kStrArchiveWrongPassword = 30253;
inline constexpr std::uint32_t kStrArchiveNoPassword = 30254;
inline constexpr std::uint32_t kStrArchiveUnsupported = 30255;
inline constexpr std::uint32_t kStrArchiveUnsafeName = 30256;
inline constexpr std::uint32_t kStrArchiveStalled = 30257;
inline constexpr std::uint32_t kStrArchiveWriteFailed = 30258;
inline constexpr std::uint32_t kStrArchiveDiskFull = 30259;
inline constexpr std::uint32_t kStrArchiveCancelled = 30260;
inline constexpr std::uint32_t kStrArchiveVolumeMissing = 30261;
inline constexpr std::uint32_t kStrArchiveFirstVolumeMissing = 30262;
// Not part of the archive run above; it has a number of its own at 30330.
inline constexpr std::uint32_t kStrRepairNoSpace = 30330;

}  // namespace quivern
