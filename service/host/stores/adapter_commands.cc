#include "service/host/stores/adapter_commands.h"

#include <algorithm>
#include <mutex>

#include "common/trace_log.h"
#include "service/engine/named_objects.h"
#include "service/host/adapters/adapter_settings.h"
#include "service/host/stores/service_settings.h"

namespace nfx::host {
namespace {

constexpr std::uint32_t kNoRecord = 1;  // of the adapter buffer-size calls

engine::ResultCode BufferSizesResult(std::uint32_t status) {
    if (status == 0) return engine::kResultSuccess;
    return status == kNoRecord ? engine::kResultAdapterNotFound : engine::kResultGeneralFailure;
}

}  // namespace

HostAdapterServices::HostAdapterServices(AdapterTable& table, const LogLimits& limits,
                                         AdapterSessions* sessions)
    : table_(table), limits_(limits), sessions_(sessions) {}

bool HostAdapterServices::IsDriverAdapter(std::uint8_t instance) {
    return table_.IsDriverAdapter(instance);
}

NfxSessionBlock* HostAdapterServices::GetActiveAdapter(std::uint8_t instance) {
    AdapterPtr record = table_.GetAdapterById(instance);
    if (record == nullptr || record->session.session_handle == 0) return nullptr;
    NfxSessionBlock* block = &record->session;
    held_.push_back(std::move(record));
    return block;
}

std::vector<std::uint32_t> HostAdapterServices::AdapterAddresses(std::uint8_t instance) {
    const AdapterPtr record = table_.GetAdapterById(instance);
    if (record == nullptr || record->session.session_handle == 0) return {};
    std::lock_guard lock(record->data_lock);
    const std::size_t count = std::min<std::size_t>(record->ip_count, record->addresses.size());
    return {record->addresses.begin(),
            record->addresses.begin() + static_cast<std::ptrdiff_t>(count)};
}

engine::ResultCode HostAdapterServices::ReadLogLimits(std::uint8_t instance,
                                                      engine::LogLimitWords& service,
                                                      engine::LogLimitWords& buffers) {
    const LogLimitTriple triple = GetLogSizeLimits(limits_);
    service = {triple.alert_kb, triple.activity_kb, triple.recording_kb};
    AdapterBufferSizes sizes;
    const std::uint32_t status = GetAdapterBufferSizes(table_, instance, sizes);
    if (status != 0) {
        buffers = {};
        return BufferSizesResult(status);
    }
    buffers = {sizes.alert, sizes.meter, sizes.packet};
    return engine::kResultSuccess;
}

engine::ResultCode HostAdapterServices::WriteLogLimits(std::uint8_t instance,
                                                       const engine::LogLimitWords& service,
                                                       const engine::LogLimitWords& buffers) {
    engine::ResultCode result = engine::kResultSuccess;
    if (const std::uint32_t status =
            SetLogSizeLimits(LogLimitTriple{service[0], service[1], service[2]});
        status != 0) {
        common::TraceLog(common::kTraceError, "Command: Failed to store log-size limits [%u]",
                         status);
        result = engine::kResultGeneralFailure;
    }
    if (const std::uint32_t status = SetAdapterBufferSizes(
            table_, instance, AdapterBufferSizes{buffers[0], buffers[1], buffers[2]});
        status != 0) {
        common::TraceLog(common::kTraceError,
                         "Command: Failed to store buffer sizes of adapter instance [%d] [%u]",
                         instance, status);
        if (result == engine::kResultSuccess) result = BufferSizesResult(status);
    }
    return result;
}

engine::ResultCode HostAdapterServices::ProvisionAdapter(std::uint8_t instance,
                                                         const engine::LogLimitWords& buffers,
                                                         std::uint32_t group) {
    if (sessions_ == nullptr) return engine::kResultNotImplemented;
    const AdapterPtr record = table_.GetAdapterById(instance);
    if (record != nullptr && record->session.session_handle != 0) return engine::kResultSuccess;
    engine::ResultCode result = engine::kResultSuccess;
    if (record != nullptr && !record->provisioned) {
        if (!CreateAdapterParameters(instance)) {
            common::TraceLog(common::kTraceError,
                             "Command: Failed to register adapter instance [%d]", instance);
            result = engine::kResultRegisterAdapter;
        }
        (void)SetAdapterBufferSizes(table_, instance,
                                    AdapterBufferSizes{buffers[0], buffers[1], buffers[2]});
        (void)SetAdapterInfo(table_, instance, group);
    }
    if (sessions_->AddNFXAdapter(instance) != 0) {
        common::TraceLog(common::kTraceError, "Command: Failed to provision adapter instance [%d]",
                         instance);
        result = engine::kResultAddAdapter;
    }
    return result;
}

engine::ResultCode HostAdapterServices::UnprovisionAdapter(std::uint8_t instance) {
    if (sessions_ == nullptr) return engine::kResultNotImplemented;
    const AdapterPtr record = table_.GetAdapterById(instance);
    if (record == nullptr || !record->provisioned) return engine::kResultSuccess;
    if (!DeleteAdapterParameters(instance)) {
        common::TraceLog(common::kTraceError, "Command: Failed to deregister adapter instance [%d]",
                         instance);
    }
    if (record->session.session_handle != 0 && sessions_->DeleteNFXAdapter(instance) != 0) {
        common::TraceLog(common::kTraceError,
                         "Command: Failed to unprovision adapter instance [%d]", instance);
        return engine::kResultDeleteAdapter;
    }
    // Without a session there is nothing to end: the record is left unprovisioned as it is.
    if (record->session.session_handle == 0) record->provisioned = false;
    return engine::kResultSuccess;
}

engine::ResultCode HostAdapterServices::ExportActivityRecords(std::uint8_t instance) {
    const AdapterPtr record = table_.GetAdapterById(instance);
    if (record == nullptr || record->session.session_handle == 0) {
        return engine::kResultInvalidAdapter;
    }
    engine::Factory& factory = engine::Factory::Instance();
    if (!factory.HasSharedBlock()) return engine::kResultSharedMemory;
    return host::ExportActivityRecords(table_, lookups_, instance, factory.GetSharedBlock());
}

}  // namespace nfx::host
