/*
 * Keeps one atomic pointer to the installed services and falls back to a shared do-nothing
 * instance while it is null, so callers need no check.
 */
#include "service/engine/loader/loader_services.h"

#include <atomic>

namespace nfx::engine {
namespace {

LoaderServices& DoNothingServices() {
    static LoaderServices services;
    return services;
}

std::atomic<LoaderServices*> installed{nullptr};

}  // namespace

LoaderServices& GetLoaderServices() {
    LoaderServices* services = installed.load();
    return services != nullptr ? *services : DoNothingServices();
}

void SetLoaderServices(LoaderServices* services) { installed.store(services); }

}  // namespace nfx::engine
