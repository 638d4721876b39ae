// nfxinfo: prints the emulated platform and the state folders in force.
#include <cstdio>

#include "platform/base/profile.h"
#include "platform/base/state_root.h"

int main() {
    using namespace nfx::platform;
    // Both values are held in named variables because printf receives pointers from c_str(), which
    // stay valid just as long as the strings in p and s. The exit code is 0 whatever was found.
    const PlatformProfile p = CurrentPlatformProfile();
    const StatePaths s = CurrentStatePaths();
    std::printf("platform  %s (version %u.%u.%u, platform id %u, product type %u)\n",
                p.name.c_str(), p.major, p.minor, p.build, static_cast<unsigned>(p.platform_id),
                static_cast<unsigned>(p.product_type));
    std::printf("state     %s\nregistry  %s\nrun       %s\nhome      %s\n", s.root.c_str(),
                s.registry_dir.c_str(), s.run_dir.c_str(), s.home_dir.c_str());
    return 0;
}
