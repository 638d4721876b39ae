#include "console/editors/core/system/optimization_page.h"

#include "common/trace_log.h"
#include "console/editors/core/subjects/subject_logic.h"

namespace nfx::editors {

OptimizationPage::OptimizationPage(EditorPrompter& prompter, OptimizationHost& host)
    : prompter_(prompter), host_(host) {}

bool OptimizationPage::Load() {
    const auto limits = ReadLogLimitsBlock(host_.Block());
    if (!limits) return false;
    classes_ = ClassesOfLimits(*limits);
    return true;
}

bool OptimizationPage::Save() {
    storage::AdapterGroup* internet = host_.Group(1);
    const LogLimitsBlock limits =
        LimitsOfClasses(classes_, internet != nullptr ? internet->record_size : 0);
    if (!WriteLogLimitsBlock(limits, host_.Block())) return false;
    std::uint32_t result =
        host_.Signal(1, 0, kEveryInstance, engine::kCmdWriteLogLimits, kPostSilent);
    if (result != 0) {
        common::TraceLog(common::kTraceError,
                         "Optimization: Failed to set internet parameters [0x%08x]", result);
    }
    result = host_.Signal(2, 0, kEveryInstance, engine::kCmdWriteLogLimits, kPostSilent);
    if (result != 0) {
        common::TraceLog(common::kTraceError, "Optimization: Failed to set LAN parameters [0x%08x]",
                         result);
        return false;
    }
    bool stored = true;
    if (internet != nullptr) {
        internet->log_sizes = limits.files;
        internet->buffer_sizes = limits.internet;
        stored = internet->Save() && stored;
    }
    if (storage::AdapterGroup* lan = host_.Group(2)) {
        lan->log_sizes = limits.files;
        lan->buffer_sizes = limits.lan;
        stored = lan->Save() && stored;
    }
    if (!stored) {
        prompter_.ShowMessage(kNotSavedText, kPlainCaption, BoxIcon::kError);
        return false;
    }
    prompter_.ShowMessage(kRestartText, kOptimizationCaption, BoxIcon::kInformation);
    return true;
}

}  // namespace nfx::editors
