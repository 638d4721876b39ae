#pragma once
// The traffic recording view's logic without a window: the form's checks and what Start and Stop
// store in the two fixed adapter groups, the command each posts, the form loaded back from the
// groups, and the choices of recorded adapters in "records.dfl".
//
// Threads: none of their own; the view's thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/service/command_codes.h"
#include "storage/records/adapter_group.h"

namespace nfx::console {

struct GroupRow {
    std::string name;
    std::string type;  // "Service" or "Application"
    bool checked = false;
};

// What the view's controls hold.
struct RecordingForm {
    bool internet = true;
    bool lan = false;
    bool all_groups = true;  // "All" (1286); otherwise "Selected Groups"
    std::vector<GroupRow> rows;
    bool all_addresses = true;  // "All" (1280); otherwise "Specified IP Addresses / Web Sites"
    std::vector<std::string> addresses;
    std::uint32_t size_mb = 20;
    bool append = false;
    bool promiscuous = false;
    bool recording = false;  // the view's recording flag
};

enum class StartRefusal { kNone, kNoAdapters, kBadSize, kNoGroups };
[[nodiscard]] std::string_view RefusalText(StartRefusal refusal);

// Checks the form; only when it passes are the groups changed (group 2 when given). Returns the
// refusal, kNone after the groups were changed (the caller stores both).
[[nodiscard]] StartRefusal ApplyStart(const RecordingForm& form, storage::AdapterGroup& group1,
                                      storage::AdapterGroup* group2);
// The groups after Stop: size kept, status 0, group 2's user list and selection emptied.
void ApplyStop(std::uint32_t size_mb, storage::AdapterGroup& group1, storage::AdapterGroup* group2);
[[nodiscard]] constexpr std::uint32_t StartCommand(bool promiscuous) {
    return promiscuous ? engine::kCmdStartRecordingAlt : engine::kCmdStartRecording;
}

// The form as group 1 (and group 2 for its status) stored it, over the rows of the group list.
void LoadRecordingForm(const storage::AdapterGroup& group1, const storage::AdapterGroup* group2,
                       RecordingForm& form);

// The rows of the group list: service groups, then application groups, sorted by name (case
// folded), ties by type.
[[nodiscard]] std::vector<GroupRow> GroupRows(const std::vector<std::string>& services,
                                              const std::vector<std::string>& applications);

struct RecordingChoice {
    std::string text;    // "<adapter name> [<id>] [<MAC>]"
    std::string stream;  // the stream of "records.dfl"
};
// The choices of the listed streams whose adapter (the two hexadecimal digits after the last "~")
// the lookup knows; a choice whose text another one already has gets its stream name appended.
using AdapterFinder = std::function<std::optional<storage::AdapterRecord>(std::uint32_t)>;
[[nodiscard]] std::vector<RecordingChoice> RecordingChoices(const std::vector<std::string>& streams,
                                                            const AdapterFinder& find);

}  // namespace nfx::console
