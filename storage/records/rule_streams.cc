#include "storage/records/rule_streams.h"

#include <mutex>

#include "storage/byte_io.h"
#include "storage/records/service_table.h"

namespace nfx::storage {
namespace {

std::mutex shared_table_mutex;  // guards shared_table
std::weak_ptr<TrafficRuleTable> shared_table;

}  // namespace

std::vector<std::uint32_t> DefaultProxyPorts() {
    return {PortRange(80, 80), PortRange(8080, 8080), PortRange(20, 21), PortRange(443, 443),
            PortRange(110, 110)};
}

ParseResult ParseProxyPortStream(std::span<const std::uint8_t> bytes,
                                 std::vector<std::uint32_t>& ranges) {
    ParseResult result;
    ByteReader reader(bytes);
    std::uint32_t count = 0;
    if (!ReadStreamHead(reader, kRuleStreamVersion, result, count)) return result;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t range = 0;
        if (!reader.ReadU32(range)) {
            result.complete = false;
            break;
        }
        ranges.push_back(range);
    }
    return result;
}

std::vector<std::uint8_t> SerializeProxyPortStream(const std::vector<std::uint32_t>& ranges) {
    ByteWriter out;
    out.U32(kRuleStreamVersion);
    out.U32(static_cast<std::uint32_t>(ranges.size()));
    for (std::uint32_t range : ranges) out.U32(range);
    return out.Take();
}

ParseResult ParseTrafficRuleStream(std::span<const std::uint8_t> bytes, TrafficRuleLists& lists) {
    ParseResult result;
    ByteReader reader(bytes);
    if (!ReadStreamVersion(reader, kRuleStreamVersion, result)) return result;
    for (std::vector<TrafficRule>& list : lists) {
        std::uint32_t count = 0;
        if (!reader.ReadU32(count)) {
            result.complete = false;
            return result;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            TrafficRule rule;
            if (!reader.ReadRecord(ClearTrafficRule(rule))) {
                result.complete = false;
                return result;
            }
            list.push_back(rule);
        }
    }
    return result;
}

std::vector<std::uint8_t> SerializeTrafficRuleStream(const TrafficRuleLists& lists) {
    ByteWriter out;
    out.U32(kRuleStreamVersion);
    for (const std::vector<TrafficRule>& list : lists) {
        out.U32(static_cast<std::uint32_t>(list.size()));
        for (const TrafficRule& rule : list) out.Record(rule);
    }
    return out.Take();
}

Status ProxyPortTable::Load() {
    ranges.clear();
    std::vector<std::uint8_t> bytes;
    Status status = CurrentStreamStore().ReadVerified(kGroupFile, kProxyPortStream, bytes);
    if (status == kStatusUnavailable) return kStatusUnavailable;
    if (status == 0) {
        status = ParseProxyPortStream(bytes, ranges).status;
        if (status != 0) ranges.clear();
    }
    if (ranges.empty()) ranges = DefaultProxyPorts();
    return status;
}

Status ProxyPortTable::Save() const {
    return CurrentStreamStore().WriteWhole(kGroupFile, kProxyPortStream,
                                           SerializeProxyPortStream(ranges));
}

Status TrafficRuleTable::Load() {
    for (std::vector<TrafficRule>& list : lists) list.clear();
    std::vector<std::uint8_t> bytes;
    const Status status = CurrentStreamStore().ReadVerified(kGroupFile, kTrafficRuleStream, bytes);
    if (status != 0) return status;
    const ParseResult result = ParseTrafficRuleStream(bytes, lists);
    if (result.status != 0) {
        for (std::vector<TrafficRule>& list : lists) list.clear();
    }
    return result.status;
}

Status TrafficRuleTable::Save() const {
    return CurrentStreamStore().WriteWhole(kGroupFile, kTrafficRuleStream,
                                           SerializeTrafficRuleStream(lists));
}

std::shared_ptr<TrafficRuleTable> GetTrafficRuleTable() {
    const std::lock_guard lock(shared_table_mutex);
    std::shared_ptr<TrafficRuleTable> table = shared_table.lock();
    if (!table) {
        table = std::make_shared<TrafficRuleTable>();
        (void)table->Load();  // a failed load gives empty lists
        shared_table = table;
    }
    return table;
}

}  // namespace nfx::storage
