#include "service/host/stores/file_crc.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/testing/scoped_state_root.h"
#include "service/host/stores/service_settings.h"

namespace nfx::host {
namespace {

using Bytes = std::vector<std::uint8_t>;

class FileCrcTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(file_.Open(root_.path() + "/sealed.dfl", false), 0u); }

    // A new stream holding bytes, positioned at its end as the writers leave it.
    std::unique_ptr<storage::StorageStream> Stream(const Bytes& bytes) {
        std::unique_ptr<storage::StorageStream> stream;
        const std::string name = "fc" + std::to_string(++streams_) + ".dat";
        EXPECT_EQ(file_.CreateStream(name, storage::kModeCreateReplace, &stream), 0u);
        std::uint32_t written = 0;
        if (!bytes.empty()) {
            EXPECT_EQ(
                stream->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written),
                0u);
        }
        return stream;
    }

    static Bytes Content(storage::StorageStream& stream) {
        std::uint32_t size = 0;
        EXPECT_EQ(stream.GetSize(&size), 0u);
        Bytes bytes(size);
        std::uint32_t read = 0;
        EXPECT_EQ(stream.Seek(0, nullptr, 0), 0u);
        if (size > 0) {
            EXPECT_EQ(stream.Read(bytes.data(), size, &read), 0u);
        }
        return bytes;
    }

    static std::uint32_t Position(storage::StorageStream& stream) {
        std::uint32_t position = 0xFFFFFFFFu;
        EXPECT_EQ(stream.Tell(&position), 0u);
        return position;
    }

    platform::ScopedStateRoot root_;
    storage::StorageFile file_;
    int streams_ = 0;
    const CrcKeys keys_ = DefaultCrcKeys();
};

TEST_F(FileCrcTest, SealedStreamCarriesTheKeyedCrcOfItsBody) {
    const Bytes body = {'m', 'e', 't', 'e', 'r', 0, 1, 2, 0xFF};
    Bytes bytes(4, 0);
    bytes.insert(bytes.end(), body.begin(), body.end());
    auto stream = Stream(bytes);
    ASSERT_TRUE(NFXSetFileCRC(*stream, keys_));
    EXPECT_EQ(Position(*stream), 0u);

    std::array<std::uint8_t, 4> expected{};
    ASSERT_EQ(BuildSecureByteStreamCRC(expected, body, kServiceStreamKind, keys_), 0u);
    const Bytes sealed = Content(*stream);
    ASSERT_EQ(sealed.size(), bytes.size());
    EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 4), Bytes(expected.begin(), expected.end()));
    EXPECT_EQ(Bytes(sealed.begin() + 4, sealed.end()), body);

    ASSERT_EQ(stream->Seek(0, nullptr, 2), 0u);
    EXPECT_TRUE(NFXVerifyFileCRC(*stream, keys_));
    EXPECT_EQ(Position(*stream), 0u);

    CrcKeys other = keys_;
    other.stream[kServiceStreamKind - 1][0] ^= 1;
    EXPECT_FALSE(NFXVerifyFileCRC(*stream, other));
}

TEST_F(FileCrcTest, AnyChangedByteFailsVerification) {
    auto stream = Stream({0, 0, 0, 0, 10, 20, 30});
    ASSERT_TRUE(NFXSetFileCRC(*stream, keys_));
    const Bytes sealed = Content(*stream);
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        SCOPED_TRACE(i);
        Bytes changed = sealed;
        changed[i] ^= 0x01;
        auto altered = Stream(changed);
        EXPECT_FALSE(NFXVerifyFileCRC(*altered, keys_));
    }
}

TEST_F(FileCrcTest, StreamSizesAtTheEdges) {
    const struct {
        const char* name;
        std::size_t size;
        bool sealed;    // NFXSetFileCRC accepts it
        bool verified;  // and NFXVerifyFileCRC then accepts the sealed stream
    } cases[] = {
        {"empty: no room for the checksum", 0, false, false},
        {"three bytes: no room for the checksum", 3, false, false},
        {"four bytes: sealed, but too short to verify", 4, true, false},
        {"five bytes: verified over one byte", 5, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes(c.size, 0x5A);
        auto stream = Stream(bytes);
        EXPECT_EQ(NFXSetFileCRC(*stream, keys_), c.sealed);
        if (!c.sealed) {
            EXPECT_EQ(Content(*stream), bytes);  // refused streams stay as they were
        }
        EXPECT_EQ(NFXVerifyFileCRC(*stream, keys_), c.verified);
    }
}

}  // namespace
}  // namespace nfx::host
