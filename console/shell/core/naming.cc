/*
 * Turns protocol and port numbers into display names by scanning constant tables, and falls back
 * to the decimal number where a table has no entry. Ports have one table per transport protocol
 * because the same number can name different services. TCP states are not looked up here but
 * passed on to the host library.
 */
#include "console/shell/core/naming.h"

#include <array>
#include <span>
#include <utility>

#include "protocol/reports/report_lines.h"

namespace nfx::console {
namespace {

// The name views string literals, which live as long as the program, so the tables need no storage
// of their own.
struct PortName {
    std::uint16_t port;
    std::string_view name;
};

// The rows ascend by port for the reader's sake only: the lookup scans from the top and takes the
// first match, so a repeated port would hide its later row.
constexpr PortName kTcpPorts[] = {
    {7, "echo"},           {9, "discard"},      {13, "daytime"},     {17, "qotd"},
    {19, "chargen"},       {20, "ftp_data"},    {21, "ftp"},         {23, "telnet"},
    {25, "smtp"},          {37, "time"},        {42, "nameserver"},  {43, "nicname"},
    {53, "dns"},           {70, "gopher"},      {79, "finger"},      {80, "http"},
    {88, "kerberos"},      {101, "hostname"},   {102, "iso_tsap"},   {107, "rtelnet"},
    {109, "pop2"},         {110, "pop3"},       {111, "sunrpc"},     {113, "auth"},
    {117, "uucp_path"},    {119, "nntp"},       {135, "epmap"},      {137, "netbios_ns"},
    {139, "netbios_ssn"},  {143, "imap"},       {158, "pcmail_srv"}, {170, "print_srv"},
    {179, "bgp"},          {194, "irc"},        {389, "ldap"},       {443, "https"},
    {445, "microsoft_ds"}, {464, "kpasswd"},    {512, "exec"},       {513, "login"},
    {514, "cmd"},          {515, "printer"},    {520, "efs"},        {526, "tempo"},
    {530, "courier"},      {531, "conference"}, {532, "netnews"},    {540, "uucp"},
    {543, "klogin"},       {544, "kshell"},     {556, "remotefs"},   {636, "ldaps"},
    {1109, "kpop"},        {1167, "phone"},     {1433, "ms_sql_s"},  {1434, "ms_sql_m"},
    {1512, "wins"},        {1524, "ingres"},    {1701, "l2tp"},      {1723, "pptp"},
    {1812, "radiusauth"},  {1813, "radacct"},   {2049, "nfsd"},      {2053, "knetd"},
    {2504, "nlbs"},        {9535, "man"},
};
// Pins the row count at compile time, so a row lost or added by accident stops the build; change
// the number together with the table.
static_assert(std::size(kTcpPorts) == 66);

// Kept apart from the TCP table because shared numbers differ in meaning: 514 is syslog here and
// cmd there, 520 is router here and efs there.
constexpr PortName kUdpPorts[] = {
    {7, "echo"},          {9, "discard"},        {13, "daytime"},    {17, "qotd"},
    {19, "chargen"},      {37, "time"},          {39, "rlp"},        {42, "nameserver"},
    {53, "dns"},          {67, "bootps"},        {68, "bootpc"},     {69, "tftp"},
    {111, "sunrpc"},      {123, "ntp"},          {135, "epmap"},     {137, "netbios_ns"},
    {138, "netbios_dgm"}, {161, "snmp"},         {162, "snmptrap"},  {213, "ipx"},
    {443, "https"},       {445, "microsoft_ds"}, {500, "isakmp"},    {512, "biff"},
    {513, "who"},         {514, "syslog"},       {517, "talk"},      {518, "ntalk"},
    {520, "router"},      {525, "timed"},        {530, "courier"},   {533, "netwall"},
    {550, "new_rwho"},    {560, "rmonitor"},     {561, "monitor"},   {749, "kerberos_adm"},
    {1109, "kpop"},       {1167, "phone"},       {1433, "ms_sql_s"}, {1434, "ms_sql_m"},
    {1512, "wins"},       {1524, "ingres"},      {1701, "l2tp"},     {1723, "pptp"},
    {1812, "radiusauth"}, {1813, "radacct"},     {2049, "nfsd"},     {2053, "knetd"},
    {2504, "nlbs"},       {9535, "man"},
};
static_assert(std::size(kUdpPorts) == 50);

// Names are not unique, since 50 and 51 share one, so a name cannot be turned back into its
// number.
constexpr std::pair<std::uint32_t, std::string_view> kProtocols[] = {
    {1, "ICMP"},   {2, "IGMP"},   {3, "GGP"},  {4, "IP"},    {6, "TCP"},    {8, "EGP"},
    {12, "PUP"},   {17, "UDP"},   {20, "HMP"}, {27, "RDP"},  {46, "RSVP"},  {47, "GRE"},
    {50, "IPSec"}, {51, "IPSec"}, {66, "RVD"}, {89, "OSPF"}, {115, "L2TP"},
};

}  // namespace

std::string ProtocolName(std::uint32_t protocol) {
    for (const auto& [number, name] : kProtocols) {
        if (number == protocol) return std::string(name);
    }
    // Numbers absent from the table come out as digits: 5 gives "5".
    return std::to_string(protocol);
}

std::string PortServiceName(std::uint32_t protocol, std::uint32_t port) {
    // Stays empty for protocols other than TCP and UDP, so the loop finds nothing and port 80 of
    // protocol 1 comes out as "80".
    std::span<const PortName> table;
    if (protocol == kProtocolTcp) table = kTcpPorts;
    if (protocol == kProtocolUdp) table = kUdpPorts;
    for (const PortName& row : table) {
        // The 16-bit table port is widened for the comparison, so an oversized 65616 does not wrap
        // round to 80 but is printed as it is.
        if (row.port == port) return std::string(row.name);
    }
    return std::to_string(port);
}

// Returns the host library's view without copying the text.
std::string_view TcpStateText(std::uint32_t protocol, std::uint32_t state) {
    return host::TcpStateName(protocol, state);
}

}  // namespace nfx::console
