#pragma once
// The replay of a capture through the engine: frames sent by the local host (its MAC address as
// the source) take the send path, all others the receive path. What reaches the stack side and
// the wire side is kept apart, stamped with the time of the frame that caused it.

#include <cstdint>
#include <string>
#include <vector>

#include "drivers/vxd/host/pcap_io.h"

namespace nfx::vxd {

struct ReplayOptions {
    std::uint8_t local_mac[6] = {};
    bool local_mac_given = false;                         // else: the source MAC of the first frame
    std::vector<std::vector<std::uint8_t>> rule_records;  // added in order before the replay
    bool track_connections = false;
    std::uint32_t medium = 0;  // of the capture: VXD_MEDIUM_802_3, _802_5 or _FDDI
};

struct ReplayResult {
    std::vector<CapturedFrame> stack_side;
    std::vector<CapturedFrame> wire_side;
    std::uint32_t refused_rules = 0;
    std::uint64_t oversize_dropped = 0;  // frames longer than Host::kMaxFrame, dropped
};

// Runs a replay on a Host of its own; the process must hold no other Host.
ReplayResult Replay(const std::vector<CapturedFrame>& input, const ReplayOptions& options);

// A minimal rule file, one rule per line: "block|allow|erase|disarm|strip in|out [proto N]
// [port N[-M]] [host A.B.C.D] [name HOST.NAME] [phrase WORD+WORD...] [rating NAME=LIMIT...]
// [active elements|attributes] [mail smtp|pop3|imap]" ('#' starts a comment). A name matches
// its subdomains too, by the addresses DNS answers gave them; a phrase is tested on the words of
// the server's side of a TCP connection (in) or of the client's requests and forms (out); an
// erase rule (at least one phrase) overwrites every occurrence with '*' and lets the frame pass.
// A disarm rule renames attachments whose extension is in the engine's table ("x.exe" becomes
// "x~exe") in the mail a local client sends over SMTP (out), in web responses (in) or in the mail
// a local client fetches ("in mail pop3", "in mail imap"); a second rule in the other table
// follows the commands or replies that delimit each message.
// A rating (in) tests the PICS labels in the head of HTML pages: a block rule matches a page
// rating NAME at LIMIT or above, an allow rule a page whose ratings stay within every limit.
// A strip rule (in) removes the object, embed and applet elements of HTML pages (elements: the
// element up to its end tag's ">"; attributes: the attributes of their start tags) by
// overwriting them with blanks.
// Returns rule records for adapter 0, or a message in *error naming the bad line.
bool ParseRuleFile(const std::string& text, std::vector<std::vector<std::uint8_t>>* records,
                   std::string* error);

}  // namespace nfx::vxd
