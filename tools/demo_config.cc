#include "tools/demo_config.h"

#include <filesystem>
#include <system_error>

#include "platform/registry/registry.h"
#include "storage/byte_io.h"
#include "storage/records/testconfig/test_config.h"
#include "storage/storage_manager.h"

namespace nfx::tools {
namespace {

// The alert options' bit for the rules of local users (computer groups have 0x40).
constexpr std::uint32_t kLocalUserAlerts = 0x20;

}  // namespace

std::uint32_t WriteDemoConfiguration(const std::string& folder, const std::string& blocked_site,
                                     const std::string& blocked_phrase) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return 1;
    {
        reg::Key key;
        if (reg::Key::Create(reg::RootKey::kLocalMachine, storage::kProductKey,
                             reg::Access::kReadWrite, key) != 0 ||
            key.SetString(storage::kHomeValue, folder) != 0) {
            return 1;
        }
    }
    storage::ResetStorageFoldersForTesting();  // the folder just named, not one computed before
    storage::testconfig::TestConfiguration config;
    storage::AdapterRecord adapter = storage::ZeroRecord<storage::AdapterRecord>();
    adapter.instance = 0;
    storage::SetFixedField(adapter.name, "Engine adapter");
    adapter.role = 1;
    adapter.order = 1;
    adapter.present = 1;
    config.adapters = {adapter};
    storage::AdapterGroup& internet = config.adapter_groups[0];
    internet.group_id = 1;
    internet.group_type = 1;
    internet.group_name = "Internet Group";
    internet.group_users = {storage::kDefaultUserId};
    internet.activity_reports = true;  // the console's activity report shows its connections
    internet.alert_reports = true;     // and its alert log what its local users were refused
    internet.alert_options = kLocalUserAlerts;
    storage::AdapterGroup& lan = config.adapter_groups[1];
    lan.group_id = 2;
    lan.group_type = 2;
    lan.group_name = "LAN Group";
    storage::UserRecord user;
    user.id = storage::kDefaultUserId;
    user.name = "Default User";
    user.kind = 1;
    user.blocked_sites = {blocked_site};
    // A page whose text holds the phrase is refused, and so is a search for it. (The engine reads
    // a response's words only on a connection whose requests it follows, which a rule on the
    // requests asks of it.)
    storage::ContentCategory phrases;
    phrases.name = "Demo phrases";
    phrases.body1 = {blocked_phrase};
    phrases.search1 = {blocked_phrase};
    config.web_categories = {phrases};
    user.web_content_groups = {phrases.name};
    config.users = {user};
    const std::uint32_t status = storage::testconfig::WriteTestConfiguration(config);
    storage::StorageManager::Instance().CloseAll();  // commits the files
    return status;
}

}  // namespace nfx::tools
