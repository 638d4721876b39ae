#pragma once
// Helpers shared by the compound-file tests.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/compound/compound_file.h"

namespace nfx::cfb::testing {

// A fresh folder, removed with its content at the end of the object's life.
class TempDir {
public:
    explicit TempDir(const char* base = nullptr);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Deterministic bytes for a stream: seed and position decide each byte.
[[nodiscard]] std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed);

// Whole-stream helpers; they fail the current test (and return false) on any error.
[[nodiscard]] bool WriteWhole(CompoundFile& file, std::u16string_view name,
                              const std::vector<std::uint8_t>& data);
[[nodiscard]] bool ReadWhole(CompoundFile& file, std::u16string_view name,
                             std::vector<std::uint8_t>* data);

// Runs a shell command and gives its exit status and standard output.
int RunCommand(const std::string& command, std::string* output);

[[nodiscard]] std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace nfx::cfb::testing
