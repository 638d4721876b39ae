/*
 * Runs the report writers end to end inside a test: Deliver injects an alert into the recording
 * back end, the session's callback reaches ForwardingHooks, which hands it to AdapterReports, and
 * StreamBytes reads the result back from the stores. TestServices takes the engine's place and
 * records calls made to it. SetUp builds these parts in order of dependence, and TearDown ends the
 * sessions first, then the writers, then the stores.
 */
#pragma once
// Test fixture of the report writers: a state root with the service's stores running, a manual
// clock, the recording back end of nfxsdk and one provisioned adapter (#1, user 1000) whose
// session is open, with the callbacks forwarded to the report writers.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/profile.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/nfxsdk/recording_backend.h"
#include "platform/registry/registry.h"
#include "service/host/adapters/adapter_sessions.h"
#include "service/host/reports/adapter_reports.h"
#include "service/host/stores/dfl_stores.h"
#include "service/host/stores/service_log.h"
#include "storage/storage_file.h"

namespace nfx::host::testing {

// The streams of a compound file as olefile lists them, sorted, on one line (or its error).
inline std::string OlefileListing(const std::string& path) {
    // Lists with a Python library rather than the project's own storage code, so the check does
    // not depend on that code. 2>&1 puts Python's error text in the result, where a comparison
    // shows it. print ends the line, so a file without streams gives a lone newline, not "".
    const std::string command = std::string(NFX_SYSTEM_PYTHON) +
                                " -c \"import olefile,sys; f=olefile.OleFileIO(sys.argv[1]); "
                                "print(' '.join(sorted('/'.join(e) for e in f.listdir())))\" " +
                                path + " 2>&1";
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    char buffer[512];
    while (p != nullptr && std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    if (p != nullptr) ::pclose(p);
    return out;
}

// 2026-03-05 14:07:09 UTC.
inline constexpr std::int64_t kTestUnixTime = 1'772'719'629;
inline constexpr std::uint8_t kAdapter = 1;

// The engine as the report writers see it: records what it is asked.
struct TestServices : ReportServices {
    std::mutex lock;  // guards everything below
    int monitor_suspends = 0;
    std::vector<std::string> tray_headlines;
    std::vector<AlertSlot> tray_slots;                   // as the notifier was handed them
    std::map<std::uint32_t, std::string> address_names;  // the host-name cache (host byte order)
    std::string CurrentUserName() override { return "alice"; }
    void PostTrayAlert(const NfxDriverAlert&, AlertSlot& slot) override {
        std::lock_guard guard(lock);
        tray_headlines.emplace_back(FieldView(slot.headline));
        // The slot is passed by reference, so a copy keeps its state as of this call.
        tray_slots.push_back(slot);
    }
    std::optional<std::string> ResolveAddressName(std::uint32_t address) override {
        std::lock_guard guard(lock);
        const auto found = address_names.find(address);
        if (found == address_names.end()) return std::nullopt;
        return found->second;
    }
    void SetMonitorSuspend() override {
        std::lock_guard guard(lock);
        ++monitor_suspends;
    }
};

// Forwards the session callbacks to the report writers.
struct ForwardingHooks : SessionHooks {
    // Not owned. SetUp points it at the writers before the sessions exist; the callbacks use it
    // without a null check.
    AdapterReports* reports = nullptr;
    void OnAlert(AdapterRecord&, const NfxDriverAlert& alert) override {
        reports->NFXAlertHandler(alert);
    }
    void OnMonitorFrame(AdapterRecord& record, std::uint32_t seconds, std::uint32_t microseconds,
                        std::span<const std::uint8_t> frame) override {
        reports->NFXMonitorHandler(record, seconds, microseconds, frame);
    }
    void ReadAdapterSettings(AdapterRecord&) override {}
};

// Members are destroyed in reverse order of declaration, so what others refer to comes first:
// backend before installed, log_lock and log_lines before the table whose callback uses them, and
// limits, keys, services and hooks before the reports and sessions built on them.
class ReportsTest : public ::testing::Test {
protected:
    platform::ScopedStateRoot root;
    platform::ManualClock clock{kTestUnixTime, 0};
    nfxsdk::RecordingBackend backend;
    nfxsdk::ScopedBackend installed{backend};
    std::mutex log_lock;  // guards log_lines
    std::vector<std::string> log_lines;
    AdapterTable table{[this](std::string_view source, std::string_view, std::string_view level,
                              const std::string& text) {
        std::lock_guard guard(log_lock);
        log_lines.push_back(std::string(source) + " " + std::string(level) + " " + text);
    }};
    LogLimits limits;
    CrcKeys keys = DefaultTestKeys();
    TestServices services;
    ForwardingHooks hooks;
    std::string home;
    std::unique_ptr<AdapterReports> reports;
    std::unique_ptr<AdapterSessions> sessions;
    AdapterPtr record;

    static CrcKeys DefaultTestKeys() {
        CrcKeys k;
        // Fixed, distinct bytes from 0x30 in steps of 5, up to 0x7B at i = 15, so results repeat
        // from run to run.
        for (std::size_t i = 0; i < 16; ++i) k.line[i] = static_cast<std::uint8_t>(0x30 + i * 5);
        return k;
    }

    // The clock and the home directory are in place before the stores start, and the back end has
    // its adapter before the table is initialized and the adapter bound. A failed ASSERT returns
    // early, which can leave sessions and reports null.
    void SetUp() override {
        ASSERT_TRUE(platform::SetPlatformProfile("xp"));
        platform::SetClock(&clock);
        home = root.path() + "/home";
        std::filesystem::create_directories(home);
        ResetServiceLogForTesting();
        SetServiceHomeDirectory(root.path());
        ASSERT_EQ(StartDflManager(home, ServiceLogHooks(64 * 1024)), DflSetupResult::kStarted);
        backend.SetAdapterIds({kAdapter});
        backend.SetHardwareAddress(kAdapter, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
        ASSERT_EQ(table.InitApplication(false), 0u);
        reports = std::make_unique<AdapterReports>(table, limits, keys, services);
        hooks.reports = reports.get();
        sessions = std::make_unique<AdapterSessions>(table, hooks);
        reg::Key key;
        ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine, GetAdapterParametersKey(kAdapter),
                                   reg::Access::kReadWrite, key),
                  0u);
        ASSERT_EQ(sessions->NfxBindAdapter(kAdapter), 0u);
        record = table.GetAdapterById(kAdapter);
        ASSERT_TRUE(record);
        {
            // Each lock is held in a block of its own, so the two are not held together here and
            // both are released before MeasureLogs gets the record.
            std::lock_guard profile(record->profile_lock);
            record->user_id = 1000;
            record->default_user_id = 1000;
        }
        {
            std::lock_guard data(record->data_lock);
            record->ip_count = 1;
            // Host byte order, with the first number in the top byte (0xC0 is 192), unlike the
            // network-order address in DriverAlert.
            record->addresses[0] = 0xC0A80102;  // 192.168.1.2
            record->masks[0] = 0xFFFFFF00;
            record->computer_name = "PC1";
        }
        reports->MeasureLogs(*record, LogInfoKind::kSessionStart);
    }

    void TearDown() override {
        // GoogleTest calls TearDown even after a failed SetUp, hence the check. Sessions go before
        // reports because their hooks call the report writers.
        if (sessions) sessions->TerminateAllSessions();
        sessions.reset();
        reports.reset();
        StopDflManager();
        ResetServiceLogForTesting();
        // The clock is a member of this fixture, so the global pointer must be cleared before the
        // fixture is destroyed.
        platform::SetClock(nullptr);
        platform::ResetPlatformProfile();
    }

    // Delivers through the back end and waits until the callback ran.
    void Deliver(const NfxDriverAlert& alert) {
        // A failed ASSERT here ends Deliver, not the calling test. Without the wait below, a
        // stream read straight after the injection could miss the alert.
        ASSERT_TRUE(backend.InjectAlert(kAdapter, alert));
        ASSERT_TRUE(backend.WaitDelivered(
            kAdapter, std::chrono::milliseconds(platform::ScaleTimeout(20000))));
    }

    // A driver alert of code with the days-and-milliseconds time of the clock's present.
    NfxDriverAlert DriverAlert(std::uint8_t code, std::string_view text1 = "",
                               std::string_view text2 = "") {
        NfxDriverAlert alert{};
        alert.adapter_number = kAdapter;
        alert.code = code;
        alert.flags = 0x8000;
        // The time is two 32-bit values: milliseconds since midnight, then days since 1980-01-01,
        // which is day 3,652 of Unix time. At kTestUnixTime they are 50,829,000 (14:07:09) and
        // 20,517 - 3,652 = 16,865.
        const std::int64_t now = clock.UnixTime();
        const auto milliseconds = static_cast<std::uint32_t>(now % 86'400 * 1000);
        const auto days = static_cast<std::uint32_t>(now / 86'400 - 3'652);
        std::memcpy(alert.time, &milliseconds, 4);
        std::memcpy(alert.time + 4, &days, 4);
        alert.address = 0x0A01A8C0;  // 192.168.1.10 in network order
        SetField(alert.text1, text1);
        SetField(alert.text2, text2);
        return alert;
    }

    // The bytes of a stream of a running store ("" when it does not exist).
    static std::string StreamBytes(std::string_view store, const std::string& name) {
        // An unavailable store, a failed read and an empty stream also give "", so a caller cannot
        // tell these cases apart.
        const ScopedDflStore held(store);
        if (!held) return {};
        std::unique_ptr<storage::StorageStream> stream;
        if (held.file()->OpenStream(name, storage::kModeRead, &stream) != 0) return {};
        std::uint32_t size = 0;
        if (stream->GetSize(&size) != 0 || stream->Seek(0, nullptr, 0) != 0) return {};
        std::string bytes(size, '\0');
        std::uint32_t read = 0;
        if (size != 0 && stream->Read(bytes.data(), size, &read) != 0) return {};
        return bytes;
    }

    // Only text ended by a newline counts: "a\nb" gives just "a", since the unfinished last line
    // is dropped, while "\n\n" gives two empty lines.
    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            if (end == std::string::npos) break;
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    // Returns a copy taken under the lock, so a test can go through it while the table's callback
    // adds lines.
    std::vector<std::string> LogLines() {
        std::lock_guard guard(log_lock);
        return log_lines;
    }
};

}  // namespace nfx::host::testing
