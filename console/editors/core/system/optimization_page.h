#pragma once
// The Optimizations page without a window: the size classes of the log files and of the adapters'
// buffers, read from and written to the service's shared block, and kept in the adapter groups.
//
// Threads: the window thread only.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "console/editors/core/command_poster.h"
#include "console/editors/core/editor_prompter.h"
#include "console/editors/core/system/size_classes.h"
#include "protocol/service/command_codes.h"
#include "storage/records/adapter_group.h"

namespace nfx::editors {

inline constexpr std::string_view kRestartText =
    "New settings will be effective when the service is restarted";
inline constexpr std::string_view kOptimizationCaption = "Optimzation";

// What the page needs of the console's main frame.
class OptimizationHost : public ServiceBlockHost {
public:
    // The adapter group (1 Internet, 2 LAN) the console holds; nullptr when none.
    [[nodiscard]] virtual storage::AdapterGroup* Group(std::uint32_t id) = 0;
};

class OptimizationPage {
public:
    OptimizationPage(EditorPrompter& prompter, OptimizationHost& host);

    // Takes the classes from the block's words; false (classes unchanged) when it is not mapped.
    bool Load();
    // Writes the words, posts 58 for group 1 (a failure is logged and the save goes on) and for
    // group 2 (a failure is logged and ends the save), then keeps the values in the groups and
    // stores them. false when the block is not mapped, the second command failed or a group could
    // not be stored ("The changes could not be saved." is shown then).
    bool Save();

    [[nodiscard]] OptimizationClasses& classes() { return classes_; }

private:
    EditorPrompter& prompter_;
    OptimizationHost& host_;
    OptimizationClasses classes_;
};

}  // namespace nfx::editors
