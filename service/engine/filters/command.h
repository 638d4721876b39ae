#pragma once
// Driver filter commands: the engine's one door to the packet-filter driver library (nfxsdk).
// A Command serves one adapter instance while a configuration command runs; it turns engine
// objects into the library's buffers, calls the library with the adapter's session block, logs
// failures ("Command: ...") and returns the library's status or an engine result code.
//
// Buffers (little-endian, packed):
// - filter command: FilterCommandBuffer (19-byte prefix, then the translated record);
// - file-type list, 1,090 bytes: u16 count, 64 slots of 16 bytes (NUL-terminated names of at
//   most 15 characters), 64 u8 name lengths;
// - content-type list, 16,642 bytes: u16 count, 256 slots of 64 bytes (names of at most 63
//   characters), 256 u8 name lengths;
// - filter id query, 8 + 4 x maximum bytes: u8 instance, u8 direction, u16 count, u32 ids;
// - application filter edit: u8 instance, u16 count, then per filter u32 id, u16 port count,
//   u16 ports, u16 address count, u32 addresses.
//
// Threads: the configuration task only; one library call at a time, nothing locked here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/nfxsdk/nfxsdk.h"
#include "service/engine/filters/filter_rules.h"
#include "service/engine/object_registry.h"
#include "service/engine/result_codes.h"

namespace nfx::engine {

inline constexpr std::size_t kFileTypeSlots = 64;
inline constexpr std::size_t kFileTypeNameWidth = 16;
inline constexpr std::size_t kContentTypeSlots = 256;
inline constexpr std::size_t kContentTypeNameWidth = 64;
static_assert(2 + kFileTypeSlots * kFileTypeNameWidth + kFileTypeSlots == NFX_FILE_TYPE_LIST_SIZE);
static_assert(2 + kContentTypeSlots * kContentTypeNameWidth + kContentTypeSlots ==
              NFX_CONTENT_TYPE_LIST_SIZE);

// Three words of log or buffer sizes: the service's log-size limits in KB (alert, activity,
// recording) or an adapter's buffer sizes (alert, meter, packet).
using LogLimitWords = std::array<std::uint32_t, 3>;

// The driver options the system policy sets for every user of an adapter: the inbound-connections
// option (1: unsolicited inbound connections are dropped) and the activity-record mode (1: the
// driver keeps activity records of the adapter's connections).
struct FeatureControls {
    std::uint8_t inbound_connections = 0;
    std::uint8_t activity_mode = 0;
    bool operator==(const FeatureControls&) const = default;
};
[[nodiscard]] FeatureControls FeatureControlsOf(const ContentTypeList& features);

// What the driver commands need of the service host for an adapter: its place in the adapter
// table, its session, feature controls, recording stream and stored sizes. The host implements
// it over its adapter table; the engine does not link the host.
class AdapterServices {
public:
    virtual ~AdapterServices() = default;
    // The driver's adapter id list holds the instance.
    [[nodiscard]] virtual bool IsDriverAdapter(std::uint8_t instance) = 0;
    // The adapter's session block when the adapter has a record and its session is open, else
    // null. The block stays valid while the command runs.
    [[nodiscard]] virtual NfxSessionBlock* GetActiveAdapter(std::uint8_t instance) = 0;
    // The service's log-size limits and the adapter's buffer sizes in force; 0, or a result code
    // when the adapter has no record.
    [[nodiscard]] virtual ResultCode ReadLogLimits(std::uint8_t instance, LogLimitWords& service,
                                                   LogLimitWords& buffers) = 0;
    // Stores both (the buffer sizes take effect at the adapter's next session); 0, or a result
    // code when a value could not be stored.
    [[nodiscard]] virtual ResultCode WriteLogLimits(std::uint8_t instance,
                                                    const LogLimitWords& service,
                                                    const LogLimitWords& buffers) = 0;
    // Stores the adapter's feature controls where LoadFeatureControls finds them; true on
    // success.
    [[nodiscard]] virtual bool SaveFeatureControls(std::uint8_t instance,
                                                   const FeatureControls& controls) = 0;
    // True on success.
    [[nodiscard]] virtual bool LoadFeatureControls() = 0;
    // 0 on success.
    [[nodiscard]] virtual std::uint32_t ActivateFeatureControls() = 0;
    // The adapter's recording stream: opened (its size measured again), or closed.
    virtual void ResumeMonitorLog(std::uint8_t instance) = 0;
    virtual void CloseMonitorLog(std::uint8_t instance) = 0;
    // The adapter's own IPv4 addresses (host order); none while its session is not open.
    [[nodiscard]] virtual std::vector<std::uint32_t> AdapterAddresses(std::uint8_t /*instance*/) {
        return {};
    }
    // Registers and adds the adapter with its buffer sizes and adapter group; removes it. 0, or
    // the failing step's code; kResultNotImplemented where the host cannot.
    [[nodiscard]] virtual ResultCode ProvisionAdapter(std::uint8_t /*instance*/,
                                                      const LogLimitWords& /*buffers*/,
                                                      std::uint32_t /*group*/) {
        return kResultNotImplemented;
    }
    [[nodiscard]] virtual ResultCode UnprovisionAdapter(std::uint8_t /*instance*/) {
        return kResultNotImplemented;
    }
    // The session blocks handed out so far are no longer used (their Commands are gone).
    virtual void ReleaseAdapters() {}
    // Copies the driver's activity table of the adapter into the shared block; 0, or a code.
    [[nodiscard]] virtual ResultCode ExportActivityRecords(std::uint8_t /*instance*/) {
        return kResultNotImplemented;
    }
};

// The list buffers of the type-list calls. Names that do not fit their slot are skipped (a cut
// name would match another type) and the lists are cut at their slot counts, each with a level-2
// trace line.
[[nodiscard]] std::vector<std::uint8_t> FileTypeListBuffer(const std::vector<std::string>& names);
[[nodiscard]] std::vector<std::uint8_t> ContentTypeListBuffer(
    const std::vector<std::string>& names);

class Command : public DriverFilterCommands {
public:
    // session: the adapter's session block, or null when the adapter has none; a block whose
    // session is not open counts as none (a level-4 line says so). services: the host's adapter
    // operations, or null.
    Command(std::uint8_t instance, NfxSessionBlock* session, AdapterServices* services = nullptr);
    // Over the host's adapter table: raises kResultInvalidCommand (0x80041027) when the driver
    // does not list the instance; an adapter without a record or an open session has no session
    // block (a level-4 line says so).
    Command(std::uint8_t instance, AdapterServices& services);

    [[nodiscard]] std::uint8_t instance() const { return instance_; }
    // The adapter's session is open.
    [[nodiscard]] bool active() const { return session_ != nullptr; }

    // Without a session every filter operation returns kResultDriverProfile (0x80041007).
    [[nodiscard]] ResultCode SetFilter(const FilterRule& rule, std::uint8_t placement) override;
    [[nodiscard]] ResultCode EditFilter(const FilterRule& rule, std::uint8_t placement);
    // Every rule, inbound list then outbound, each from its last id, with its edit placement.
    [[nodiscard]] ResultCode EditFilters(const FilterRuleSet& set);
    [[nodiscard]] ResultCode DeleteFilter(std::uint32_t id);
    [[nodiscard]] ResultCode DeleteFilters(const std::vector<std::uint32_t>& ids) override;
    // Inbound list first; when it fails the outbound list is not sent. sent, when given, gets
    // the number of records of each list (inbound, outbound) as translated. Lists that name more
    // distinct host names than the driver's name table holds (its "MaxFilteredURLs" value, when
    // it wrote one) are not sent: NFX_ERROR_INVALID_PARAMETER, with one error line, and the
    // driver keeps the filters it holds.
    [[nodiscard]] ResultCode SetFilterList(const FilterRuleSet& set,
                                           std::array<std::size_t, 2>* sent = nullptr);
    // A failed maximum query fails the query (the recorded ids must not become empty).
    [[nodiscard]] ResultCode QueryFilterIds(std::vector<std::uint32_t>& inbound,
                                            std::vector<std::uint32_t>& outbound) override;
    [[nodiscard]] ResultCode PurgeFilters();

    // Without a session these return kResultInvalidAdapter (0x80041008).
    [[nodiscard]] ResultCode SetPromiscuous(bool on);
    [[nodiscard]] ResultCode ResetPromiscuous(bool on);
    [[nodiscard]] ResultCode ResetInboundConnections();
    // Sends the ports of each application filter whose id the driver holds (driver_ids); nothing
    // is sent for an empty selection.
    [[nodiscard]] ResultCode EditApplicationFilters(
        const std::vector<std::uint32_t>& addresses,
        const std::map<std::uint32_t, std::vector<std::uint16_t>>& filter_ports,
        const std::vector<std::uint32_t>& driver_ids);
    [[nodiscard]] ResultCode SetFileTypeList(const std::vector<std::string>& names,
                                             bool attachments);
    [[nodiscard]] ResultCode SetContentTypeList(const std::vector<std::string>& names);
    // Feature controls saved, loaded and activated, then the three type lists (empty exclusion
    // and scan lists take the defaults). The first failing step's code.
    [[nodiscard]] ResultCode ApplySystemFeatures(const ContentTypeList& features);

    // The service's log-size limits into service, the adapter's buffer sizes into buffers. A
    // failure is logged and returned (kResultInvalidAdapter without host services).
    [[nodiscard]] ResultCode ReadLogLimits(LogLimitWords& service, LogLimitWords& buffers);
    // The host's adapter operations for this instance (kResultNotImplemented without host
    // services).
    [[nodiscard]] ResultCode ProvisionAdapter(const LogLimitWords& buffers, std::uint32_t group);
    [[nodiscard]] ResultCode UnprovisionAdapter();
    [[nodiscard]] ResultCode ExportActivityRecords();
    [[nodiscard]] std::vector<std::uint32_t> AdapterAddresses();
    [[nodiscard]] ResultCode WriteLogLimits(const LogLimitWords& service,
                                            const LogLimitWords& buffers);

private:
    [[nodiscard]] bool CheckSession();
    [[nodiscard]] ResultCode QueryDirection(std::uint8_t direction,
                                            std::vector<std::uint32_t>& ids);

    std::uint8_t instance_;
    NfxSessionBlock* session_ = nullptr;
    AdapterServices* services_;
};

}  // namespace nfx::engine
