// Small file operations of the tests.
#pragma once

#include <filesystem>
#include <string>

namespace dudi_test {

// The whole file, or "" when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Replaces the file's contents.
void writeFile(const std::filesystem::path& path, const std::string& text);
// A fresh, empty directory for this test process under the test temporary directory:
// <TempDir>/<name>-<pid>.
std::filesystem::path freshDirectory(const std::string& name);

}  // namespace dudi_test
