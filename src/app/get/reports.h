#pragma once
// What quivern-get tells on stderr about connection problems: the texts of the window's
// connection-problem pop-up, one line each.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "nntp/manager.h"

namespace quivern::get {

// The pop-up's text for a connection error code on one line, with a hint on the option that
// belongs to the cause where quivern-get has one.
std::string ConnectionMessage(std::int32_t code);

// Opens connections to each configured server in list order until one succeeds; each server
// that fails is told on stderr with its cause. False when none could be opened. `connections`
// are opened side by side, and those that open are handed to the engine for its channels.
bool CheckServers(CNNTPManager& manager, int connections);

// The bytes of an NZB done so far for the progress line, each article counted once however
// often it is fetched: a new attempt (its progress message with 0 bytes) starts the article's
// count again, an ended article counts in full, and no article counts more than its size.
class CDoneBytes {
public:
    void Received(const void* article, std::uint32_t bytes, std::uint64_t size);
    void Ended(const void* article, std::uint64_t size);
    std::uint64_t Done() const { return m_done; }

private:
    struct Entry {
        std::uint64_t received = 0;
        bool ended = false;
    };
    static std::uint64_t Counted(const Entry& e, std::uint64_t size);
    void Change(const void* article, std::uint64_t size, std::uint32_t bytes, bool end);
    std::unordered_map<const void*, Entry> m_articles;
    std::uint64_t m_done = 0;
};

}  // namespace quivern::get
