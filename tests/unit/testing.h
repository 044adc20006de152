#pragma once
// Small helpers shared by the unit tests.
#include <windows.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace testing_support {

// A fresh, empty directory under the Windows temporary directory, removed
// with everything in it when the object goes out of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const char *path() const { return path_.c_str(); }
    std::string operator/(const std::string &name) const { return path_ + "\\" + name; }
private:
    std::string path_;
};

std::string ReadWholeFile(const std::string &path);
void WriteWholeFile(const std::string &path, const std::string &bytes);
// Removes a directory tree (files first).
void RemoveTree(const std::string &path);
// The names in a directory, without "." and "..".
std::vector<std::string> Listing(const std::string &dir);
// A text cut at its CR LF pairs.
std::vector<std::string> Lines(const std::string &text);
// The setup log's lines logged since the last call: flushed into `dir`,
// read and removed again; client_dir is left empty.
std::vector<std::string> TakeLog(const TempDir &dir);
// The progress dialogs hold the program's gauge, whose class the frame
// registers in a run; tests that open those dialogs without a frame call
// this (once is enough; later calls do nothing).
void RegisterGaugeClass();
// True when the process runs in code page 932. False (the caller skips)
// otherwise, and a failure when the Japanese run (ZOV_EXPECT_DBCS set)
// did not get it: that run must not quietly skip.
bool HaveDoubleByteCodePage();

}  // namespace testing_support
