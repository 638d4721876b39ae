// The record library over real compound files: a whole configuration written and read back,
// streams changed behind the library's back, and nfxcfgdump's listing against gsf's.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>

#include "common/object_names.h"
#include "common/shared_memory.h"
#include "common/trace_log.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/compound/testing/cfb_test_util.h"
#include "platform/registry/registry.h"
#include "storage/integrity.h"
#include "storage/records/adapter_store.h"
#include "storage/records/byte_io.h"
#include "storage/records/config_expectations.h"
#include "storage/records/group_tables.h"
#include "storage/storage_file.h"
#include "storage/storage_manager.h"

namespace nfx::storage {
namespace {

using testconfig::BuildTestConfiguration;
using testconfig::WriteTestConfiguration;

// Gives each test its own state root with a home folder registered in it, and resets the
// process-wide state of the library, which would otherwise carry over from the test before.
class RecordsCompoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = root_.path() + "/home/";
        std::filesystem::create_directories(home_);
        reg::Key key;
        ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine, kProductKey,
                                   reg::Access::kReadWrite, key),
                  0u);
        // The home folder must be in the registry before the cached storage folders are reset
        // below, so that the next lookup finds this test's folder.
        ASSERT_EQ(key.SetString(kHomeValue, home_), 0u);
        common::ResetTraceLogForTesting();
        common::InitTraceLog(root_.path() + "/trace.log", 0xF, 0);
        ResetStorageFoldersForTesting();
        ResetIntegrityKeyForTesting();
        SetStreamStore(nullptr);
        SetSharedBlockSource({});
    }
    // Files are closed here, while root_ still exists; the fixture's members are destroyed after
    // TearDown.
    void TearDown() override {
        StorageManager::Instance().CloseAll();
        common::ResetTraceLogForTesting();
    }

    // Changes one byte of a stream the way a foreign program would: no integrity update.
    static void ChangeBehindTheLibrary(std::string_view file, std::string_view stream) {
        std::vector<std::uint8_t> bytes;
        bool verified = false;
        ASSERT_EQ(CurrentStreamStore().ReadUnverified(file, stream, bytes, verified), 0u);
        // The stream must verify before the change, so that a later failure can be put down to the
        // flipped bit.
        ASSERT_TRUE(verified);
        ASSERT_FALSE(bytes.empty());
        // Flipping one bit keeps the length, so the change shows in the content alone.
        bytes.back() ^= 0x01;
        StorageManager::Instance().CloseAll();
        StorageFile* storage = OpenStorage(file, false);
        ASSERT_NE(storage, nullptr);
        std::unique_ptr<StorageStream> out;
        ASSERT_EQ(storage->CreateStream(stream, kModeCreateReplace, &out), 0u);
        std::uint32_t written = 0;
        ASSERT_EQ(out->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written), 0u);
        // The stream is released before the storage it belongs to is closed.
        out.reset();
        CloseStorage(storage);
    }

    platform::ScopedStateRoot root_;
    std::string home_;
};

TEST_F(RecordsCompoundTest, FullConfigurationRoundTrip) {
    const testconfig::TestConfiguration config = BuildTestConfiguration();
    ASSERT_EQ(WriteTestConfiguration(config), 0u);
    StorageManager::Instance().CloseAll();  // read from fresh instances of the files
    ExpectConfigurationLoads(config);
}

// Tampers with three kinds of stream in one file. The getters still return 0 and hand out
// defaults, so a failed verification shows in the values, not in the status.
TEST_F(RecordsCompoundTest, StreamsChangedBehindTheLibraryLeaveTheReadersDefaults) {
    ASSERT_EQ(WriteTestConfiguration(BuildTestConfiguration()), 0u);
    ChangeBehindTheLibrary(kGroupFile, "adap_1.agp");
    ChangeBehindTheLibrary(kGroupFile, "ichu1001.dat");
    ChangeBehindTheLibrary(kGroupFile, kServiceStream);
    StorageManager::Instance().CloseAll();

    AdapterGroup internet;
    ASSERT_EQ(GetAdapterGroup(1, internet), 0u);
    EXPECT_EQ(internet.group_name, "");
    ASSERT_EQ(internet.traffic_rules.size(), 3u);  // the group-1 defaults
    UserRecord alice;
    ASSERT_EQ(GetUserRecord(1001, alice), 0u);
    EXPECT_EQ(alice.name, "");
    EXPECT_TRUE(GetServiceTable().custom().empty());
    AdapterGroup lan;  // untouched streams still load
    ASSERT_EQ(GetAdapterGroup(2, lan), 0u);
    EXPECT_EQ(lan.group_name, "LAN Group");
}

// Runs the adapter table through its sources in turn: no shared block, a block that is too small,
// a full block, and a full block with an excessive count.
TEST_F(RecordsCompoundTest, LiveAdaptersComeFromTheServicesSharedBlock) {
    SetSharedBlockSource(ReadServiceSharedBlock);
    const std::string name = common::GlobalObjectName(kServiceSharedBlockName);
    // Instance 4 and last MAC byte 4 match the live entry made for slot 4 below, so this stored
    // role 1 has an adapter to be merged into.
    AdapterRecord stored = ZeroRecord<AdapterRecord>();
    stored.instance = 4;
    stored.role = 1;
    stored.mac[5] = 4;
    ASSERT_EQ(CurrentStreamStore().WriteWhole(kAdapterFile, kAdapterStream,
                                              SerializeAdapterStream({stored})),
              0u);

    // No service: the stored records are the table.
    AdapterTable table;
    ASSERT_TRUE(table.Load());
    ASSERT_EQ(table.records().size(), 1u);
    // Load succeeds without the block; the trace line is the evidence that the block was looked
    // for.
    EXPECT_NE(
        cfb::testing::ReadFile(root_.path() + "/trace.log").find("Unable to get shared memory"),
        std::string::npos);

    {
        // A block too small for the layout is never read.
        common::SharedMemoryView small;
        // The view lives in its own scope, so the small block is gone before the full one is
        // created under the same name; created_new() below checks that.
        small.Create(kSharedAdapterPartSize, name, nullptr);
        std::vector<AdapterRecord> live;
        ReadSharedAdapterTable(live);
        EXPECT_TRUE(live.empty());
    }

    common::SharedMemoryView service;
    service.Create(kServiceSharedBlockSize, name, nullptr);
    ASSERT_TRUE(service.created_new());
    auto* block = static_cast<std::uint8_t*>(service.view());
    const auto put_u32 = [block](std::size_t offset, std::uint32_t value) {
        std::memcpy(block + offset, &value, sizeof value);
    };
    SharedAdapterEntry entry = ZeroRecord<SharedAdapterEntry>();
    entry.provisioned = 1;
    // Fills the slots up to the capacity although the count is first set to 5, so that the clamped
    // read at the end finds an entry in each of them.
    for (std::uint8_t instance = 0; instance < kSharedAdapterCapacity; ++instance) {
        entry.instance = instance;
        entry.mac[5] = instance;
        SetFixedField(entry.name, "eth" + std::to_string(instance));
        std::memcpy(block + kSharedAdapterEntriesOffset + instance * sizeof entry, &entry,
                    sizeof entry);
    }
    put_u32(kSharedAdapterCapacityOffset, kSharedAdapterCapacity);
    put_u32(kSharedAdapterCountOffset, 5);
    // The group words are 32 bits each, one per adapter, so slot 3 lies 12 bytes into them.
    put_u32(kSharedGroupWordsOffset + 4 * 3, 1);  // eth3 in the Internet group

    ASSERT_TRUE(table.Load());
    // The table still held the one stored record from the first load; 5 shows that a load replaces
    // the records instead of adding to them.
    ASSERT_EQ(table.records().size(), 5u);
    EXPECT_EQ(FixedFieldText(table.records()[3].name), "eth3");
    // Fields of the packed record are copied out before they are compared.
    const auto role = [&table](std::size_t i) -> std::uint32_t { return table.records()[i].role; };
    EXPECT_EQ(role(3), 1u);
    EXPECT_EQ(role(2), 2u);  // bound, no group word, not dial-up: LAN side
    EXPECT_EQ(role(4), 1u);  // the stored role, matched by MAC
    const std::uint32_t order = table.records()[4].order;
    // The stored record has order 0, so this 5 comes from the adapter's place in the live list,
    // index 4 counted from 1.
    EXPECT_EQ(order, 5u);

    // A count beyond the table's room is clamped to it.
    put_u32(kSharedAdapterCountOffset, 100000);
    std::vector<AdapterRecord> live;
    ReadSharedAdapterTable(live);
    EXPECT_EQ(live.size(), kSharedAdapterCapacity);
}

// Limits the file size in child processes to make a save fail at successive points, then checks
// the reported status against what the file holds afterwards.
TEST_F(RecordsCompoundTest, ASaveThatCannotBeCommittedReportsItsFailure) {
    TypeGroupTable table = GetFileTypeGroupTable();
    ASSERT_EQ(table.SetGroup(TypeGroup{"Kept", {"exe"}}), 0u);
    StorageManager::Instance().CloseAll();
    const std::string path = home_ + std::string(kGroupFile);
    const auto size = static_cast<rlim_t>(std::filesystem::file_size(path));

    // The same save in children whose files may grow by 0, 1, 2 ... sectors: it fails in its
    // writes, then only in its commit, until the file may grow enough. Each child must report
    // what the file then holds, and the stored groups stay whole.
    bool saved = false;
    // Tries at most 256 caps, one 512-byte sector apart, and stops at the first child that saves.
    for (rlim_t cap = size; !saved && cap < size + 256 * 512; cap += 512) {
        SCOPED_TRACE(cap - size);
        // The limit is set in a child because it holds for the whole process, and a lowered hard
        // limit cannot be raised again without privilege.
        const pid_t child = ::fork();
        if (child == 0) {
            // By default this signal kills the process when a write passes the limit; ignored, it
            // lets the write fail with an error the library can report.
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{cap, cap};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
            TypeGroup added{"Added", {}};
            added.items.push_back("ext");
            TypeGroupTable capped = GetFileTypeGroupTable();
            const Status status = capped.SetGroup(added);
            // The status is taken before the files are closed, so the exit code tells what
            // SetGroup itself reported. _exit then leaves without running the parent's test
            // framework or static destructors in the child.
            StorageManager::Instance().CloseAll();
            ::_exit(status == 0 ? 0 : 1);
        }
        int wait_status = 0;
        ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
        // A child that died from a signal has no exit code to judge, so it fails the test here.
        ASSERT_TRUE(WIFEXITED(wait_status));
        saved = WEXITSTATUS(wait_status) == 0;
        StorageManager::Instance().CloseAll();  // a snapshot of the latest commit
        const TypeGroupTable reloaded = GetFileTypeGroupTable();
        EXPECT_EQ(reloaded.groups().count("Kept"), 1u);
        // A reported success must have stored the group and a reported failure must not have. An
        // assertion rather than an expectation, so the first mismatch ends the loop.
        ASSERT_EQ(reloaded.groups().count("Added"), saved ? 1u : 0u);
    }
    // Guards against a loop that ran out of caps without a save getting through.
    EXPECT_TRUE(saved);
}

TEST_F(RecordsCompoundTest, NfxcfgdumpSaysWhyAStoreCannotBeRead) {
    ASSERT_EQ(WriteTestConfiguration(BuildTestConfiguration()), 0u);
    StorageManager::Instance().CloseAll();
    const std::string folder = root_.path() + "/dumps";
    std::filesystem::create_directories(folder);
    std::string newer = cfb::testing::ReadFile(home_ + std::string(kAdapterFile));
    newer[26] = 4;  // major version 4
    std::string damaged = cfb::testing::ReadFile(home_ + std::string(kAdapterFile));
    // Keeps the 512-byte compound-file header and 88 bytes behind it, so the file still looks like
    // a store but lacks the sectors its header refers to.
    damaged.resize(600);
    cfb::testing::WriteFile(folder + "/empty.dfl", "");
    cfb::testing::WriteFile(folder + "/text.dfl", "plain text, not a store\n");
    cfb::testing::WriteFile(folder + "/newer.dfl", newer);
    cfb::testing::WriteFile(folder + "/damaged.dfl", damaged);
    // A store the service keeps for itself: streams without an integrity table.
    {
        // Opened directly, not through the manager. The scope releases the stream and then the
        // file before the tool reads it.
        StorageFile own;
        ASSERT_EQ(own.Open(folder + "/trace.dfl", false), 0u);
        std::unique_ptr<StorageStream> log;
        ASSERT_EQ(own.CreateStream("nfxdbg.log", kModeCreateReplace, &log), 0u);
        std::uint32_t written = 0;
        ASSERT_EQ(log->Write("line\r\n", 6, &written), 0u);
    }
    std::filesystem::copy_file(home_ + std::string(kGroupFile), folder + "/copy.dfl");

    const struct {
        const char* argument;  // relative to the folder the tool runs in
        int exit_code;
        const char* said;
    } cases[] = {
        {"missing.dfl", 1, "no such file: "},
        {"empty.dfl", 1, "empty.dfl is empty"},
        {"text.dfl", 1, "text.dfl is not a configuration store"},
        {"newer.dfl", 1, "newer.dfl was written in a newer format"},
        {"damaged.dfl", 1, "damaged.dfl is damaged"},
        {"trace.dfl", 0, "stream nfxdbg.log (6 bytes, not guarded)"},
        {"copy.dfl", 0, "stream adap_1.agp ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        std::string output;
        // Runs inside the folder so that the bare file names are found there, and joins the error
        // output to the listing, since the reasons for a failure go to stderr.
        const int status = cfb::testing::RunCommand(
            "cd '" + folder + "' && " + NFX_CFGDUMP + " " + c.argument + " 2>&1", &output);
        EXPECT_EQ(status, c.exit_code) << output;
        EXPECT_NE(output.find(c.said), std::string::npos) << output;
        EXPECT_EQ(output.find("FAILS VERIFICATION"), std::string::npos) << output;
    }
    // The tool ran in this folder seven times and must not have left a trace file in it.
    EXPECT_FALSE(std::filesystem::exists(folder + "/nfxTrace.log"));
}

std::vector<std::string> Sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// Uses the gsf command as an independent reader of the same files and compares the two sets of
// stream names.
TEST_F(RecordsCompoundTest, NfxcfgdumpPrintsEveryStreamThatGsfLists) {
    ASSERT_EQ(WriteTestConfiguration(BuildTestConfiguration()), 0u);
    StorageManager::Instance().CloseAll();
    for (std::string_view file : {kAdapterFile, kGroupFile, kTrustFile}) {
        const std::string path = home_ + std::string(file);
        SCOPED_TRACE(path);
        std::string listing;
        ASSERT_EQ(cfb::testing::RunCommand("gsf list '" + path + "'", &listing), 0);
        std::vector<std::string> gsf_names;
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);) {
            // "f <size> <name>" for a stream
            std::istringstream fields(line);
            std::string kind;
            std::string size;
            fields >> kind >> size;
            std::string name;
            // Takes the rest of the line, so a stream name with spaces stays whole.
            std::getline(fields >> std::ws, name);
            if (kind == "f") gsf_names.push_back(name);
        }
        std::string dump;
        ASSERT_EQ(cfb::testing::RunCommand(std::string(NFX_CFGDUMP) + " '" + path + "'", &dump), 0);
        std::vector<std::string> dumped;
        std::istringstream dump_lines(dump);
        for (std::string line; std::getline(dump_lines, line);) {
            if (line.rfind("stream ", 0) != 0) continue;
            const std::size_t open = line.find(" (");
            // The prefix "stream " is 7 characters long. In "stream adap_1.agp (" the search gives
            // 17, so 10 characters are taken: adap_1.agp.
            dumped.push_back(line.substr(7, open - 7));
            // This stream is exempt from the check; the others must be listed as verified.
            if (line.find("ichint.dat") == std::string::npos) {
                EXPECT_NE(line.find(", verified)"), std::string::npos) << line;
            }
        }
        // Two empty lists would compare equal, so the reference list must hold something.
        EXPECT_FALSE(gsf_names.empty());
        // Sorted because the two tools need not list the streams in the same order.
        EXPECT_EQ(Sorted(dumped), Sorted(gsf_names));
    }
}

}  // namespace
}  // namespace nfx::storage
