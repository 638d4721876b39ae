/*
 * Converts between libpcap capture files and in-memory lists of timestamped frames, translating
 * the file's link type to and from an adapter medium. The overloads without a medium delegate to
 * those with one, passing or requiring 802.3. Failures are reported through *error, which a
 * successful call leaves untouched, and a libpcap handle once opened is closed on every return
 * path.
 */
#include "drivers/vxd/host/pcap_io.h"

#include <pcap/pcap.h>

#include "drivers/vxd/vxd_ndis.h"

namespace nfx::vxd {
namespace {

// A medium that is neither Token Ring nor FDDI, unknown values included, is written as Ethernet.
int LinkType(std::uint32_t medium) {
    return medium == VXD_MEDIUM_802_5  ? DLT_IEEE802
           : medium == VXD_MEDIUM_FDDI ? DLT_FDDI
                                       : DLT_EN10MB;
}

}  // namespace

std::optional<std::vector<CapturedFrame>> ReadCapture(const std::string& path, std::string* error) {
    std::uint32_t medium = VXD_MEDIUM_802_3;
    auto frames = ReadCapture(path, &medium, error);
    // The medium is tested only after a successful read, so a message the other overload left in
    // *error is not overwritten.
    if (frames && medium != VXD_MEDIUM_802_3) {
        *error = path + ": not an Ethernet capture";
        return std::nullopt;
    }
    return frames;
}

std::optional<std::vector<CapturedFrame>> ReadCapture(const std::string& path,
                                                      std::uint32_t* medium, std::string* error) {
    char message[PCAP_ERRBUF_SIZE] = {};
    pcap_t* pcap = pcap_open_offline(path.c_str(), message);
    if (pcap == nullptr) {
        *error = message;
        return std::nullopt;
    }
    const int link = pcap_datalink(pcap);
    if (link != DLT_EN10MB && link != DLT_IEEE802 && link != DLT_FDDI) {
        pcap_close(pcap);
        *error = path + ": not an Ethernet, Token Ring or FDDI capture";
        return std::nullopt;
    }
    *medium = link == DLT_IEEE802 ? VXD_MEDIUM_802_5
              : link == DLT_FDDI  ? VXD_MEDIUM_FDDI
                                  : VXD_MEDIUM_802_3;
    std::vector<CapturedFrame> frames;
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int rc;
    // pcap_next_ex returns 1 for a frame, -2 at the end of the file and -1 on a read error. Only
    // -1 counts as failure below, so a capture with no frames gives an empty list, not nullopt.
    while ((rc = pcap_next_ex(pcap, &header, &data)) == 1) {
        // The header and data pointers belong to libpcap and hold only until the next read, so the
        // bytes are copied. The count is caplen, the bytes really stored, which can be less than
        // the frame's length on the wire.
        frames.push_back({header->ts.tv_sec, static_cast<std::int32_t>(header->ts.tv_usec),
                          Frame(data, data + header->caplen)});
    }
    // The message lives inside the handle, so it must be copied before pcap_close.
    if (rc == -1) *error = pcap_geterr(pcap);
    pcap_close(pcap);
    if (rc == -1) return std::nullopt;
    return frames;
}

bool WriteCapture(const std::string& path, const std::vector<CapturedFrame>& frames,
                  std::string* error) {
    return WriteCapture(path, frames, VXD_MEDIUM_802_3, error);
}

bool WriteCapture(const std::string& path, const std::vector<CapturedFrame>& frames,
                  std::uint32_t medium, std::string* error) {
    // No device or input file stands behind this handle; it only supplies the link type and
    // snapshot length for the new file's header.
    pcap_t* pcap = pcap_open_dead(LinkType(medium), 65535);
    if (pcap == nullptr) {
        *error = "cannot open a capture writer";
        return false;
    }
    pcap_dumper_t* dumper = pcap_dump_open(pcap, path.c_str());
    if (dumper == nullptr) {
        *error = pcap_geterr(pcap);
        pcap_close(pcap);
        return false;
    }
    for (const auto& f : frames) {
        pcap_pkthdr header{};
        header.ts.tv_sec = f.seconds;
        header.ts.tv_usec = f.microseconds;
        // CapturedFrame keeps no separate wire length, so both fields take the size in memory.
        header.caplen = header.len = static_cast<bpf_u_int32>(f.bytes.size());
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, f.bytes.data());
    }
    // pcap_dump and pcap_dump_close return nothing, so the flush is where a failed write shows up
    // here.
    const bool ok = pcap_dump_flush(dumper) == 0;
    pcap_dump_close(dumper);
    pcap_close(pcap);
    if (!ok) *error = "cannot write " + path;
    return ok;
}

}  // namespace nfx::vxd
