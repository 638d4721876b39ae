/*
 * Builds one fixed configuration in memory and writes it out through the record library. Small
 * helpers start from a cleared or initialised record and fill it, BuildTestConfiguration assembles
 * the parts without touching the store, and WriteTestConfiguration hands those parts to the tables
 * and records that save them. The parts refer to one another by plain name, user id or digest:
 * "Games", for example, is spelled the same in the URL groups, the first adapter group and the
 * users. Nothing here checks those links, so renaming an entry means changing each place that
 * mentions it.
 */
#include "storage/records/testconfig/test_config.h"

#include "storage/byte_io.h"

namespace nfx::storage::testconfig {
namespace {

// Packs four octets with the first in the highest byte, so Ip(192, 168, 1, 0) gives 0xC0A80100.
// The parameters are unsigned and 32 bits wide, which keeps shifting 192 left by 24 out of signed
// overflow. Nothing is masked, so each argument must stay within 0 to 255.
constexpr std::uint32_t Ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

// The adapters share the first five bytes of the MAC address; last_mac_byte is what keeps the
// addresses apart.
AdapterRecord MakeAdapter(std::uint32_t instance, std::string_view name, std::uint32_t role,
                          std::uint32_t order, std::uint8_t last_mac_byte) {
    // Zeroing comes first because only some fields are assigned below and the record is stored as
    // a whole.
    AdapterRecord record = ZeroRecord<AdapterRecord>();
    record.instance = instance;
    SetFixedField(record.name, name);
    record.role = role;
    record.order = order;
    record.present = 1;
    const std::uint8_t mac[6] = {0x00, 0x0a, 0x95, 0x9d, 0x68, last_mac_byte};
    std::copy(std::begin(mac), std::end(mac), record.mac);
    return record;
}

AppGroupItem MakeApp(std::string_view path, std::string_view version, std::string_view digest) {
    AppGroupItem item = ZeroRecord<AppGroupItem>();
    // The backslash is doubled only for the C++ literal; the search is for a single character.
    const std::size_t slash = path.find_last_of('\\');
    // The name is whatever follows the last backslash: in "C:\Program Files\Messenger\msmsgs.exe"
    // that is at index 26, so the name starts at 27 and is "msmsgs.exe". A path without a
    // backslash is used whole, and one ending in a backslash gives an empty name.
    SetFixedField(item.name, path.substr(slash == std::string_view::npos ? 0 : slash + 1));
    SetFixedField(item.path, path);
    SetFixedField(item.version, version);
    SetFixedField(item.digest, digest);
    return item;
}

// Both times are packed as hour * 256 + minute, so 17:30 is 17 * 256 + 30 = 4382. Packed this way,
// later times compare as larger numbers.
ScheduleWindow Window(std::uint8_t day, std::uint16_t start, std::uint16_t end) {
    ScheduleWindow window = ZeroRecord<ScheduleWindow>();
    window.day_of_week = day;
    window.start = start;
    window.end = end;
    return window;
}

void FillEverySection(UserRecord& user, std::string_view tag) {
    const std::string t(tag);
    user.blocked_sites = {"www.casino-" + t + ".example", "ads.example.net"};
    user.allowed_sites = {"www.school.example", "en.wikipedia.org"};
    user.outgoing_erase_phrases = {"my phone number", "home address"};
    user.allowed_rating_labels = {"(PICS-1.1 \"http://www.rsac.org/ratingsv01.html\" l r (n 0))"};
    user.blocked_rating_labels = {"(PICS-1.1 \"http://www.rsac.org/ratingsv01.html\" l r (v 4))"};
    user.web_content_groups = {"Adult", "Gambling"};
    user.blocked_site_groups = {"Games"};
    user.allowed_site_groups = {"Homework"};
    user.no_access_app_groups = {"Chat Programs"};
    user.outgoing_erase_app_groups = {"Browsers"};
    user.full_access_app_groups = {"Browsers"};
    user.incoming_erase_app_groups = {"Mail Readers"};
    user.erase_content_groups = {"Profanity"};
    user.no_access_services = {"FTP"};
    user.full_access_services = {"Web", "POP3 Client"};
    user.outgoing_erase_services = {"SMTP Client"};
    user.incoming_erase_services = {"POP3 Client"};
    user.time_restrictions_on = 1;
    // Days 1 to 5 get 08:00 to 17:30. With the shorter window for day 6 added after the loop, a
    // new user ends up with six periods, and day 0 has none.
    for (std::uint8_t day = 1; day <= 5; ++day) {
        user.access_periods.push_back(Window(day, 8 * 256 + 0, 17 * 256 + 30));
    }
    user.access_periods.push_back(Window(6, 10 * 256, 12 * 256));
    // These are starting values; a caller that wants others must set them after this function
    // returns, as is done for alice.
    user.access_mode = 0;
    user.strict_web_access = 0;
    ContentControl& control = user.content_control;
    // Clearing has to precede the assignments, or it would wipe the switches and group names set
    // below.
    ClearRecord(control);
    control.block_file_types = 1;
    control.block_content_types = 1;
    control.limit_download_length = 1;
    control.length_limit_kb = 20480;
    SetFixedField(control.file_type_group, "Executables");
    SetFixedField(control.content_type_group, "Streaming Media");
}

// The extension decides which kind of category this is: web content and erase lists share
// kGroupFile and differ in the extension passed here.
ContentCategory MakeCategory(std::string_view extension, std::string_view name) {
    ContentCategory category{std::string(kGroupFile), extension};
    category.name = std::string(name);
    return category;
}

}  // namespace

// An empty application or remote group, the default in the header, leaves that field without a
// name. Limits and marking stay zero until the caller sets them, as the FTP rule in
// BuildTestConfiguration does.
TrafficRule MakeRule(std::uint8_t direction, std::uint8_t type, std::string_view service,
                     std::string_view application_group, std::string_view remote_group) {
    TrafficRule rule = ZeroRecord<TrafficRule>();
    rule.direction = direction;
    rule.rule_type = type;
    SetFixedField(rule.service, service);
    SetFixedField(rule.application_group, application_group);
    SetFixedField(rule.remote_network_group, remote_group);
    return rule;
}

// The path and description are derived from the name and the remaining text is the same for each
// record, so records differ by name, key, state and kind only. The path is simply the name under
// "C:\Program Files\", not the longer path used in the application groups.
TrustRecord MakeTrustRecord(std::string_view key, std::string_view name, std::uint8_t state,
                            std::uint8_t kind) {
    TrustRecord record;
    // The library's own initialiser sets up the record, so it must run before any field is filled.
    InitTrustRecord(record);
    SetFixedField(record.name, name);
    SetFixedField(record.path, "C:\\Program Files\\" + std::string(name));
    SetFixedField(record.description, "Test program " + std::string(name));
    SetFixedField(record.file_time, "2004/03/05 01:08:09 PM");
    SetFixedField(record.version, "6.0.2800.1106");
    SetFixedField(record.company, "Example Software");
    SetFixedField(record.key, key);
    record.state = state;
    record.kind = kind;
    return record;
}

// Each part is built as a local and then copied into the configuration, so a change to a local
// after its copy does not reach the result.
TestConfiguration BuildTestConfiguration() {
    TestConfiguration config;
    config.adapters = {MakeAdapter(1, "Realtek RTL8139 Family PCI Fast Ethernet NIC", 1, 1, 0x16),
                       MakeAdapter(2, "Intel(R) PRO/100 VE Network Connection", 2, 2, 0x17),
                       MakeAdapter(3, "WAN Miniport (PPPOE)", 3, 3, 0x00)};

    // The digests of iexplore.exe and msmsgs.exe below reappear as keys in the trust list at the
    // end; change them together.
    AppGroup browsers{"Browsers", {}, 0};
    browsers.items = {MakeApp("C:\\Program Files\\Internet Explorer\\iexplore.exe",
                              "6.00.2800.1106", "0123456789abcdef0123456789abcdef"),
                      MakeApp("C:\\Program Files\\Mozilla Firefox\\firefox.exe", "1.0.7",
                              "fedcba9876543210fedcba9876543210")};
    AppGroup chat{"Chat Programs", {}, 0};
    chat.items = {MakeApp("C:\\Program Files\\Messenger\\msmsgs.exe", "4.7.3001",
                          "00112233445566778899aabbccddeeff")};
    AppGroup mail{"Mail Readers", {}, 1};
    mail.items = {MakeApp("C:\\Program Files\\Outlook Express\\msimn.exe", "6.00.2800.1123",
                          "ffeeddccbbaa99887766554433221100")};
    // Each group is filed under its own name. The writer passes on only the group, so a key that
    // differed from the name would not be stored.
    config.app_groups = {{browsers.name, browsers}, {chat.name, chat}, {mail.name, mail}};

    // The name is written twice, as the map key and inside the group, and the two must agree.
    config.file_type_groups = {{"Executables", {"Executables", {".exe", ".com", ".scr", ".pif"}}},
                               {"Archives", {"Archives", {".zip", ".rar"}}}};
    config.content_type_groups = {
        {"Streaming Media", {"Streaming Media", {"audio/x-pn-realaudio", "video/x-ms-asf"}}},
        {"Scripts", {"Scripts", {"application/x-javascript"}}}};

    NetworkGroup lan{{}, {}, "LAN", 0};
    // The two lists order their fields differently: a network is address, zero, mask, while a
    // range is first address, last address, zero.
    lan.networks = {{Ip(192, 168, 1, 0), 0, Ip(255, 255, 255, 0)}};
    lan.ranges = {{Ip(10, 0, 0, 5), Ip(10, 0, 0, 9), 0}};
    NetworkGroup outside{{}, {}, "Not Office", 1};
    outside.networks = {{Ip(172, 16, 0, 0), 0, Ip(255, 240, 0, 0)}};
    config.network_groups = {{lan.name, lan}, {outside.name, outside}};

    config.url_groups = {{"Games", {"www.games.example", "play.example.com"}},
                         {"Homework", {"www.school.example", "www.library.example/catalog"}}};

    // A reference, so the assignments below fill the array element in place and no copy back is
    // needed. Index 0 holds group id 1.
    AdapterGroup& internet = config.adapter_groups[0];
    internet.group_id = 1;
    internet.group_type = 1;
    internet.group_name = "Internet Group";
    // The options are separate flags joined with a bitwise or and set in one call.
    internet.SetFirewallOptions(kHideComputer | kBlockUnsolicited | kBlockFileSharing |
                                kHideBrowserInformation);
    internet.browser_information_exception_group = "Homework";
    internet.trust_settings = TrustSettings{1, 1, 60, 0x2A, 1, 1, 0};
    internet.traffic_rules = {MakeRule(0, 2, "Windows Messenger Popups"), MakeRule(0, 2, "SNMP"),
                              MakeRule(0, 2, "UDP Echo"), MakeRule(1, 1, "Web", "Browsers", "LAN")};
    // This rule is kept in a local because it is used twice: here in the group and later in the
    // first list of config.traffic_rules. It is the one rule with limits, rates and marking, and
    // each rate lies below its limit: 48 under 64 inbound and 8 under 16 outbound.
    TrafficRule limited = MakeRule(2, 5, "FTP");
    limited.limit_mode = 1;
    limited.inbound_limit_kbps = 64;
    limited.outbound_limit_kbps = 16;
    limited.inbound_rate_kbps = 48;
    limited.outbound_rate_kbps = 8;
    limited.marking_on = 1;
    limited.marking_code = 0x2E;
    // Appended as a copy after the four rules above, which makes it the fifth and last.
    internet.traffic_rules.push_back(limited);
    internet.blocked_url_groups = {"Games"};
    internet.allowed_url_groups = {"Homework"};
    internet.log_sizes = {20000, 100000, 20000};
    internet.buffer_sizes = {48, 541, 64};
    internet.record_size = 20;
    internet.recording_info = {{{"Web", "FTP"}, {"Browsers"}, {"192.168.1.20", "www.example.com"}}};
    // 1001 is the id given to alice below.
    internet.record_users = {1000, 1001};
    internet.record_status = 1;
    internet.record_append = 1;
    internet.record_mode = 1;
    internet.group_users = {1000, 1001};
    // The chained assignment turns both kinds of report on.
    internet.activity_reports = internet.alert_reports = true;
    internet.report_history = 10;
    internet.alert_options = 0x74;
    internet.app_checking = 0;
    internet.server_type = 3;
    internet.blocked_content_categories = {"Adult", "Gambling"};
    internet.disarm_mail = 1;
    internet.disarm_mail_group = "Executables";
    internet.content_filetypes_off = 1;
    internet.content_filetypes_group = "Archives";
    internet.content_scanning = 1;
    internet.content_scanning_group = "Scripts";
    internet.content_encoding_off = 1;
    internet.content_encoding_group = "Homework";
    internet.active_code_off = 1;
    internet.active_code_group = "Homework";
    internet.erase_code = 1;

    // The second group is filled much more sparsely than the first, so the two together exercise
    // both long and nearly empty records.
    AdapterGroup& lan_group = config.adapter_groups[1];
    lan_group.group_id = 2;
    lan_group.group_type = 2;
    lan_group.group_name = "LAN Group";
    lan_group.SetFirewallOptions(kBlockBroadcast);
    lan_group.traffic_rules = {MakeRule(2, 1, "<All>", "", "LAN")};
    // 5001 is the id of the "Kids Computers" user below, so the two values have to change
    // together.
    lan_group.group_users = {5000, 5001};
    lan_group.default_user = kDefaultComputerId;
    lan_group.global_filtering = 0;
    lan_group.log_sizes = {10000, 50000, 10000};
    lan_group.buffer_sizes = {32, 271, 32};
    lan_group.server_type = 1;

    UserRecord default_user;
    default_user.id = kDefaultUserId;
    default_user.name = "Default User";
    default_user.kind = 1;
    FillEverySection(default_user, "default");

    UserRecord alice;
    alice.id = 1001;
    alice.name = "alice";
    alice.kind = 1;
    FillEverySection(alice, "alice");
    // These two lines must follow FillEverySection, which sets both fields to 0.
    alice.access_mode = 1;
    alice.strict_web_access = 1;

    UserRecord default_computer;
    default_computer.id = kDefaultComputerId;
    default_computer.name = "Default Computer";
    default_computer.kind = 4;
    default_computer.first_group_address = Ip(192, 168, 1, 10);
    default_computer.last_group_address = Ip(192, 168, 1, 50);
    default_computer.address_entries = {{Ip(192, 168, 1, 10), Ip(192, 168, 1, 50), 0, 0}};
    default_computer.subnet_address = 0;
    default_computer.subnet_mask = 0;
    FillEverySection(default_computer, "computer");

    // FillEverySection is deliberately not called for this user, so its site, group and service
    // lists keep their initial state and the computer entries carry the content.
    UserRecord named_computers;
    named_computers.id = 5001;
    named_computers.name = "Kids Computers";
    named_computers.kind = 0x10;
    ComputerEntry den = ZeroRecord<ComputerEntry>();
    SetFixedField(den.name, "DEN-PC");
    den.has_mac = 1;
    const std::uint8_t mac[6] = {0x00, 0x0c, 0x29, 0x3e, 0x5a, 0x01};
    std::copy(std::begin(mac), std::end(mac), den.mac);
    // This entry has a name only; has_mac and the address stay zero, which contrasts with the one
    // above.
    ComputerEntry attic = ZeroRecord<ComputerEntry>();
    SetFixedField(attic.name, "ATTIC");
    named_computers.computer_entries = {den, attic};
    named_computers.access_mode = 2;
    config.users = {default_user, default_computer, alice, named_computers};

    ContentCategory adult = MakeCategory(kWebContentExtension, "Adult");
    adult.index1 = {"adult only", "xxx"};
    adult.index2 = {"explicit"};
    adult.body1 = {"must be 18"};
    adult.body2 = {"nsfw"};
    adult.search1 = {"adult pictures"};
    adult.search2 = {"naked"};
    adult.allow_url = {"www.health.example"};
    adult.deny_url = {"www.adult.example"};
    adult.include_ftype = {".jpg"};
    adult.include_ctype = {"image/jpeg"};
    adult.exclude_ftype = {".txt"};
    adult.exclude_ctype = {"text/plain"};
    // Only these three switches are turned on; the other erase switches of this category keep
    // their initial values.
    adult.erase_web = adult.enable_urls = adult.enable_type = true;
    // Fills just two of the phrase lists, as a contrast to the full category above.
    ContentCategory gambling = MakeCategory(kWebContentExtension, "Gambling");
    gambling.index1 = {"casino", "poker"};
    gambling.body2 = {"place your bets"};
    config.web_categories = {adult, gambling};
    ContentCategory profanity = MakeCategory(kEraseExtension, "Profanity");
    profanity.erase1 = {"darn", "heck"};
    profanity.erase2 = {"blast"};
    profanity.erase_web = profanity.erase_email = profanity.erase_news = true;
    profanity.erase_chat = profanity.erase_im = true;
    config.erase_lists = {profanity};

    ServiceGroup vnc;
    vnc.name = "VNC";
    vnc.first_protocol = vnc.last_protocol = 6;
    vnc.port_side = 0;
    vnc.port_ranges = {PortRange(5900, 5910), PortRange(5800, 5800)};
    // The protocols are a range from 6 to 17 here, whereas the other two services use the same
    // value for both ends.
    ServiceGroup games;
    games.name = "Game Servers";
    games.first_protocol = 6;
    games.last_protocol = 17;
    games.port_side = 1;
    games.port_ranges = {PortRange(27015, 27030)};
    // Shares its name with the "Web" service that the rules and users mention, and is marked
    // built-in. Equal ends in PortRange stand for the single port 443.
    ServiceGroup secure_web;
    secure_web.name = "Web";
    secure_web.builtin = 1;
    secure_web.first_protocol = secure_web.last_protocol = 6;
    secure_web.port_side = 1;
    secure_web.port_ranges = {PortRange(443, 443)};
    config.services = {vnc, games, secure_web};

    config.proxy_ports = {PortRange(3128, 3128), PortRange(8080, 8080)};
    config.traffic_rules[0] = {limited, MakeRule(1, 5, "Web")};
    config.traffic_rules[1] = {MakeRule(0, 5, "FTP", "", "LAN")};

    config.trust.name = std::string(kDefaultTrustList);
    config.trust.flag = 1;
    // The first two keys equal the digests of the matching application group items. The third is
    // the only record that passes a kind; the others take the default of 0.
    config.trust.records = {
        MakeTrustRecord("0123456789abcdef0123456789abcdef", "iexplore.exe", 1),
        MakeTrustRecord("00112233445566778899aabbccddeeff", "msmsgs.exe", 2),
        MakeTrustRecord("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", "wininet.dll", 4, 1)};
    return config;
}

// A failure does not stop the run: later parts are still written. The configuration is const, and
// records are copied before they save themselves.
Status WriteTestConfiguration(const TestConfiguration& config) {
    Status status = 0;
    // Keeps the earliest failure: results of 0, 5 and 7 leave 5. The writer call is the argument,
    // so it has already run by the time the status is looked at.
    const auto keep_first = [&status](Status next) {
        if (status == 0) status = next;
    };
    AdapterTable adapters;
    (void)adapters.SetAdapters(config.adapters);  // saves

    AppGroupTable app_groups{std::string(kGroupFile), kAppGroupStream};
    for (const auto& [name, group] : config.app_groups) keep_first(app_groups.SetGroup(group));
    TypeGroupTable file_types{std::string(kGroupFile), kFileTypeGroupStream};
    for (const auto& [name, group] : config.file_type_groups)
        keep_first(file_types.SetGroup(group));
    TypeGroupTable content_types{std::string(kGroupFile), kContentTypeGroupStream};
    for (const auto& [name, group] : config.content_type_groups) {
        keep_first(content_types.SetGroup(group));
    }
    NetworkGroupTable networks{std::string(kGroupFile), kNetworkGroupStream};
    for (const auto& [name, group] : config.network_groups) keep_first(networks.SetGroup(group));

    // A new category for each group keeps the names and URLs of one from carrying over into the
    // next.
    for (const UrlGroup& url_group : config.url_groups) {
        UrlCategory category;
        category.name = url_group.name;
        category.urls = url_group.urls;
        // This Save reports a bool, so it is turned into a status before it can be kept.
        keep_first(category.Save() ? 0 : kStatusFail);
    }
    // The loops take each element by value, so whatever Save changes in the object stays out of
    // the caller's configuration.
    for (AdapterGroup group : config.adapter_groups) keep_first(group.Save() ? 0 : kStatusFail);
    for (UserRecord user : config.users) keep_first(user.Save());
    for (ContentCategory category : config.web_categories) keep_first(category.Save());
    for (ContentCategory category : config.erase_lists) keep_first(category.Save());

    ServiceTable services;
    for (const ServiceGroup& service : config.services) keep_first(services.SetService(service));
    // The proxy and rule tables are filled through their public members and need an explicit Save,
    // unlike the tables above, which take one entry per call.
    ProxyPortTable proxy;
    proxy.ranges = config.proxy_ports;
    keep_first(proxy.Save());
    TrafficRuleTable rules;
    rules.lists = config.traffic_rules;
    keep_first(rules.Save());
    keep_first(SaveTrustList(kTrustFile, config.trust));
    return status;
}

}  // namespace nfx::storage::testconfig
