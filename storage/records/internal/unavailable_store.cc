// The default store of a build without the compound-file storage layer: every file is unavailable.
#include "storage/records/internal/default_store.h"

namespace nfx::storage::internal {
namespace {

// Each override returns the status alone and leaves its output arguments as the caller passed
// them, so a caller must check the status before it looks at the vector or flag.
class UnavailableStreamStore final : public StreamStore {
public:
    Status ReadVerified(std::string_view, std::string_view, std::vector<std::uint8_t>&) override {
        return kStatusUnavailable;
    }
    Status ReadUnverified(std::string_view, std::string_view, std::vector<std::uint8_t>&,
                          bool&) override {
        return kStatusUnavailable;
    }
    Status WriteWhole(std::string_view, std::string_view, std::span<const std::uint8_t>,
                      bool) override {
        return kStatusUnavailable;
    }
    Status ListStreams(std::string_view, std::vector<std::string>&) override {
        return kStatusUnavailable;
    }
    Status DestroyStream(std::string_view, std::string_view) override { return kStatusUnavailable; }
};

}  // namespace

// The store is built on the first call, once even if threads race. Callers share that object and
// never own it.
StreamStore& DefaultStreamStore() {
    static UnavailableStreamStore store;
    return store;
}

}  // namespace nfx::storage::internal
