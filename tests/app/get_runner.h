#pragma once
// quivern-get run as a user runs it, against a posting served by the local news server.

#include <sys/resource.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "get_process.h"
#include "newsserver/news_server.h"
#include "posting.h"
#include "support/temp_dir.h"

namespace quivern {

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
    long maxRssKiB = 0;
};

// quivern-get run against a posting on the local news server.
class GetRunner : public ::testing::Test {
protected:
    void MakePosting(posting::PostingOptions o) {
        o.folder = tmp.File("posting");
        std::string error;
        ASSERT_TRUE(posting::MakePosting(o, post, &error)) << error;
    }
    void Serve() {
        std::string error;
        ASSERT_GE(server.LoadFolder(post.articleFolder, &error), 1) << error;
        ASSERT_TRUE(server.Start(&error)) << error;
    }
    // Starts quivern-get with its own settings folder; returns the child's pid. Its output goes
    // to files named after `tag`, so that runs at the same time keep theirs apart.
    pid_t Spawn(const std::vector<std::string>& args, const std::string& tag = "") {
        std::vector<std::string> env = {"XDG_CONFIG_HOME=" + tmp.File("config"), "HOME=" + tmp.Path(),
                                        "LANG=en_US.UTF-8", "PATH=" + pathPrefix + "/usr/bin:/bin"};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        return test::SpawnQuivernGet(args, env, tmp.File(tag + "stdout.txt"), tmp.File(tag + "stderr.txt"));
    }
    Outcome Wait(pid_t pid, const std::string& tag = "") {
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                       test::ReadFile(tmp.File(tag + "stdout.txt")),
                       test::ReadFile(tmp.File(tag + "stderr.txt")), usage.ru_maxrss};
    }
    Outcome Run(const std::vector<std::string>& args, const std::string& tag = "") {
        return Wait(Spawn(args, tag), tag);
    }
    std::vector<std::string> Download(std::vector<std::string> extra = {}, bool postproc = false) {
        std::vector<std::string> a = {
            "download", post.nzbPath,    "--server",      "127.0.0.1:" + std::to_string(server.Port()),
            "--out",    tmp.File("out"), "--connections", "2"};
        if (!postproc) a.push_back("--no-postproc");
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // Downloads go into a subfolder named after the NZB file.
    std::string Out(const std::string& name) const { return tmp.File("out/sample/" + name); }

    // Takes articles off the server's folder before it is served.
    void Remove(const std::set<std::string>& ids) {
        std::istringstream index(test::ReadFile(post.articleFolder + "/index"));
        std::string kept, line;
        while (std::getline(index, line)) {
            std::istringstream fields(line);
            std::string id, file;
            fields >> id >> file;
            if (id.size() > 2 && ids.count(id.substr(1, id.size() - 2))) {
                std::filesystem::remove(post.articleFolder + "/" + file);
            } else {
                kept += line + "\n";
            }
        }
        std::ofstream(post.articleFolder + "/index", std::ios::binary | std::ios::trunc) << kept;
    }
    // The posted files (by their real names) of which an article was asked for.
    std::set<std::string> Requested() const {
        std::map<std::string, std::string> fileOf;
        for (const auto& f : post.files)
            for (const auto& id : f.messageIds)
                fileOf["<" + id + ">"] = f.name;
        std::set<std::string> out;
        for (const auto& c : server.Connections())
            for (const auto& line : c.commands)
                if (line.rfind("ARTICLE ", 0) == 0) out.insert(fileOf[line.substr(8)]);
        return out;
    }
    const posting::PostedFile& File(const std::string& name) const {
        for (const auto& f : post.files)
            if (f.name == name) return f;
        throw std::runtime_error("no posted file " + name);
    }

    test::TempDir tmp;
    std::string pathPrefix;  // folders searched for programs before the system's, each followed by ':'
    std::vector<std::string> extraEnv;  // more NAME=value entries for the runs
    posting::Posting post;
    newsserver::NewsServer server;
};

}  // namespace quivern
