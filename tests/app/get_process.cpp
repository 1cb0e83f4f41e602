/*
 * Starts the quivern-get binary from the build's bin folder through posix_spawn, passing the given
 * arguments and exactly the given environment. The child's standard output and error go to files.
 * A failed spawn fails the running test without stopping it.
 */
#include "get_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>

namespace quivern::test {

pid_t SpawnQuivernGet(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& outPath, const std::string& errPath) {
    std::vector<std::string> argv = {std::string(QUIVERN_BIN_DIR) + "/quivern-get"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The copy is needed because data() on a non-const string gives the char* that the spawn
    // arrays need.
    std::vector<std::string> envCopy = env;
    std::vector<char*> cargv, cenv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    // Both arrays must end with nullptr.
    cargv.push_back(nullptr);
    for (auto& e : envCopy)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opened in the child as descriptor 1, created with mode 0600 and truncated.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // This uses EXPECT rather than ASSERT, so the function still returns the pid.
    EXPECT_EQ(posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

}  // namespace quivern::test
