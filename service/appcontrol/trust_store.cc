#include "service/appcontrol/trust_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "common/trace_log.h"
#include "platform/base/clock.h"
#include "platform/base/thread_priority.h"
#include "service/appcontrol/application_data.h"
#include "service/appcontrol/driver_channel.h"
#include "service/appcontrol/version_info.h"
#include "storage/records/app_trust.h"
#include "storage/records/stream_store.h"
#include "storage/storage_manager.h"

namespace nfx::appcontrol {
namespace {

struct WriterState {
    std::mutex writer_lock;   // one write at a time; taken before pending_lock
    std::mutex pending_lock;  // guards pending, last_write_tick, running_writers
    std::deque<storage::TrustRecord> pending;
    std::uint64_t last_write_tick = 0;
    int running_writers = 0;
    std::condition_variable writers_done;
};

WriterState& Writer() {
    static WriterState* state = new WriterState;  // outlives writer threads at exit
    return *state;
}

template <std::size_t N>
void CopyText(char (&field)[N], std::string_view text) {
    const std::size_t n = std::min(text.size(), N - 1);
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), n);
}

// Takes every pending record and merges it into the store; writer lock held by the caller.
bool WriteLocked(WriterState& state) {
    std::vector<storage::TrustRecord> records;
    {
        std::lock_guard lock(state.pending_lock);
        if (state.pending.empty()) return true;
        records.assign(state.pending.begin(), state.pending.end());
        state.pending.clear();
    }
    const storage::Status status =
        storage::StoreAppTrustRecords(storage::kDefaultTrustList, records, storage::kTrustFile);
    // The manager keeps an instance per thread: let go of this thread's, so that a writer thread
    // leaves nothing behind and the next write on this thread sees the console's changes.
    storage::StorageManager::Instance().Close(storage::StoragePath(storage::kTrustFile));
    if (status != 0) {
        common::TraceLog(common::kTraceError, "Unable to store trust status for apps ");
        std::lock_guard lock(state.pending_lock);
        state.pending.insert(state.pending.begin(), records.begin(), records.end());
        return false;
    }
    if (auto data = ApplicationData::Instance()) data->SetTrustedAppRecords(std::move(records));
    return true;
}

}  // namespace

std::string FormatFileTime(int year, int month, int day, int hour, int minute, int second) {
    const char* half = hour >= 12 ? "PM" : "AM";
    const int shown = hour > 12 ? hour - 12 : hour;
    char text[64];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d %s", year, month, day, shown,
                  minute, second, half);
    return text;
}

bool MakeTrustRecord(std::uint8_t kind, std::uint8_t state, const DriverMessage& source,
                     storage::TrustRecord& out) {
    auto data = ApplicationData::Instance();
    if (!data) {
        common::TraceLog(common::kTraceError, "AppHandler: Unable to acquire application data");
        return false;
    }
    storage::TrustRecord record;
    storage::InitTrustRecord(record);
    const std::string name = MessageName(source);
    const std::string path = MessageText(source);
    CopyText(record.name, name);
    CopyText(record.path, path);
    const std::string key = MakeAppKey(name, MessageDigest(source)).substr(0, 32);
    CopyText(record.key, key);
    record.state = state;
    record.kind = kind;
    if (!key.empty()) {
        if (auto version = ReadVersionInfo(path)) {
            std::string description = version->description.substr(0, 199);
            while (!description.empty() && description.back() == ' ') description.pop_back();
            CopyText(record.description, description);
            CopyText(record.company, version->company);
            const auto& v = version->version;
            if (v[0] || v[1] || v[2] || v[3]) {
                char text[32];
                std::snprintf(text, sizeof text, "%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
                CopyText(record.version, text);
            }
        }
        struct stat info;
        if (::stat(path.c_str(), &info) == 0) {
            std::tm local{};
            const time_t when = info.st_mtime;
            if (localtime_r(&when, &local)) {
                CopyText(record.file_time,
                         FormatFileTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                        local.tm_hour, local.tm_min, local.tm_sec));
            }
        }
    }
    out = record;
    return true;
}

void AddTrustItem(std::uint8_t kind, std::uint8_t state, const DriverMessage& source) {
    storage::TrustRecord record;
    if (!MakeTrustRecord(kind, state, source, record)) {
        common::TraceLog(common::kTraceError, "Failed to add new item for [%s]",
                         MessageText(source).c_str());
        return;
    }
    ApplicationData::Instance()->AddTrustedApp(record);
    QueueTrustStoreWrite(record);
}

void QueueTrustStoreWrite(const storage::TrustRecord& record) {
    WriterState& state = Writer();
    const std::uint64_t now = platform::TickCount64();
    {
        std::lock_guard lock(state.pending_lock);
        if (state.last_write_tick == 0) state.last_write_tick = now;
        state.pending.push_back(record);
        if (state.pending.size() < kTrustBatchRecords &&
            now - state.last_write_tick < kTrustBatchMs) {
            std::vector<storage::TrustRecord> copy(state.pending.begin(), state.pending.end());
            ApplicationData::Instance()->SetTrustedAppRecords(std::move(copy));
            return;
        }
    }
    StartTrustStoreWrite();
}

void StartTrustStoreWrite() {
    WriterState& state = Writer();
    {
        std::lock_guard lock(state.pending_lock);
        state.last_write_tick = platform::TickCount64();
        ++state.running_writers;
    }
    std::thread([&state] {
        platform::ResetThreadPriorityToProcess();  // not the priority of the thread that queued
        (void)TrustStoreWriter();
        std::lock_guard lock(state.pending_lock);
        --state.running_writers;
        state.writers_done.notify_all();
    }).detach();
}

bool TrustStoreWriter() {
    WriterState& state = Writer();
    std::lock_guard writer(state.writer_lock);
    return WriteLocked(state);
}

bool FlushTrustStore() {
    // Writer lock first, as the writer threads take it: a flush waits for a running writer.
    return TrustStoreWriter();
}

void LoadTrustStore() {
    auto data = ApplicationData::Instance();
    if (!data) return;
    storage::TrustList list;
    const storage::Status status =
        storage::LoadTrustList(storage::kTrustFile, storage::kDefaultTrustList, list);
    storage::StorageManager::Instance().Close(storage::StoragePath(storage::kTrustFile));
    if (status == 0) data->LoadTrustedApps(list);
}

std::size_t PendingTrustRecords() {
    WriterState& state = Writer();
    std::lock_guard lock(state.pending_lock);
    return state.pending.size();
}

void WaitForTrustWriters() {
    WriterState& state = Writer();
    std::unique_lock lock(state.pending_lock);
    state.writers_done.wait(lock, [&] { return state.running_writers == 0; });
}

void ResetTrustStoreForTesting() {
    WaitForTrustWriters();
    WriterState& state = Writer();
    std::lock_guard lock(state.pending_lock);
    state.pending.clear();
    state.last_write_tick = 0;
}

}  // namespace nfx::appcontrol
