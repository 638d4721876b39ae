#include "service/appcontrol/app_control_state.h"

#include <vector>

#include "service/appcontrol/app_wait_srv.h"
#include "service/appcontrol/application_data.h"
#include "service/appcontrol/process_table.h"
#include "service/appcontrol/trust_srv.h"

namespace nfx::appcontrol {
namespace {

std::mutex g_installed_lock;                       // guards g_installed
std::vector<AppControlState*> g_installed;         // in the order installed
std::atomic<AppControlState*> g_current{nullptr};  // g_installed's last; null: the process's own

}  // namespace

AppControlState::AppControlState() : processes_(new ProcessTable) {}
AppControlState::~AppControlState() = default;

AppControlState& AppControlState::Instance() {
    if (AppControlState* installed = g_current.load(std::memory_order_acquire)) return *installed;
    static AppControlState* const own = new AppControlState();
    return *own;
}

void AppControlState::Install(AppControlState& state) {
    std::lock_guard lock(g_installed_lock);
    g_installed.push_back(&state);
    g_current.store(&state, std::memory_order_release);
}

void AppControlState::Remove(AppControlState& state) {
    std::lock_guard lock(g_installed_lock);
    std::erase(g_installed, &state);
    g_current.store(g_installed.empty() ? nullptr : g_installed.back(), std::memory_order_release);
}

std::shared_ptr<ApplicationData> AppControlState::data() {
    std::lock_guard lock(data_lock_);
    if (!data_) data_ = std::make_shared<ApplicationData>();
    return data_;
}

void AppControlState::DestroyData() {
    std::lock_guard lock(data_lock_);
    data_.reset();
}

void AppControlState::SetVersionReader(VersionInfoReader reader) {
    std::lock_guard lock(version_lock_);
    version_reader_ = std::move(reader);
}

VersionInfoReader AppControlState::version_reader() {
    std::lock_guard lock(version_lock_);
    return version_reader_;
}

}  // namespace nfx::appcontrol
