#include "drivers/vxd/host/pcap_io.h"

#include <pcap/pcap.h>

namespace nfx::vxd {

std::optional<std::vector<CapturedFrame>> ReadCapture(const std::string& path, std::string* error) {
    char message[PCAP_ERRBUF_SIZE] = {};
    pcap_t* pcap = pcap_open_offline(path.c_str(), message);
    if (pcap == nullptr) {
        *error = message;
        return std::nullopt;
    }
    if (pcap_datalink(pcap) != DLT_EN10MB) {
        pcap_close(pcap);
        *error = path + ": not an Ethernet capture";
        return std::nullopt;
    }
    std::vector<CapturedFrame> frames;
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int rc;
    while ((rc = pcap_next_ex(pcap, &header, &data)) == 1) {
        frames.push_back({header->ts.tv_sec, static_cast<std::int32_t>(header->ts.tv_usec),
                          Frame(data, data + header->caplen)});
    }
    if (rc == -1) *error = pcap_geterr(pcap);
    pcap_close(pcap);
    if (rc == -1) return std::nullopt;
    return frames;
}

bool WriteCapture(const std::string& path, const std::vector<CapturedFrame>& frames,
                  std::string* error) {
    pcap_t* pcap = pcap_open_dead(DLT_EN10MB, 65535);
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
        header.caplen = header.len = static_cast<bpf_u_int32>(f.bytes.size());
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, f.bytes.data());
    }
    const bool ok = pcap_dump_flush(dumper) == 0;
    pcap_dump_close(dumper);
    pcap_close(pcap);
    if (!ok) *error = "cannot write " + path;
    return ok;
}

}  // namespace nfx::vxd
