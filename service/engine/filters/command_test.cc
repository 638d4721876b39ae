// Driver filter commands through the recording back end of the driver library: the buffers each
// call carries, their sizes and layouts, and the failure paths.
#include "service/engine/filters/command.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/trace_log.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/nfxsdk/recording_backend.h"
#include "platform/registry/registry.h"
#include "service/engine/filters/filter_translation.h"

namespace nfx::engine {
namespace {

using nfxsdk::RecordedCall;

class CommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        common::ResetTraceLogForTesting();
        trace_path_ = root_.path() + "/trace.log";
        common::InitTraceLog(trace_path_, 0xF, 10'000'000);
        ASSERT_EQ(registerUserAgent(&agent_, NFX_DEVICE_NAME), 0u);
        session_.adapter_number = 3;
        session_.driver_handle = agent_.driver_handle;
        session_.meter_buffer_size = 4;
        ASSERT_EQ(startSession(&session_), 0u);
        backend_.ClearCalls();
    }
    void TearDown() override {
        if (session_.session_handle != 0) (void)stopSession(&session_);
        common::ResetTraceLogForTesting();
    }
    [[nodiscard]] std::string Trace() const {
        std::ifstream file(trace_path_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    std::vector<RecordedCall> Calls(const std::string& name) const {
        std::vector<RecordedCall> out;
        for (const RecordedCall& c : backend_.Calls()) {
            if (c.name == name) out.push_back(c);
        }
        return out;
    }

    platform::ScopedStateRoot root_;
    std::string trace_path_;
    nfxsdk::RecordingBackend backend_;
    nfxsdk::ScopedBackend installed_{backend_};
    NfxAgentBlock agent_{};
    NfxSessionBlock session_{};
};

class FakeServices : public AdapterServices {
public:
    bool IsDriverAdapter(std::uint8_t instance) override { return instance == listed; }
    NfxSessionBlock* GetActiveAdapter(std::uint8_t) override { return session; }
    ResultCode ReadLogLimits(std::uint8_t, LogLimitWords& service,
                             LogLimitWords& buffers) override {
        service = {1, 2, 3};
        buffers = {4, 5, 6};
        return log_status;
    }
    ResultCode WriteLogLimits(std::uint8_t, const LogLimitWords&, const LogLimitWords&) override {
        return log_status;
    }
    std::uint8_t listed = 3;
    NfxSessionBlock* session = nullptr;
    ResultCode log_status = 0;
    bool SaveFeatureControls(std::uint8_t instance, const FeatureControls& controls) override {
        saved.emplace_back(instance, controls);
        return failing != 1;
    }
    bool LoadFeatureControls() override { return failing != 2; }
    std::uint32_t ActivateFeatureControls() override { return failing == 3 ? 5 : 0; }
    void ResumeMonitorLog(std::uint8_t instance) override {
        ++resumed;
        recording_instance = instance;
    }
    void CloseMonitorLog(std::uint8_t instance) override {
        ++closed;
        recording_instance = instance;
    }
    int failing = 0;
    std::vector<std::pair<std::uint8_t, FeatureControls>> saved;
    int resumed = 0, closed = 0;
    int recording_instance = -1;  // the instance of the last recording call
};

TEST_F(CommandTest, ClosedSessionRefusesEveryOperationWithoutACall) {
    NfxSessionBlock closed = session_;
    closed.session_handle = 0;
    FakeServices services;
    Command command(3, &closed, &services);
    EXPECT_FALSE(command.active());
    FilterRule rule;
    std::vector<std::uint32_t> in, out;
    EXPECT_EQ(command.SetFilter(rule, 0), 0x80041007u);
    EXPECT_EQ(command.EditFilter(rule, 0), 0x80041007u);
    EXPECT_EQ(command.DeleteFilter(5), 0x80041007u);
    EXPECT_EQ(command.SetFilterList(FilterRuleSet{}), 0x80041007u);
    EXPECT_EQ(command.QueryFilterIds(in, out), 0x80041007u);
    EXPECT_EQ(command.PurgeFilters(), 0x80041007u);
    EXPECT_EQ(command.SetFileTypeList({"exe"}, true), 0x80041007u);
    EXPECT_EQ(command.SetContentTypeList({"text/html"}), 0x80041007u);
    EXPECT_EQ(command.SetPromiscuous(true), 0x80041008u);
    EXPECT_EQ(command.ResetPromiscuous(true), 0x80041008u);
    EXPECT_EQ(command.ResetInboundConnections(), 0x80041008u);
    EXPECT_EQ(command.ApplySystemFeatures(ContentTypeList{}), 0x80041008u);
    EXPECT_TRUE(backend_.Calls().empty());
    EXPECT_NE(Trace().find("Command: Could not get ADAPTER_DATA for instance [3]"),
              std::string::npos);
    EXPECT_NE(Trace().find("-E-"), std::string::npos);
    EXPECT_NE(Trace().find("Command: Invalid adapter instance [3]"), std::string::npos);
}

TEST_F(CommandTest, BufferSizesAndLayouts) {
    backend_.SetMaxFilters(10);
    backend_.SetFilterIds(3, 0, {7, 9});
    backend_.SetFilterIds(3, 1, {0x000B0000});
    Command command(3, &session_);

    FilterRule rule;
    rule.id = 0x000B0000;
    rule.direction = 1;
    rule.reference_id = 0x000C0000;
    rule.host_names = {"www.example.com", "10.0.0.1"};
    ASSERT_EQ(command.SetFilter(rule, 2), 0u);
    std::vector<std::string> file_types;
    for (int i = 0; i < 64; ++i)
        file_types.push_back(std::string(13, 'a') + std::to_string(i % 10) + char('a' + i / 10));
    ASSERT_EQ(command.SetFileTypeList(file_types, true), 0u);
    ASSERT_EQ(command.SetFileTypeList({"exe", "sixteen-chars-xx", "pdf"}, false), 0u);
    ASSERT_EQ(command.SetContentTypeList({"text/html"}), 0u);
    std::vector<std::uint32_t> in, out;
    ASSERT_EQ(command.QueryFilterIds(in, out), 0u);
    EXPECT_EQ(in, (std::vector<std::uint32_t>{7, 9}));
    EXPECT_EQ(out, (std::vector<std::uint32_t>{0x000B0000}));

    const auto set = Calls("setFilter");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].bytes, FilterCommandBuffer(rule, 2));
    EXPECT_EQ(set[0].bytes.size(), 19u + 1076u + 29u);
    EXPECT_EQ(set[0].bytes[1], 1) << "direction";
    EXPECT_EQ(set[0].bytes[2], 2) << "placement";
    EXPECT_EQ(set[0].bytes[11], 1) << "state";

    const auto iat = Calls("setIATList");
    ASSERT_EQ(iat.size(), 1u);
    ASSERT_EQ(iat[0].bytes.size(), 1090u);
    EXPECT_EQ(iat[0].bytes[0] | iat[0].bytes[1] << 8, 64) << "64 names of 15 fill the list";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&iat[0].bytes[2 + 63 * 16])),
              file_types[63]);
    EXPECT_EQ(iat[0].bytes[2 + 64 * 16 + 63], 15);
    const auto ift = Calls("setIFTList");
    ASSERT_EQ(ift.size(), 1u);
    EXPECT_EQ(ift[0].bytes[0], 2) << "a name over 15 characters is skipped, not cut";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&ift[0].bytes[2 + 16])), "pdf");
    const auto ict = Calls("setICTList");
    ASSERT_EQ(ict.size(), 1u);
    EXPECT_EQ(ict[0].bytes.size(), 16642u);
    EXPECT_EQ(ict[0].bytes[2 + 256 * 64], 9);
    const auto query = Calls("queryFilterListOids");
    ASSERT_EQ(query.size(), 2u);
    EXPECT_EQ(query[0].bytes.size(), 8u + 4u * 10u);
    EXPECT_EQ(query[0].bytes[0], 3);
    EXPECT_EQ(query[1].bytes[1], 1);
}

TEST_F(CommandTest, TypeListsCutAtTheirSlotCounts) {
    std::vector<std::string> many(300, "text/x");
    many.push_back(std::string(64, 'c'));
    const auto list = ContentTypeListBuffer(many);
    EXPECT_EQ(list[0] | list[1] << 8, 256);
    const auto files = FileTypeListBuffer(std::vector<std::string>(65, "exe"));
    EXPECT_EQ(files[0], 64);
    EXPECT_NE(Trace().find("Command: file type list cut at 64 names"), std::string::npos);
}

TEST_F(CommandTest, FilterListInboundFailureNeverSendsOutbound) {
    FilterRuleSet set;
    for (std::uint32_t id : {1u, 2u}) {
        FilterRule r;
        r.id = id;
        r.direction = id - 1;
        (id == 1 ? set.inbound : set.outbound).push_back(id);
        set.rules[id] = r;
    }
    Command command(3, &session_);
    ASSERT_EQ(command.SetFilterList(set), 0u);
    auto lists = Calls("setFilterList");
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0].bytes[0], 3);
    EXPECT_EQ(lists[0].bytes[1], 0);
    EXPECT_EQ(lists[1].bytes[1], 1);
    EXPECT_EQ(lists[0].bytes.size(), 4u + 12u + 1076u);

    backend_.ClearCalls();
    backend_.ScriptResult("setFilterList", 0x1234);
    EXPECT_EQ(command.SetFilterList(set), 0x1234u);
    EXPECT_EQ(Calls("setFilterList").size(), 1u);
    EXPECT_NE(Trace().find("Command: Failed to set inbound filters"), std::string::npos);
}

// The driver's name table holds as many host names as it wrote back when it started: lists that
// name more distinct ones (a name in two rules or in another case counts once) are not sent.
TEST_F(CommandTest, FilterListsPastTheDriversNameTableAreNotSent) {
    const auto set_of = [](std::vector<std::vector<std::string>> hosts) {
        FilterRuleSet set;
        std::uint32_t id = 1;
        for (auto& names : hosts) {
            FilterRule r;
            r.id = id;
            r.host_names = std::move(names);
            set.inbound.push_back(id);
            set.rules[id++] = r;
        }
        return set;
    };
    const struct Case {
        const char* name;
        std::optional<std::uint32_t> slots;
        FilterRuleSet set;
        std::uint32_t result;
    } cases[] = {
        {"no size written: no check", std::nullopt, set_of({{"a.example", "b.example"}}), 0},
        {"as many names as slots", 2, set_of({{"a.example"}, {"b.example"}}), 0},
        {"a name twice and in another case counts once", 2,
         set_of({{"a.example", "b.example"}, {"A.Example"}}), 0},
        {"one name more than the slots", 2, set_of({{"a.example", "b.example"}, {"c.example"}}),
         NFX_ERROR_INVALID_PARAMETER},
    };
    Command command(3, &session_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reg::Key key;
        ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine,
                                   "SYSTEM\\CurrentControlSet\\Services\\VxD\\Velmora",
                                   reg::Access::kReadWrite, key),
                  0u);
        if (c.slots) {
            ASSERT_EQ(key.SetDword("MaxFilteredURLs", *c.slots), 0u);
        } else {
            (void)key.DeleteValue("MaxFilteredURLs");
        }
        backend_.ClearCalls();
        std::array<std::size_t, 2> sent{};
        EXPECT_EQ(command.SetFilterList(c.set, &sent), c.result);
        EXPECT_EQ(Calls("setFilterList").size(), c.result == 0 ? 2u : 0u);
        EXPECT_EQ(sent[0], c.set.inbound.size()) << "the records are counted either way";
    }
    EXPECT_NE(Trace().find("Command: 3 host names for instance [3], more than the 2 the driver "
                           "holds; the filters in force stay"),
              std::string::npos);
}

TEST_F(CommandTest, FailedMaximumQueryFailsTheIdQuery) {
    backend_.SetFilterIds(3, 0, {7});
    backend_.ScriptResult("queryMaxFilters", 0x55);
    Command command(3, &session_);
    std::vector<std::uint32_t> in, out;
    EXPECT_EQ(command.QueryFilterIds(in, out), 0x55u);
    EXPECT_TRUE(Calls("queryFilterListOids").empty());
}

TEST_F(CommandTest, FeatureStepsFailWithTheirOwnCodes) {
    struct Case {
        int failing_step;
        const char* failing_call;
        std::uint32_t code;
    } cases[] = {
        {1, nullptr, 0x80041009},
        {2, nullptr, 0x80041010},
        {3, nullptr, 0x80041011},
        {0, "setIATList", 0x80041012},
        {0, "setIFTList", 0x80041013},
        {0, "setICTList", 0x80041029},
        {0, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        backend_.ClearCalls();
        FakeServices services;
        services.failing = c.failing_step;
        if (c.failing_call != nullptr) backend_.ScriptResult(c.failing_call, 0x99);
        Command command(3, &session_, &services);
        ContentTypeList features;
        features.attachment_file_types = {"exe"};
        EXPECT_EQ(command.ApplySystemFeatures(features), c.code);
    }
    // Empty exclusion and scan lists take the defaults.
    const auto ift = Calls("setIFTList");
    ASSERT_FALSE(ift.empty());
    EXPECT_EQ(ift.back().bytes[0], 10);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&ift.back().bytes[2])), "pdf");
}

// The policy's block-unsolicited and reports-on flags become the adapter's inbound-connections
// option and activity-record mode, saved before they are loaded and handed to the driver.
TEST_F(CommandTest, SystemFeaturesSaveTheAdaptersFeatureControls) {
    struct Case {
        std::uint8_t block_unsolicited, reports_on;
        FeatureControls saved;
    } cases[] = {
        {0, 0, {0, 0}}, {1, 0, {1, 0}}, {0, 1, {0, 1}},
        {1, 1, {1, 1}}, {2, 7, {1, 1}},  // any set flag is "on"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.block_unsolicited} << " " << int{c.reports_on});
        FakeServices services;
        Command command(3, &session_, &services);
        ContentTypeList features;
        features.block_unsolicited = c.block_unsolicited;
        features.reports_on = c.reports_on;
        EXPECT_EQ(command.ApplySystemFeatures(features), 0u);
        ASSERT_EQ(services.saved.size(), 1u);
        EXPECT_EQ(services.saved[0].first, 3u) << "the command's own adapter";
        EXPECT_EQ(services.saved[0].second, c.saved);
    }
}

TEST_F(CommandTest, ApplicationFilterEditsNameOnlyIdsTheDriverHolds) {
    Command command(3, &session_);
    EXPECT_EQ(command.EditApplicationFilters({0x0A000001}, {}, {1, 2}), 0u);
    EXPECT_EQ(command.EditApplicationFilters({0x0A000001}, {{5, {80}}}, {1, 2}), 0u);
    EXPECT_TRUE(Calls("editApplicationFilter").empty());
    ASSERT_EQ(command.EditApplicationFilters({0x0A000001, 0x0A000002}, {{1, {80, 443}}, {5, {25}}},
                                             {1, 2}),
              0u);
    const auto edits = Calls("editApplicationFilter");
    ASSERT_EQ(edits.size(), 1u);
    const std::vector<std::uint8_t> expected = {3, 1, 0,                  // instance, count
                                                1, 0, 0,  0,              // id 1
                                                2, 0, 80, 0,    0xBB, 1,  // ports
                                                2, 0,                     // addresses
                                                1, 0, 0,  0x0A, 2,    0, 0, 0x0A};
    EXPECT_EQ(edits[0].bytes, expected);
}

TEST_F(CommandTest, PromiscuousModeAndTheRecordingStream) {
    FakeServices services;
    Command command(3, &session_, &services);
    EXPECT_EQ(command.SetPromiscuous(false), 0u);
    EXPECT_TRUE(Calls("setPromiscuousMode").empty());
    EXPECT_EQ(services.resumed, 1);
    EXPECT_EQ(services.recording_instance, 3) << "the adapter's own recording";
    services.recording_instance = -1;
    EXPECT_EQ(command.SetPromiscuous(true), 0u);
    EXPECT_EQ(command.ResetPromiscuous(true), 0u);
    EXPECT_EQ(services.closed, 1);
    EXPECT_EQ(services.recording_instance, 3);
    const auto calls = Calls("setPromiscuousMode");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].arguments, calls[1].arguments);
}

TEST_F(CommandTest, LogLimitFailuresAreLoggedAndReturned) {
    FakeServices services;
    services.session = &session_;
    LogLimitWords service{}, buffers{};
    Command command(3, services);
    ASSERT_TRUE(command.active());
    ASSERT_EQ(command.ReadLogLimits(service, buffers), 0u);
    EXPECT_EQ(buffers, (LogLimitWords{4, 5, 6}));
    services.log_status = kResultAdapterNotFound;
    EXPECT_EQ(command.ReadLogLimits(service, buffers), kResultAdapterNotFound);
    EXPECT_EQ(command.WriteLogLimits(service, buffers), kResultAdapterNotFound);
    EXPECT_NE(Trace().find("Command: Failed to write log limits for instance [3]"),
              std::string::npos);
    // Without the host's services nothing can be read or stored.
    Command bare(3, &session_);
    EXPECT_EQ(bare.ReadLogLimits(service, buffers), kResultInvalidAdapter);
    EXPECT_EQ(bare.WriteLogLimits(service, buffers), kResultInvalidAdapter);
    EXPECT_TRUE(backend_.Calls().empty());
}

}  // namespace
}  // namespace nfx::engine
