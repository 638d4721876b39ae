// The rate-control store and the service's own compound-file operations, with olefile reading
// the files they leave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/testing/scoped_state_root.h"
#include "service/engine/loader/rate_control.h"
#include "service/engine/loader/storage_ops.h"
#include "storage/records/testconfig/test_config.h"
#include "storage/records/testing/memory_stream_store.h"

namespace nfx::engine {
namespace {

class RateControlTest : public ::testing::Test {
protected:
    void SetUp() override { storage::SetStreamStore(&store_); }
    void TearDown() override { storage::SetStreamStore(nullptr); }
    storage::testing::MemoryStreamStore store_;
};

TEST_F(RateControlTest, MissingStreamMeansNoRateControls) {
    RateControlTable* table = nullptr;
    ASSERT_EQ(GetRateControlTable(table), 0u);
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(table->internet.empty());
    EXPECT_TRUE(table->lan.empty());
    storage::ReleaseRef(table);
    EXPECT_EQ(table, nullptr);
}

TEST_F(RateControlTest, ListsPerGroupAndTheSharedInstanceRereadsAfterTheLastRelease) {
    const auto web = MakeRateControlRecord("Web browsers", "Application", 64);
    const auto mail = MakeRateControlRecord("POP3", "service", 8);
    store_.Put(storage::kGroupFile, kRateControlStream,
               SerializeRateControlStream({web, mail}, {mail}));
    RateControlTable* first = nullptr;
    RateControlTable* second = nullptr;
    ASSERT_EQ(GetRateControlTable(first), 0u);
    ASSERT_EQ(GetRateControlTable(second), 0u);
    EXPECT_EQ(first, second);
    ASSERT_EQ(first->ForGroup(1).size(), 2u);
    EXPECT_EQ(first->ForGroup(1)[0].Name(), "Web browsers");
    EXPECT_FALSE(first->ForGroup(1)[0].IsService());
    EXPECT_EQ(first->ForGroup(1)[0].RateLimitKb(), 64u);
    EXPECT_TRUE(first->ForGroup(1)[1].IsService()) << "the kind is compared without case";
    ASSERT_EQ(first->ForGroup(2).size(), 1u);
    EXPECT_EQ(first->ForGroup(3).size(), 2u) << "every group but 2 reads list 1";

    store_.Put(storage::kGroupFile, kRateControlStream, SerializeRateControlStream({}, {}));
    storage::ReleaseRef(first);
    ASSERT_EQ(second->internet.size(), 2u) << "a holder keeps the loaded lists";
    storage::ReleaseRef(second);
    RateControlTable* third = nullptr;
    ASSERT_EQ(GetRateControlTable(third), 0u);
    EXPECT_TRUE(third->internet.empty()) << "the next get reads the stream again";
    storage::ReleaseRef(third);
}

TEST_F(RateControlTest, DamagedStreams) {
    const auto r = MakeRateControlRecord("Games", "Application", 1);
    const std::vector<std::uint8_t> whole = SerializeRateControlStream({r, r}, {r});
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        storage::Status status;
        std::size_t internet, lan;
    } cases[] = {
        {"whole", whole, 0, 2, 1},
        {"ends inside the second record", {whole.begin(), whole.begin() + 8 + 514 + 100}, 0, 1, 0},
        {"ends before list 2's count", {whole.begin(), whole.begin() + 8 + 2 * 514}, 0, 2, 0},
        {"count larger than the records",
         [&] {
             auto b = whole;
             b[4] = 0xFF;
             b[5] = 0xFF;
             return b;
         }(),
         0, 3, 0},
        {"version 3",
         [&] {
             auto b = whole;
             b[0] = 3;
             return b;
         }(),
         1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RateControlTable table;
        EXPECT_EQ(table.Parse(c.bytes), c.status);
        EXPECT_EQ(table.internet.size(), c.internet);
        EXPECT_EQ(table.lan.size(), c.lan);
    }
    RateControlTable table;
    store_.Put(storage::kGroupFile, kRateControlStream, whole);
    store_.Tamper(storage::kGroupFile, kRateControlStream);
    EXPECT_NE(table.Load(), 0u) << "a stream failing its check is not read";
    EXPECT_TRUE(table.internet.empty());
}

// ---- compound-file operations on real files
class StorageOpsTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return root_.path() + "/" + name; }
    void Write(const std::string& file, const std::string& stream, const std::string& bytes) {
        storage::StorageFile f;
        ASSERT_EQ(f.Open(file, false), 0u);
        std::unique_ptr<storage::StorageStream> s;
        ASSERT_EQ(f.CreateStream(stream, storage::kModeCreateReplace, &s), 0u);
        std::uint32_t written = 0;
        if (!bytes.empty()) {
            ASSERT_EQ(s->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written),
                      0u);
        }
        s->Close();
        ASSERT_EQ(f.Close(), 0u);
    }
    void WriteFlat(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // Stream name -> content, as olefile reads the file.
    std::map<std::string, std::string> Olefile(const std::string& file) {
        const std::string out = root_.path() + "/ole";
        std::filesystem::remove_all(out);
        std::filesystem::create_directory(out);
        const std::string command =
            std::string(NFX_CFB_TESTDATA) + "/olefile_tool.py extract " + file + " " + out;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::map<std::string, std::string> streams;
        std::ifstream list(out + "/list.txt");
        std::string line;
        while (std::getline(list, line)) {
            const auto tab1 = line.find('\t');
            const auto tab2 = line.find('\t', tab1 + 1);
            std::ifstream data(out + "/" + line.substr(0, tab1) + ".bin", std::ios::binary);
            std::stringstream bytes;
            bytes << data.rdbuf();
            streams[line.substr(tab2 + 1)] = bytes.str();
        }
        return streams;
    }
    platform::ScopedStateRoot root_;
};

TEST_F(StorageOpsTest, RenameStream) {
    const std::string file = Path("reports.dfl");
    Write(file, "alerts.log", "current");
    Write(file, "alerts.old", "previous");
    {
        storage::StorageFile f;
        ASSERT_EQ(f.Open(file, false), 0u);
        EXPECT_EQ(RenameStream(f, "alerts.log", "alerts.old"), platform::kStgEFileAlreadyExists);
        EXPECT_EQ(RenameStream(f, "missing", "other"), platform::kStgEFileNotFound);
    }
    EXPECT_EQ(Olefile(file), (std::map<std::string, std::string>{{"alerts.log", "current"},
                                                                 {"alerts.old", "previous"}}));
    {
        storage::StorageFile f;
        ASSERT_EQ(f.Open(file, false), 0u);
        EXPECT_EQ(RenameStream(f, "alerts.old", "alerts.1"), 0u);
    }
    EXPECT_EQ(Olefile(file), (std::map<std::string, std::string>{{"alerts.log", "current"},
                                                                 {"alerts.1", "previous"}}));
}

TEST_F(StorageOpsTest, TruncateStreamEmptiesAndCreatesNothing) {
    const std::string file = Path("record.dfl");
    EXPECT_EQ(TruncateStream(file, "frames"), platform::kStgEFileNotFound);
    EXPECT_FALSE(std::filesystem::exists(file)) << "no file is created";
    Write(file, "frames", std::string(5000, 'f'));
    EXPECT_EQ(TruncateStream(file, "missing"), platform::kStgEFileNotFound);
    EXPECT_EQ(TruncateStream(file, "frames"), 0u);
    EXPECT_EQ(Olefile(file), (std::map<std::string, std::string>{{"frames", ""}}))
        << "the missing stream was not created";
}

TEST_F(StorageOpsTest, ImportFileToStream) {
    const std::string file = Path("archive.dfl");
    const std::string flat = Path("day.log");
    const std::string big(5000, 'x');  // more than two blocks
    WriteFlat(flat, big);
    EXPECT_EQ(ImportFileToStream(file, "day", flat, false), 0u);
    EXPECT_EQ(Olefile(file)["day"], big);

    WriteFlat(flat, "new content");
    EXPECT_EQ(ImportFileToStream(file, "day", flat, false), platform::kEFail);
    EXPECT_EQ(Olefile(file)["day"], big) << "without replace the stream is kept";
    EXPECT_EQ(ImportFileToStream(file, "day", flat, true), 0u);
    EXPECT_EQ(Olefile(file)["day"], "new content");

    WriteFlat(flat, "");
    EXPECT_EQ(ImportFileToStream(file, "empty", flat, false), 0u);
    EXPECT_EQ(Olefile(file)["empty"], "");

    // A flat file that cannot be had changes nothing, even with replace.
    EXPECT_EQ(ImportFileToStream(file, "day", Path("missing.log"), true),
              platform::HresultFromWin32(platform::kErrorFileNotFound));
    WriteFlat(flat, "locked");
    const int holder = ::open(flat.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    EXPECT_EQ(ImportFileToStream(file, "day", flat, true),
              platform::HresultFromWin32(platform::kErrorSharingViolation));
    ::close(holder);
    const auto streams = Olefile(file);
    EXPECT_EQ(streams.at("day"), "new content");
    EXPECT_EQ(streams.size(), 2u);
}

}  // namespace
}  // namespace nfx::engine

namespace nfx::engine {
namespace {

TEST_F(RateControlTest, LookupShortcutsReadTheGroupTables) {
    ASSERT_EQ(
        storage::testconfig::WriteTestConfiguration(storage::testconfig::BuildTestConfiguration()),
        0u);
    std::vector<std::string> names;
    EXPECT_TRUE(ListAppGroupNames(names));
    EXPECT_EQ(names, (std::vector<std::string>{"Browsers", "Chat Programs", "Mail Readers"}));
    storage::NetworkGroup group;
    EXPECT_EQ(FindNetworkGroupByName("Not Office", group), 0u);
    EXPECT_EQ(group.name, "Not Office");
    EXPECT_EQ(group.complement, 1u);
    storage::NetworkGroup untouched;
    untouched.name = "kept";
    EXPECT_EQ(FindNetworkGroupByName("no such group", untouched), 0u);
    EXPECT_EQ(untouched.name, "kept");
    storage::ServiceGroup service;
    EXPECT_EQ(storage::FindServiceByName("FTP", service), 0u);
    EXPECT_EQ(service.name, "FTP");
}

}  // namespace
}  // namespace nfx::engine
