/*
 * Gives tests a scratch folder, repeatable stream content, whole-stream and whole-file I/O, and a
 * way to run outside commands. A typical path fills a stream with Pattern bytes, writes it through
 * WriteWhole and compares what ReadWhole returns. The stream helpers record a test failure through
 * EXPECT and also return false, so a caller can stop early.
 */
#include "platform/compound/testing/cfb_test_util.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace nfx::cfb::testing {

TempDir::TempDir(const char* base) {
    std::string pattern =
        std::string(base != nullptr ? base : std::filesystem::temp_directory_path().c_str()) +
        "/nfxcfb.XXXXXX";
    // mkdtemp replaces the X's in place, so path_ must be taken from the buffer afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << pattern;
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Each byte is bits 16 to 23 of a 32-bit generator that wraps: seed 0 starts at 12345, steps to
// 3554416254 and yields 220. A shorter size gives a prefix of a longer one.
std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<std::uint8_t>(x >> 16);
    }
    return bytes;
}

bool WriteWhole(CompoundFile& file, std::u16string_view name,
                const std::vector<std::uint8_t>& data) {
    std::unique_ptr<Stream> stream;
    Status st = file.OpenStream(name, StreamAccess::kReadWrite, StreamDisposition::kCreateOrReplace,
                                &stream);
    EXPECT_EQ(st, 0u);
    // EXPECT_EQ doesn't end the function, so this return keeps a failed open from reaching the
    // stream pointer.
    if (st != 0) return false;
    std::size_t written = 0;
    st = stream->Write(data, &written);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(written, data.size());
    return st == 0 && written == data.size();
}

bool ReadWhole(CompoundFile& file, std::u16string_view name, std::vector<std::uint8_t>* data) {
    std::unique_ptr<Stream> stream;
    Status st =
        file.OpenStream(name, StreamAccess::kRead, StreamDisposition::kOpenExisting, &stream);
    EXPECT_EQ(st, 0u);
    if (st != 0) return false;
    // Read fills only the span it is given, so the vector gets its full size first.
    data->assign(static_cast<std::size_t>(stream->Size()), 0);
    std::size_t read = 0;
    st = stream->Read(*data, &read);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(read, data->size());
    return st == 0 && read == data->size();
}

int RunCommand(const std::string& command, std::string* output) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    // The pipe is drained to its end before this wait, even when output is null, so a talkative
    // command can't block on a full pipe.
    const int status = ::pclose(pipe);
    if (output != nullptr) *output = std::move(text);
    // A command ended by a signal gives -1, as a failed popen does.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace nfx::cfb::testing
