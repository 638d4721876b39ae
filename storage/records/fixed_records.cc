/*
 * Compares and initialises records as raw bytes, so leftovers after a text's NUL make two traffic
 * rules unequal, whereas trust records compare by key text alone.
 */
#include "storage/records/fixed_records.h"

namespace nfx::storage {

bool TrafficRuleEqual(const TrafficRule& a, const TrafficRule& b) {
    return std::memcmp(&a, &b, offsetof(TrafficRule, list_position)) == 0;
}

void InitTrustRecord(TrustRecord& record) {
    ClearRecord(record);
    record.state = 4;
    record.kind = 0;
    record.further_states[0] = record.further_states[1] = record.further_states[2] = 4;
}

bool TrustRecordLess(const TrustRecord& a, const TrustRecord& b) {
    for (std::size_t i = 0; i < sizeof(a.key); ++i) {
        const auto x = static_cast<unsigned char>(a.key[i]);
        const auto y = static_cast<unsigned char>(b.key[i]);
        if (x != y) return x < y;
        // Both keys ended together, so neither is less.
        if (x == 0) return false;
    }
    return false;
}

}  // namespace nfx::storage
