#include "service/engine/filters/command.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "common/trace_log.h"
#include "platform/base/little_endian.h"
#include "platform/registry/registry.h"
#include "service/engine/filters/filter_translation.h"

namespace nfx::engine {
namespace {

using common::kTraceError;
using common::kTraceWarning;
using common::TraceLog;

// The packet-filter driver writes the size of its host-name table here when it starts.
constexpr std::string_view kDriverKey = "SYSTEM\\CurrentControlSet\\Services\\VxD\\Velmora";
constexpr std::string_view kDriverNameSlots = "MaxFilteredURLs";

// The host names of the set as the driver's name table holds them (lower case, once each);
// counted one by one only when the rules' lists together pass `limit`.
std::size_t HostNamesOf(const FilterRuleSet& set, std::size_t limit) {
    std::size_t total = 0;
    for (const auto& [id, rule] : set.rules) total += rule.host_names.size();
    if (total <= limit) return total;
    std::unordered_set<std::string> names;
    names.reserve(total);
    for (const auto& [id, rule] : set.rules) {
        for (std::string name : rule.host_names) {
            for (char& c : name) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            names.insert(std::move(name));
        }
    }
    return names.size();
}

void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::size_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Append16(std::vector<std::uint8_t>& b, std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Append32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::vector<std::uint8_t> TypeListBuffer(const std::vector<std::string>& names, std::size_t slots,
                                         std::size_t width, const char* what) {
    std::vector<std::uint8_t> b(2 + slots * width + slots, 0);
    std::size_t n = 0;
    for (const std::string& name : names) {
        if (name.size() >= width) {
            TraceLog(kTraceWarning, "Command: Skipped %s [%s] longer than %zu characters", what,
                     name.c_str(), width - 1);
            continue;
        }
        if (n == slots) {
            TraceLog(kTraceWarning, "Command: %s list cut at %zu names", what, slots);
            break;
        }
        std::memcpy(b.data() + 2 + n * width, name.data(), name.size());
        b[2 + slots * width + n] = static_cast<std::uint8_t>(name.size());
        ++n;
    }
    Put16(b, 0, n);
    return b;
}

std::uint32_t Length(const std::vector<std::uint8_t>& b) {
    return static_cast<std::uint32_t>(b.size());
}

}  // namespace

std::vector<std::uint8_t> FileTypeListBuffer(const std::vector<std::string>& names) {
    return TypeListBuffer(names, kFileTypeSlots, kFileTypeNameWidth, "file type");
}

std::vector<std::uint8_t> ContentTypeListBuffer(const std::vector<std::string>& names) {
    return TypeListBuffer(names, kContentTypeSlots, kContentTypeNameWidth, "content type");
}

Command::Command(std::uint8_t instance, NfxSessionBlock* session, AdapterServices* services)
    : instance_(instance), services_(services) {
    if (session == nullptr || session->session_handle == 0) {
        TraceLog(common::kTraceInformation, "Command: Could not get ADAPTER_DATA for instance [%d]",
                 instance);
        return;
    }
    session_ = session;
}

namespace {
NfxSessionBlock* CheckedSession(std::uint8_t instance, AdapterServices& services) {
    if (!services.IsDriverAdapter(instance)) throw ResultError(kResultInvalidCommand);
    return services.GetActiveAdapter(instance);
}
}  // namespace

Command::Command(std::uint8_t instance, AdapterServices& services)
    : Command(instance, CheckedSession(instance, services), &services) {}

ResultCode Command::ReadLogLimits(LogLimitWords& service, LogLimitWords& buffers) {
    const ResultCode code = services_ == nullptr
                                ? kResultInvalidAdapter
                                : services_->ReadLogLimits(instance_, service, buffers);
    if (code != 0) {
        TraceLog(kTraceError, "Command: Failed to read log limits for instance [%d]", instance_);
    }
    return code;
}

ResultCode Command::ProvisionAdapter(const LogLimitWords& buffers, std::uint32_t group) {
    if (active()) return kResultSuccess;
    return services_ == nullptr ? kResultNotImplemented
                                : services_->ProvisionAdapter(instance_, buffers, group);
}

ResultCode Command::UnprovisionAdapter() {
    return services_ == nullptr ? kResultNotImplemented : services_->UnprovisionAdapter(instance_);
}

ResultCode Command::ExportActivityRecords() {
    if (!active()) return kResultInvalidAdapter;
    return services_ == nullptr ? kResultNotImplemented
                                : services_->ExportActivityRecords(instance_);
}

std::vector<std::uint32_t> Command::AdapterAddresses() {
    if (!active() || services_ == nullptr) return {};
    return services_->AdapterAddresses(instance_);
}

ResultCode Command::WriteLogLimits(const LogLimitWords& service, const LogLimitWords& buffers) {
    const ResultCode code = services_ == nullptr
                                ? kResultInvalidAdapter
                                : services_->WriteLogLimits(instance_, service, buffers);
    if (code != 0) {
        TraceLog(kTraceError, "Command: Failed to write log limits for instance [%d]", instance_);
    }
    return code;
}

bool Command::CheckSession() {
    if (session_ != nullptr) return true;
    TraceLog(kTraceError, "Command: Invalid adapter instance [%d]", instance_);
    return false;
}

ResultCode Command::SetFilter(const FilterRule& rule, std::uint8_t placement) {
    if (!CheckSession()) return kResultDriverProfile;
    const std::vector<std::uint8_t> buffer = FilterCommandBuffer(rule, placement);
    const std::uint32_t status = setFilter(session_, buffer.data(), Length(buffer));
    if (status != 0) {
        TraceLog(kTraceError, "Command: Failed to add filter for OID [0x%08x] at [0x%08x]", rule.id,
                 rule.reference_id);
    }
    return status;
}

ResultCode Command::EditFilter(const FilterRule& rule, std::uint8_t placement) {
    if (!CheckSession()) return kResultDriverProfile;
    const std::vector<std::uint8_t> buffer = FilterCommandBuffer(rule, placement);
    const std::uint32_t status = editFilter(session_, buffer.data(), Length(buffer));
    if (status != 0) {
        TraceLog(kTraceError, "Command: Failed to edit filter for OID [0x%08x] at [0x%08x]",
                 rule.id, rule.reference_id);
        TraceLog(kTraceError, "Command: Failed to resume filter for OID [0x%08x] at [0x%08x]",
                 rule.id, rule.reference_id);
    }
    return status;
}

ResultCode Command::EditFilters(const FilterRuleSet& set) {
    for (const auto* list : {&set.inbound, &set.outbound}) {
        for (auto it = list->rbegin(); it != list->rend(); ++it) {
            const auto rule = set.rules.find(*it);
            if (rule == set.rules.end()) continue;
            if (const ResultCode code = EditFilter(rule->second, rule->second.edit_placement);
                code != 0) {
                return code;
            }
        }
    }
    return kResultSuccess;
}

ResultCode Command::DeleteFilter(std::uint32_t id) {
    if (!CheckSession()) return kResultDriverProfile;
    const std::uint32_t status = deleteFilter(session_, &id);
    if (status != 0) TraceLog(kTraceError, "Command: Failed to delete filter for OID [0x%08x]", id);
    return status;
}

ResultCode Command::DeleteFilters(const std::vector<std::uint32_t>& ids) {
    for (const std::uint32_t id : ids) {
        if (const ResultCode code = DeleteFilter(id); code != 0) return code;
    }
    return kResultSuccess;
}

ResultCode Command::SetFilterList(const FilterRuleSet& set, std::array<std::size_t, 2>* sent) {
    if (!CheckSession()) return kResultDriverProfile;
    FilterListBuffers lists = TranslateFilterLists(set);
    if (sent != nullptr) {
        *sent = {platform::Le16(lists.inbound.data() + VXD_TABLE_COUNT),
                 platform::Le16(lists.outbound.data() + VXD_TABLE_COUNT)};
    }
    // A driver whose name table cannot hold every host name of the lists would leave the names
    // past its size out of their rules, and those sites would pass: the lists are not sent and
    // the filters in force stay.
    if (const auto slots =
            reg::ReadDword(reg::RootKey::kLocalMachine, kDriverKey, kDriverNameSlots)) {
        if (const std::size_t names = HostNamesOf(set, *slots); names > *slots) {
            TraceLog(kTraceError,
                     "Command: %zu host names for instance [%d], more than the %u the driver "
                     "holds; the filters in force stay",
                     names, instance_, *slots);
            return NFX_ERROR_INVALID_PARAMETER;
        }
    }
    lists.inbound[0] = instance_;
    lists.inbound[1] = 0;
    std::uint32_t status = setFilterList(session_, lists.inbound.data(), Length(lists.inbound));
    if (status != 0) {
        TraceLog(kTraceError, "Command: Failed to set inbound filters");
        return status;
    }
    lists.outbound[0] = instance_;
    lists.outbound[1] = 1;
    status = setFilterList(session_, lists.outbound.data(), Length(lists.outbound));
    if (status != 0) TraceLog(kTraceError, "Command: Failed to set outbound filters");
    return status;
}

ResultCode Command::QueryDirection(std::uint8_t direction, std::vector<std::uint32_t>& ids) {
    std::uint32_t maximum = 0;
    if (const std::uint32_t status = queryMaxFilters(session_->driver_handle, &maximum);
        status != 0) {
        TraceLog(kTraceError, "Command: Failed to query the filter maximum of instance [%d]",
                 instance_);
        return status;
    }
    std::vector<std::uint8_t> buffer(8 + 4 * static_cast<std::size_t>(maximum), 0);
    buffer[0] = instance_;
    buffer[1] = direction;
    const std::uint32_t status = queryFilterListOids(session_, buffer.data(), Length(buffer));
    if (status != 0) {
        TraceLog(kTraceError, "Command: Failed to query %s filters of instance [%d]",
                 direction == 0 ? "inbound" : "outbound", instance_);
        return status;
    }
    // The count comes from the library: never past the ids the buffer holds.
    const std::size_t count =
        std::min<std::size_t>(platform::Le16(buffer.data() + 2), (buffer.size() - 4) / 4);
    for (std::size_t i = 0; i < count; ++i) {
        ids.push_back(platform::Le32(buffer.data() + 4 + 4 * i));
    }
    return kResultSuccess;
}

ResultCode Command::QueryFilterIds(std::vector<std::uint32_t>& inbound,
                                   std::vector<std::uint32_t>& outbound) {
    if (!CheckSession()) return kResultDriverProfile;
    if (const ResultCode code = QueryDirection(0, inbound); code != 0) return code;
    return QueryDirection(1, outbound);
}

ResultCode Command::PurgeFilters() {
    if (!CheckSession()) return kResultDriverProfile;
    return purgeFilters(session_);
}

ResultCode Command::SetPromiscuous(bool on) {
    if (session_ == nullptr) return kResultInvalidAdapter;
    std::uint32_t status = 0;
    if (on) {
        status = setPromiscuousMode(session_, 1);
        if (status != 0) TraceLog(kTraceError, "Command: Failed to set promiscuous mode");
    }
    if (services_ != nullptr) services_->ResumeMonitorLog(instance_);
    return status;
}

ResultCode Command::ResetPromiscuous(bool on) {
    if (session_ == nullptr) return kResultInvalidAdapter;
    std::uint32_t status = 0;
    if (on) {
        status = setPromiscuousMode(session_, 0);
        if (status != 0) TraceLog(kTraceError, "Command: Failed to reset promiscuous mode");
    }
    if (services_ != nullptr) services_->CloseMonitorLog(instance_);
    return status;
}

ResultCode Command::ResetInboundConnections() {
    if (session_ == nullptr) return kResultInvalidAdapter;
    const std::uint32_t status = setInboundConnections(session_, 0);
    if (status != 0) {
        TraceLog(kTraceError, "Command: Failed to reset inbound connections feature");
    }
    return status;
}

ResultCode Command::EditApplicationFilters(
    const std::vector<std::uint32_t>& addresses,
    const std::map<std::uint32_t, std::vector<std::uint16_t>>& filter_ports,
    const std::vector<std::uint32_t>& driver_ids) {
    std::vector<std::uint8_t> buffer = {instance_, 0, 0};
    std::size_t count = 0;
    for (const auto& [id, ports] : filter_ports) {
        if (std::find(driver_ids.begin(), driver_ids.end(), id) == driver_ids.end()) continue;
        Append32(buffer, id);
        const std::size_t n = std::min<std::size_t>(ports.size(), 0xFFFF);
        Append16(buffer, n);
        for (std::size_t i = 0; i < n; ++i) Append16(buffer, ports[i]);
        const std::size_t a = std::min<std::size_t>(addresses.size(), 0xFFFF);
        Append16(buffer, a);
        for (std::size_t i = 0; i < a; ++i) Append32(buffer, addresses[i]);
        ++count;
    }
    if (count == 0) return kResultSuccess;
    if (!CheckSession()) return kResultDriverProfile;
    Put16(buffer, 1, count);
    const std::uint32_t status = editApplicationFilter(session_, buffer.data(), Length(buffer));
    if (status != 0) TraceLog(kTraceError, "Command: Failed to edit filter");
    return status;
}

ResultCode Command::SetFileTypeList(const std::vector<std::string>& names, bool attachments) {
    if (!CheckSession()) return kResultDriverProfile;
    const std::vector<std::uint8_t> list = FileTypeListBuffer(names);
    return attachments ? setIATList(session_, list.data(), Length(list))
                       : setIFTList(session_, list.data(), Length(list));
}

ResultCode Command::SetContentTypeList(const std::vector<std::string>& names) {
    if (!CheckSession()) return kResultDriverProfile;
    const std::vector<std::uint8_t> list = ContentTypeListBuffer(names);
    return setICTList(session_, list.data(), Length(list));
}

FeatureControls FeatureControlsOf(const ContentTypeList& features) {
    return {.inbound_connections = static_cast<std::uint8_t>(features.block_unsolicited != 0),
            .activity_mode = static_cast<std::uint8_t>(features.reports_on != 0)};
}

ResultCode Command::ApplySystemFeatures(const ContentTypeList& features) {
    if (session_ == nullptr || services_ == nullptr) return kResultInvalidAdapter;
    if (!services_->SaveFeatureControls(instance_, FeatureControlsOf(features))) {
        TraceLog(kTraceError, "Command: Failed in saving feature controls");
        return kResultSaveFeatureControls;
    }
    if (!services_->LoadFeatureControls()) {
        TraceLog(kTraceError, "Command: Failed in loading feature controls");
        return kResultLoadFeatureControls;
    }
    if (services_->ActivateFeatureControls() != 0) {
        TraceLog(kTraceError, "Command: Failed in enabling feature controls");
        return kResultActivateFeatureControls;
    }
    if (SetFileTypeList(features.attachment_file_types, true) != 0) {
        TraceLog(kTraceError,
                 "Command: Failed to set the file types for mail attachment protection");
        return kResultDisarmFileTypes;
    }
    const auto& excluded = features.excluded_file_types.empty() ? features.default_file_types
                                                                : features.excluded_file_types;
    if (SetFileTypeList(excluded, false) != 0) {
        TraceLog(kTraceError, "Command: Failed to disable content filtering for the file types");
        return kResultContentFileTypes;
    }
    const auto& scanned = features.scanned_content_types.empty() ? features.default_content_types
                                                                 : features.scanned_content_types;
    if (SetContentTypeList(scanned) != 0) {
        TraceLog(kTraceError,
                 "Command: Failed to enable content filtering for specified content types");
        return kResultContentTypes;
    }
    return kResultSuccess;
}

}  // namespace nfx::engine
