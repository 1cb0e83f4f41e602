#pragma once
// Starting the quivern-get binary under test as a child process.

#include <sys/types.h>

#include <string>
#include <vector>

namespace quivern::test {

// Starts quivern-get with `args` and exactly the environment `env`; its standard output and
// error go to the files named (created or truncated). Returns the child's pid (-1 when it could
// not be started, which also fails the running test).
pid_t SpawnQuivernGet(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& outPath, const std::string& errPath);

}  // namespace quivern::test
