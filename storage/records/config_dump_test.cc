/*
 * Checks the dump as text, once for a complete test configuration kept in a memory store and once
 * for hand-made bytes given straight to DumpStream. The first test looks for chosen lines, so
 * other output may change freely; the second compares two of its outputs in full, so their spacing
 * and wording are fixed.
 */
#include "storage/records/config_dump.h"

#include <gtest/gtest.h>

#include <sstream>

#include "storage/byte_io.h"
#include "storage/records/testconfig/test_config.h"
#include "storage/records/testing/memory_stream_store.h"

namespace nfx::storage {
namespace {

TEST(ConfigDumpTest, PrintsEveryStreamWithItsRecordsAndVerificationState) {
    testing::MemoryStreamStore store;
    SetStreamStore(&store);
    ASSERT_EQ(testconfig::WriteTestConfiguration(testconfig::BuildTestConfiguration()), 0u);
    // Spoils one stream after writing, so the dump has to show both a failed check and the records
    // of the streams around it.
    store.Tamper(kGroupFile, "ichu1001.dat");
    std::ostringstream out;
    ASSERT_EQ(DumpStore(kGroupFile, out), 0u);
    // The store is a local object, so the global pointer is cleared before it goes out of scope.
    SetStreamStore(nullptr);
    const std::string text = out.str();

    std::vector<std::string> streams;
    ASSERT_EQ(store.ListStreams(kGroupFile, streams), 0u);
    for (const std::string& stream : streams) {
        EXPECT_NE(text.find("stream " + stream + " ("), std::string::npos) << stream;
    }
    // Sizes are part of these lines: "Internet Group" has 14 characters and its record 14 bytes,
    // so the text is stored without a terminator.
    const char* const expected[] = {
        "stream ichu1001.dat (",
        "FAILS VERIFICATION",
        "record \"Adapter GrpName\" (14 bytes): \"Internet Group\"",
        "record \"Firewall Options\" (4 bytes): [39]",
        "service \"Windows Messenger Popups\"",
        "group \"LAN\" complement 0",
        "network 192.168.1.0 mask 255.255.255.0",
        "program \"iexplore.exe\"",
        "services [\"Web\", \"FTP\"] applications [\"Browsers\"]",
        "period day 1 08:00-17:30",
        "computer \"DEN-PC\" mac 00-0C-29-3E-5A-01",
        "Body 1: [\"must be 18\"]",
        "service \"Web\" (built-in extension) protocols 6-6 port side 1 ports 443",
        "proxy ports 3128, 8080",
        "record \"Urls\" (37 bytes): [\"www.games.example\", \"play.example.com\"]",
    };
    for (const char* line : expected) EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST(ConfigDumpTest, DamagedStreamsAreShownUpToTheDamage) {
    std::ostringstream out;
    const std::vector<std::uint8_t> cut = {2, 0, 0, 0, 9, 0, 0, 0, 4, 0, 0, 0, 'L', 'A'};
    DumpStream("ichhg.dat", cut, out);
    EXPECT_NE(out.str().find("contradicts itself"), std::string::npos);
    // An integrity table with one whole entry, then one cut inside its digest.
    ByteWriter table;
    // Entry a is whole. Entry b announces a digest of 16 bytes but holds 3, so it must be neither
    // printed nor counted.
    for (std::uint32_t word : {2u, 2u, 1u}) table.U32(word);
    table.Text("a");
    table.U32(2);
    table.U32(16);
    table.Zeros(16);
    table.U32(1);
    table.Text("b");
    table.U32(2);
    table.U32(16);
    table.Zeros(3);
    std::ostringstream integrity;
    DumpStream("ichint.dat", table.bytes(), integrity);
    EXPECT_EQ(integrity.str(),
              "  version 2, 1 entries\n"
              "  \"a\" kind 2 digest 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
              "  (damaged: entries from here on are not read)\n");
    std::ostringstream unknown;
    DumpStream("other.bin", std::vector<std::uint8_t>{0xAB, 0x01}, unknown);
    EXPECT_EQ(unknown.str(), "  bytes: AB 01\n");
}

}  // namespace
}  // namespace nfx::storage
