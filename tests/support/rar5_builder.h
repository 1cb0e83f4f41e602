#pragma once
// Writes minimal RAR 5 archives with stored entries, for names and links no real archiver would
// write: symbolic links and hard links are file headers with a redirection record.

#include <string>
#include <vector>

namespace quivern::test {

struct Rar5Entry {
    enum Kind { kFile, kSymlink, kHardLink };
    std::string name;
    std::string data{};  // a file's content
    Kind kind = kFile;
    std::string target{};  // where a link points
};

std::string BuildRar5(const std::vector<Rar5Entry>& entries);

}  // namespace quivern::test
