#pragma once

// A file in the test's temporary folder, open for writing, removed when the
// test is done; its lines can be read back.

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace libzel::testing {

class TempFile {
public:
    TempFile()
        : path_(::testing::TempDir() + "tarvik_" + std::to_string(::getpid()) + "_" + std::to_string(nextNumber())),
          fd_(::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600)) {}
    ~TempFile() {
        ::close(fd_);
        std::remove(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }

    std::vector<std::string> lines() const {
        std::ifstream in(path_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }

private:
    static int nextNumber() {
        static std::atomic<int> counter{0};
        return counter++;
    }

    std::string path_;
    int fd_;
};

}  // namespace libzel::testing
