// Small fixtures for the faults the record library mends: lengths that would overrun, records of
// unknown names, built-in service extensions lost on save, long list strings, a category stream
// emptied before it is rewritten, trust verdicts lost to a busy file, and a shared adapter count
// beyond its table.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/base/state_root.h"
#include "storage/byte_io.h"
#include "storage/records/adapter_group.h"
#include "storage/records/adapter_store.h"
#include "storage/records/testconfig/test_config.h"
#include "storage/records/testing/memory_stream_store.h"

namespace nfx::storage {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives each test an in-memory stream store as the store in force and an empty shared block
// source. GoogleTest builds a new fixture for each test, so streams do not carry over. The
// destructor body runs before store_ is destroyed, so the global pointer is withdrawn while the
// store still exists.
class FaultsTest : public ::testing::Test {
protected:
    FaultsTest() {
        SetStreamStore(&store_);
        SetSharedBlockSource({});
    }
    ~FaultsTest() override { SetStreamStore(nullptr); }

    testing::MemoryStreamStore store_;
};

// A named-record stream whose records are given as (name, declared length, payload bytes).
Bytes RecordStream(
    std::initializer_list<std::tuple<std::string_view, std::uint32_t, Bytes>> records) {
    ByteWriter out;
    out.Record(RecordStreamHeader{0x10000, 12, 0});
    for (const auto& [name, length, payload] : records) {
        RecordHeader header = ZeroRecord<RecordHeader>();
        SetFixedField(header.marker, "Start of Record");
        SetFixedField(header.name, name);
        // Written as given and not checked against the payload, so a test can declare more bytes
        // than follow.
        header.length = length;
        out.Record(header);
        out.Bytes(payload);
    }
    return out.Take();
}

Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes Word(std::uint32_t value) {
    ByteWriter out;
    out.U32(value);
    return out.Take();
}

TEST_F(FaultsTest, LengthsBeyondTheBytesStopTheReaderAndKeepWhatWasRead) {
    // "Urls" claims 0xFFFFFFFF bytes: the name before it stays, no buffer is sized from it.
    UrlCategoryContent url_group;
    EXPECT_FALSE(ParseUrlCategoryStream(
        RecordStream({{"Url Cat Name", 5, Text("Games")}, {"Urls", 0xFFFFFFFF, Text("a\r\n")}}),
        url_group));
    EXPECT_EQ(url_group.name, "Games");
    EXPECT_TRUE(url_group.urls.empty());

    AdapterGroup group;
    // 0xFFFFFFF0 lies near the top of the range: adding 16 to it in 32 bits gives 0, so a bounds
    // check that adds an offset to the length that way would let it through.
    const ParseResult adapter = ParseAdapterGroupStream(
        RecordStream({{"Server Type", 4, Word(3)}, {"Allowed Urls", 0xFFFFFFF0, Text("x")}}),
        group);
    EXPECT_FALSE(adapter.complete);
    EXPECT_EQ(group.server_type, 3u);
    EXPECT_TRUE(group.allowed_url_groups.empty());

    // A group count and an item count far beyond the stream: the whole items read stay.
    ByteWriter apps;
    apps.U32(2);
    // The whole stream is 12 bytes, so neither the group count nor the name length can be met and
    // no group is entered.
    apps.U32(0xFFFFFFFF);
    apps.U32(0xFFFFFFFF);  // name length
    GroupMap<AppGroup> app_groups;
    EXPECT_FALSE(ParseAppGroupStream(apps.Take(), app_groups).complete);
    EXPECT_TRUE(app_groups.empty());
    ByteWriter types;
    types.U32(2);
    types.U32(1);
    types.U32(260);
    types.FixedText("Exec", 260);
    // 0x40000000 items of 260 bytes are 65 times 2^32 bytes, which is 0 in 32-bit arithmetic; a
    // size worked out that way would seem to fit. One whole item follows and has to survive.
    types.U32(0x40000000);  // item count
    types.FixedText(".exe", 260);
    GroupMap<TypeGroup> type_groups;
    EXPECT_FALSE(ParseTypeGroupStream(types.Take(), type_groups).complete);
    EXPECT_EQ(type_groups.at("Exec").items, std::vector<std::string>{".exe"});

    // A user record section longer than the stream.
    UserRecord user;
    user.name = "dave";
    user.blocked_sites = {"kept.example"};
    Bytes bytes = SerializeUserRecordStream(user);
    const std::uint32_t huge = 0xFFFFFFF0;
    // This is byte 28, the second of the eight-byte entries that start at byte 20. The blocked
    // sites are expected back, while the name, serialized as dave, stays empty.
    std::memcpy(bytes.data() + 20 + 8 * 1, &huge, 4);  // section 1's length
    UserRecord read;
    EXPECT_FALSE(ParseUserRecordStream(bytes, read).complete);
    EXPECT_EQ(read.blocked_sites, user.blocked_sites);
    EXPECT_EQ(read.name, "");

    // A trust list whose record count runs past the stream keeps its whole records.
    TrustList list;
    list.name = "Default Trusted";
    list.records.insert(testconfig::MakeTrustRecord("aa", "a.exe", 1));
    TrustListMap lists{{list.name, list}};
    Bytes trust = SerializeTrustStream(lists);
    // One byte of the count becomes 0xFF although a single record follows, so reading has to end
    // with that record kept.
    trust[276] = 0xFF;  // record count
    TrustListMap trust_read;
    EXPECT_FALSE(ParseTrustStream(trust, trust_read).complete);
    EXPECT_EQ(trust_read.at("Default Trusted"), list);
}

TEST_F(FaultsTest, UnknownRecordsAreSkippedKeptAndWrittenBack) {
    // The unknown record sits between known ones, so the reader must step over exactly its
    // declared 7 bytes to find Server Type.
    store_.Put(kGroupFile, "adap_2.agp",
               RecordStream({{"Adapter GrpName", 9, Text("LAN Group")},
                             {"Future Setting", 7, Text("payload")},
                             {"Server Type", 4, Word(3)},
                             {"adapter grpid", 4, Word(2)}}));
    AdapterGroup group;
    ASSERT_TRUE(group.Load(2));
    EXPECT_EQ(group.group_name, "LAN Group");
    EXPECT_EQ(group.server_type, 3u);  // read after the unknown record
    EXPECT_EQ(group.group_id, 2u);     // names match without regard to case
    ASSERT_EQ(group.kept_records.size(), 1u);
    ASSERT_TRUE(group.Save());
    AdapterGroup again;
    ASSERT_TRUE(again.Load(2));
    ASSERT_EQ(again.kept_records.size(), 1u);
    EXPECT_EQ(again.kept_records[0], (KeptRecord{"Future Setting", Text("payload")}));

    // Here the unknown record comes first and the category's name last, so the reader may not
    // depend on order. The 11 bytes of Urls are a.example and its CR LF, which is not part of the
    // item.
    store_.Put(kGroupFile, "News.uct",
               RecordStream({{"Colour", 3, Text("red")},
                             {"Urls", 11, Text("a.example\r\n")},
                             {"Url Cat Name", 4, Text("News")}}));
    UrlCategory news;
    ASSERT_TRUE(news.Load("News"));
    EXPECT_EQ(news.urls, std::vector<std::string>{"a.example"});
    news.urls.push_back("b.example");
    ASSERT_TRUE(news.Save());
    UrlCategory reloaded;
    ASSERT_TRUE(reloaded.Load("News"));
    EXPECT_EQ(reloaded.urls, news.urls);
    ASSERT_EQ(reloaded.kept_records().size(), 1u);
    EXPECT_EQ(reloaded.kept_records()[0].name, "Colour");
}

TEST_F(FaultsTest, BuiltinServiceExtensionSurvivesLaterSaves) {
    ServiceGroup https;
    https.name = "Web";
    https.builtin = 1;
    https.first_protocol = https.last_protocol = 6;
    https.port_ranges = {PortRange(443, 443)};
    store_.Put(kGroupFile, kServiceStream, SerializeServiceStream({https}));

    ServiceTable table = GetServiceTable();
    ServiceGroup vnc;
    vnc.name = "VNC";
    vnc.first_protocol = vnc.last_protocol = 6;
    vnc.port_ranges = {PortRange(5900, 5900)};
    ASSERT_EQ(table.SetService(vnc), 0u);  // saves the table

    // Asked of a new table, not the one changed above. The built-in 80-81 and 8080-8081 come
    // merged with the stored 443; had the save for VNC left out that addition, 443 would be
    // missing.
    ServiceGroup web;
    GetServiceTable().FindService("Web", web);
    EXPECT_EQ(web.port_ranges, (std::vector<std::uint32_t>{PortRange(80, 81), PortRange(443, 443),
                                                           PortRange(8080, 8081)}));
    std::vector<std::string> custom;
    GetServiceTable().ListCustomNames(custom);
    EXPECT_EQ(custom, std::vector<std::string>{"VNC"});
}

TEST_F(FaultsTest, LongListStringsAreWrittenWhole) {
    // 16 + 2000 = 2016 characters, far beyond the 260-byte fixed fields of the type groups, so a
    // cut at such a size would show.
    const std::string long_url = "www.example.com/" + std::string(2000, 'a');
    AdapterGroup group;
    group.group_id = 1;
    group.allowed_url_groups = {long_url};
    group.recording_info = {{{}, {}, {long_url}}};
    ASSERT_TRUE(group.Save());
    AdapterGroup loaded;
    ASSERT_TRUE(loaded.Load(1));
    EXPECT_EQ(loaded.allowed_url_groups, std::vector<std::string>{long_url});
    EXPECT_EQ(loaded.recording_info[0].addresses, std::vector<std::string>{long_url});

    UserRecord user;
    user.id = 1004;
    // The short string after the long one shows that the reader finds where the next item starts.
    user.blocked_sites = {long_url, "short.example"};
    ASSERT_EQ(user.Save(), 0u);
    UserRecord read;
    ASSERT_EQ(GetUserRecord(1004, read), 0u);
    EXPECT_EQ(read.blocked_sites, user.blocked_sites);
}

TEST_F(FaultsTest, CategorySaveNeverCommitsAnEmptiedStream) {
    ContentCategory category;
    category.name = "Gambling";
    category.index1 = {"casino"};
    ASSERT_EQ(category.Save(), 0u);
    category.index1.push_back("poker");
    ASSERT_EQ(category.Save(), 0u);

    // Every image the stream ever held is a whole category: no empty intermediate commit.
    const auto history = store_.WriteHistory(kGroupFile, "Gambling.cat");
    // There is one image for each Save. Emptying the stream in a commit of its own would add
    // images and fail here.
    ASSERT_EQ(history.size(), 2u);
    for (const Bytes& image : history) {
        // A new object for each image, because the parser appends; with a shared one, casino from
        // the first image would hide an empty second image.
        ContentCategory read;
        EXPECT_TRUE(ParseContentCategoryStream(image, "Gambling", read));
        EXPECT_FALSE(read.index1.empty());
    }
    EXPECT_EQ(GetWebContentCategory("Gambling").index1, category.index1);
}

// A store whose trust file is held by the console for the first writes; the console commits its
// own list while it holds the file.
class BusyTrustStore final : public StreamStore {
public:
    explicit BusyTrustStore(testing::MemoryStreamStore& inner) : inner_(inner) {}
    Status ReadVerified(std::string_view f, std::string_view s, Bytes& out) override {
        return inner_.ReadVerified(f, s, out);
    }
    Status ReadUnverified(std::string_view f, std::string_view s, Bytes& out, bool& v) override {
        return inner_.ReadUnverified(f, s, out, v);
    }
    Status WriteWhole(std::string_view f, std::string_view s, std::span<const std::uint8_t> b,
                      bool reopen, WriteTrace trace) override {
        // With busy_writes_ at 3 the count goes 2, 1, 0 and all three writes are refused; the
        // fourth goes through. Writes to other files are not held up.
        if (f == kTrustFile && busy_writes_ > 0) {
            // The console commits during the last refusal, so a saver that read the lists earlier
            // and simply repeats its old bytes would wipe out the console's list.
            if (--busy_writes_ == 0) {
                TrustList console;
                console.name = "Console List";
                console.records.insert(testconfig::MakeTrustRecord("cc", "c.exe", 1));
                TrustListMap lists;
                Bytes current;
                // Starts from what is stored, so the console adds its list beside the others; if
                // nothing can be read, its own list is the only one.
                if (inner_.ReadVerified(kTrustFile, kTrustStream, current) == 0) {
                    (void)ParseTrustStream(current, lists);
                }
                lists[console.name] = console;
                inner_.Put(kTrustFile, kTrustStream, SerializeTrustStream(lists));
            }
            return kStatusUnavailable;
        }
        return inner_.WriteWhole(f, s, b, reopen, trace);
    }
    Status ListStreams(std::string_view f, std::vector<std::string>& names) override {
        return inner_.ListStreams(f, names);
    }
    Status DestroyStream(std::string_view f, std::string_view s) override {
        return inner_.DestroyStream(f, s);
    }
    int busy_writes_ = 3;

private:
    // Not owned; the wrapped store must live longer than this object.
    testing::MemoryStreamStore& inner_;
};

TEST_F(FaultsTest, TrustSaveRetriesWhileTheOtherWriterHoldsTheFile) {
    TrustList stored;
    stored.name = std::string(kDefaultTrustList);
    TrustRecord described = testconfig::MakeTrustRecord("aa", "a.exe", 1);
    stored.records.insert(described);
    ASSERT_EQ(SaveTrustList(kTrustFile, stored), 0u);

    BusyTrustStore busy(store_);
    SetStreamStore(&busy);
    // Carries a key and a state and otherwise what InitTrustRecord leaves, so the merge has to
    // take the rest from the stored record.
    TrustRecord verdict;
    InitTrustRecord(verdict);
    SetFixedField(verdict.key, "aa");
    verdict.state = 2;
    const TrustRecord added = testconfig::MakeTrustRecord("bb", "b.exe", 2);
    ASSERT_EQ(StoreAppTrustRecords(kDefaultTrustList, {verdict, added}, kTrustFile), 0u);
    // Zero shows that the save met all the refusals and went on trying, since it still returned 0.
    EXPECT_EQ(busy.busy_writes_, 0);
    // busy ends with this test, so the fixture's store is put back in force before the results are
    // read.
    SetStreamStore(&store_);

    const AppTrustTable table = OpenAppTrustTable(kTrustFile);
    ASSERT_EQ(table.lists().count("Console List"), 1u);  // the other writer's commit survives
    TrustList merged;
    (void)table.GetList(kDefaultTrustList, merged);
    ASSERT_EQ(merged.records.size(), 2u);
    TrustRecord expected = described;
    expected.state = 2;  // only the verdict changed
    // Whole records are compared byte for byte, so everything but the state must be as stored. The
    // record aa is expected ahead of bb.
    EXPECT_TRUE(SameBytes(*merged.records.begin(), expected));
    EXPECT_TRUE(SameBytes(*std::next(merged.records.begin()), added));
}

TEST_F(FaultsTest, FailedReadsAndOpensAreTracedInTheirOwnWords) {
    const std::string trace_path = platform::CurrentStatePaths().root + "/trace.log";
    // Searches the log from its start, so a line is recognized by its wording and stream name, not
    // by when it was written.
    const auto traced = [&](std::string_view line) {
        std::ifstream in(trace_path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        return text.find(line) != std::string::npos;
    };
    ByteWriter header;
    // Announces two records, while the resize below leaves room for one and a half, zero-filled.
    header.Record(AdapterStoreHeader{kAdapterStoreVersion, kAdapterStoreHeaderSize, 0,
                                     kAdapterStoreHeaderSize, 2 * sizeof(AdapterRecord)});
    Bytes one_and_a_half = header.Take();
    one_and_a_half.resize(one_and_a_half.size() + sizeof(AdapterRecord) * 3 / 2, 0);

    store_.Put(kAdapterFile, kAdapterStream, Bytes(12, 0));
    AdapterTable short_header;
    EXPECT_FALSE(short_header.Load());
    EXPECT_TRUE(
        traced("Error [Reached the end of the file.] reading 20 bytes from file "
               "adapters.dat"));

    store_.Put(kAdapterFile, kAdapterStream, one_and_a_half);
    AdapterTable short_record;
    // A cut in the second record costs only that record: the load succeeds with the first one.
    EXPECT_TRUE(short_record.Load());
    EXPECT_EQ(short_record.records().size(), 1u);
    EXPECT_TRUE(traced("Failed to get the adapter from the stream [adapters.dat]"));

    std::vector<std::uint32_t> ids;
    // The stream is present but marked unverified, and adap_2.agp is absent. The two are worded
    // differently: the second line carries a status code and has a space before its end. Neither
    // makes the listing fail; it just returns no ids.
    store_.Put(kGroupFile, "adap_1.agp", Bytes(12, 0), /*verified=*/false);
    ASSERT_EQ(ListAdapterGroups(ids), 0u);
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(traced("Error Opening stream adap_1.agp\r\n"));
    EXPECT_TRUE(traced("Error [80030002] Opening stream adap_2.agp \r\n"));
}

TEST_F(FaultsTest, AGroupStreamCutInsideAFixedRecordIsTracedWithTheRecordsLength) {
    const std::string trace_path = platform::CurrentStatePaths().root + "/trace.log";
    const auto trace_text = [&] {
        std::ifstream in(trace_path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    // The number is how many bytes come off the end: 18 of 28 leaves ten. The cases below cut
    // inside the last payload, so its header, with the full declared length, stays intact.
    const auto cut = [](Bytes stream, std::size_t keep) {
        stream.resize(stream.size() - keep);
        return stream;
    };
    const Bytes trust_settings(28, 7);
    struct Case {
        const char* what;
        Bytes stream;
        const char* traced;  // nullptr: the cut is silent
    };
    // Records of a fixed size (4, 28 and 1 bytes) are traced with the length wanted, not the
    // length left; string lists, texts and unknown records are cut without a word.
    const Case cases[] = {
        {"a u32 cut after two of its bytes",
         cut(RecordStream({{"Server Type", 4, Word(3)}, {"Record Mode", 4, Word(9)}}), 2),
         "Error [Reached the end of the file.] reading 4 bytes\r\n"},
        {"the trust settings cut after ten bytes",
         cut(RecordStream({{"Server Type", 4, Word(3)}, {"trust settings2", 28, trust_settings}}),
             18),
         "Error [Reached the end of the file.] reading 28 bytes\r\n"},
        {"a byte flag with no byte left",
         cut(RecordStream({{"Server Type", 4, Word(3)}, {"Erase Code", 1, Bytes{1}}}), 1),
         "Error [Reached the end of the file.] reading 1 bytes\r\n"},
        {"a string list is cut silently",
         cut(RecordStream({{"Server Type", 4, Word(3)}, {"Allowed Urls", 37, Bytes(37, 'a')}}), 30),
         nullptr},
        {"a text is cut silently",
         cut(RecordStream({{"Server Type", 4, Word(3)}, {"Adapter GrpName", 41, Bytes(41, 'a')}}),
             1),
         nullptr},
        {"a record of an unknown name is cut silently",
         cut(RecordStream({{"Server Type", 4, Word(3)}, {"Newer Record", 43, Bytes(43, 1)}}), 1),
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log grows from case to case, so its size is noted and only the text added by this
        // load is searched.
        const std::size_t before = trace_text().size();
        store_.Put(kGroupFile, "adap_1.agp", c.stream);
        AdapterGroup group;
        EXPECT_TRUE(group.Load(1));
        EXPECT_EQ(group.server_type, 3u);  // the records before the cut are read
        const std::string added = trace_text().substr(before);
        if (c.traced != nullptr) {
            EXPECT_NE(added.find(c.traced), std::string::npos) << added;
        } else {
            // The traced messages in the table all contain this word, so its absence shows that no
            // such message was written.
            EXPECT_EQ(added.find(" bytes"), std::string::npos) << added;
        }
    }
    // A whole stream traces nothing.
    const std::size_t before = trace_text().size();
    store_.Put(kGroupFile, "adap_1.agp", RecordStream({{"Server Type", 4, Word(3)}}));
    AdapterGroup group;
    EXPECT_TRUE(group.Load(1));
    EXPECT_EQ(trace_text().substr(before).find("reading"), std::string::npos);
}

TEST_F(FaultsTest, SharedAdapterCountIsClampedToTableAndMapping) {
    const auto block = [](std::size_t size, std::uint32_t capacity, std::uint32_t count) {
        // The buffer is first made large enough for both words, whatever size is asked for, and
        // cut afterwards; the copies would otherwise run past a short block.
        Bytes bytes(std::max<std::size_t>(size, kSharedAdapterEntriesOffset), 0);
        std::memcpy(bytes.data() + kSharedAdapterCapacityOffset, &capacity, 4);
        std::memcpy(bytes.data() + kSharedAdapterCountOffset, &count, 4);
        bytes.resize(size);  // the mapping may end anywhere
        return bytes;
    };
    const std::size_t full = kSharedGroupWordsOffset + 4 * 255;
    // The expected number is the least of the count, the capacity, the table's 255 entries and the
    // whole entries the mapping holds. In the third case 2 * 143 + 10 = 296 bytes give two entries
    // of 143 and a rest of 10 that is not used. In the last the mapping ends two bytes into the
    // count, so no entry is taken.
    const struct {
        const char* name;
        Bytes block;
        std::size_t records;
    } cases[] = {
        {"count beyond capacity", block(full, 255, 0xFFFFFFFF), 255},
        {"capacity beyond the table", block(full, 0xFFFFFFFF, 300), 255},
        {"mapping holds two entries", block(kSharedAdapterEntriesOffset + 2 * 143 + 10, 255, 50),
         2},
        {"smaller capacity", block(full, 1, 5), 1},
        {"mapping ends before the count", block(kSharedAdapterCountOffset + 2, 255, 5), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<AdapterRecord> list;
        AppendSharedAdapterRecords(c.block, list);
        EXPECT_EQ(list.size(), c.records);
    }
}

}  // namespace
}  // namespace nfx::storage
