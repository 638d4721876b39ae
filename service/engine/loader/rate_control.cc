/*
 * Turns the stored rate-limit stream into two lists of fixed-size records, one per adapter group,
 * and back into bytes. A load takes verified bytes from the store and hands them to the parser,
 * which fills the Internet list and then the LAN list. One table is shared through a slot in the
 * factory: it is created and loaded on first request, counted by reference, and empties the slot
 * when destroyed.
 */
#include "service/engine/loader/rate_control.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "common/trace_log.h"
#include "platform/base/little_endian.h"
#include "service/engine/named_objects.h"
#include "storage/records/stream_store.h"

namespace nfx::engine {
namespace {

// Deletes the shared instance and forgets it in the factory that holds it.
class SharedRateControlTable final : public RateControlTable {
public:
    explicit SharedRateControlTable(RateControlTable*& slot) : slot_(slot) {}
    ~SharedRateControlTable() override {
        if (slot_ == this) slot_ = nullptr;
    }

private:
    RateControlTable*& slot_;
};

// Needs at least four bytes and does not check, so callers test the size first or pass a four-byte
// field.
std::uint32_t Le32(std::span<const std::uint8_t> b) { return platform::Le32(b.data()); }
void PutLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::string Text(const char* field, std::size_t width) {
    // A field with no NUL yields its full width instead of a read past its end.
    return std::string(field, strnlen(field, width));
}

}  // namespace

std::string RateControlRecord::Name() const { return Text(name, sizeof name); }
std::string RateControlRecord::Kind() const { return Text(kind, sizeof kind); }
std::uint32_t RateControlRecord::RateLimitKb() const { return Le32(rate_limit_kb); }
bool RateControlRecord::IsService() const { return strcasecmp(Kind().c_str(), "Service") == 0; }

RateControlRecord MakeRateControlRecord(std::string_view name, std::string_view kind,
                                        std::uint32_t rate_limit_kb) {
    // Zero-filling supplies the terminating NULs, since the copies below never reach the last byte
    // of either text field.
    RateControlRecord r{};
    std::memcpy(r.name, name.data(), std::min(name.size(), sizeof r.name - 1));
    std::memcpy(r.kind, kind.data(), std::min(kind.size(), sizeof r.kind - 1));
    for (int i = 0; i < 4; ++i)
        r.rate_limit_kb[i] = static_cast<std::uint8_t>(rate_limit_kb >> (8 * i));
    return r;
}

storage::Status RateControlTable::Parse(std::span<const std::uint8_t> bytes) {
    internet.clear();
    lan.clear();
    // A stream too short to hold a version counts as success with empty lists.
    if (bytes.size() < 4) return 0;
    if (Le32(bytes.first(4)) > kRateControlVersion) return storage::kStatusUnavailable;
    std::span<const std::uint8_t> rest = bytes.subspan(4);
    for (std::vector<RateControlRecord>* list : {&internet, &lan}) {
        if (rest.size() < 4) break;
        std::uint32_t count = Le32(rest.first(4));
        rest = rest.subspan(4);
        // The count is bounded by the records the stream holds.
        while (count > 0 && rest.size() >= sizeof(RateControlRecord)) {
            RateControlRecord r;
            std::memcpy(&r, rest.data(), sizeof r);
            list->push_back(r);
            rest = rest.subspan(sizeof r);
            --count;
        }
        // With a count of 3 and 1100 bytes left, two records (1028 bytes) are kept and 72 bytes
        // remain. Dropping those keeps the next pass from reading record bytes as the LAN count.
        if (count > 0) {
            rest = {};  // the stream ended inside this list
        }
    }
    return 0;
}

storage::Status RateControlTable::Load() {
    internet.clear();
    lan.clear();
    std::vector<std::uint8_t> bytes;
    if (const storage::Status s = storage::CurrentStreamStore().ReadVerified(
            storage::kGroupFile, kRateControlStream, bytes);
        s != 0) {
        if (s == storage::kStatusUnavailable) {
            common::TraceLog(common::kTraceError, "Error Opening Storage [%s]",
                             std::string(storage::kGroupFile).c_str());
        }
        return s;
    }
    const storage::Status s = Parse(bytes);
    if (s != 0) {
        internet.clear();
        lan.clear();
    }
    return s;
}

storage::Status GetRateControlTable(RateControlTable*& out) {
    RateControlTable*& shared = Factory::Instance().shared_rate_control();
    if (shared == nullptr) {
        // The constructor binds to the factory's slot itself, not to the null pointer in it, so
        // the destructor can clear it later. A table whose load failed is shared too, and the
        // stream is not read again while references remain.
        shared = new SharedRateControlTable(shared);
        (void)shared->Load();
    }
    ++shared->ref_count;
    out = shared;
    return 0;
}

// Writes the layout Parse reads: two empty lists give 12 bytes, and each record adds 514.
std::vector<std::uint8_t> SerializeRateControlStream(const std::vector<RateControlRecord>& internet,
                                                     const std::vector<RateControlRecord>& lan) {
    std::vector<std::uint8_t> out;
    PutLe32(out, kRateControlVersion);
    for (const auto* list : {&internet, &lan}) {
        PutLe32(out, static_cast<std::uint32_t>(list->size()));
        for (const RateControlRecord& r : *list) {
            const std::size_t at = out.size();
            out.resize(at + sizeof r);
            std::memcpy(out.data() + at, &r, sizeof r);
        }
    }
    return out;
}

}  // namespace nfx::engine
