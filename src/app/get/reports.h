#pragma once
// What quivern-get tells on stderr about connection problems: the texts of the window's
// connection-problem pop-up, one line each.

#include <cstdint>
#include <string>

#include "nntp/manager.h"

namespace quivern::get {

// The pop-up's text for a connection error code on one line, with a hint on the option that
// belongs to the cause where quivern-get has one.
std::string ConnectionMessage(std::int32_t code);

// Opens connections to each configured server in list order until one succeeds; each server
// that fails is told on stderr with its cause. False when none could be opened. `connections`
// are opened side by side, and those that open are handed to the engine for its channels.
bool CheckServers(CNNTPManager& manager, int connections);

}  // namespace quivern::get
