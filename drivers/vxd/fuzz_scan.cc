// Fuzz target of the word scanner of word-mode phrases: the page bytes a server sends, read with
// the scanner's filter and with every byte through its automaton, which must agree.
//
// Input: u8 options (bit 0 exact case, bit 1 the text ends), u8 carried length, u8 phrase-text
// length and the phrase text (phrases apart by '|', words by ' '), then the text.
#include <cstdlib>
#include <string>
#include <vector>

#include "drivers/vxd/content_scan.h"
#include "drivers/vxd/fuzz_segment_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nfx::vxd;
    (void)fuzzing::Engine();  // the engine's heap
    if (size < 3) return 0;
    const bool exact = (data[0] & 1u) != 0;
    const bool ends = (data[0] & 2u) != 0;
    const std::size_t phrase_length = std::min<std::size_t>(data[2], size - 3);
    const std::vector<std::string> phrases =
        fuzzing::PhraseList(std::string(reinterpret_cast<const char*>(data + 3), phrase_length));
    const std::uint8_t* text = data + 3 + phrase_length;
    const auto length = static_cast<std::uint32_t>(size - 3 - phrase_length);
    const std::uint32_t carried = std::min<std::uint32_t>(data[1], length);
    std::vector<const char*> texts;
    for (const auto& p : phrases) texts.push_back(p.c_str());
    VxdWordScanner* scanner =
        VxdContent_ScannerOf(texts.data(), static_cast<std::uint32_t>(texts.size()), exact);
    if (scanner == nullptr) return 0;
    VxdContent_SetScanPrefilter(1);
    const int filtered = VxdContent_ScanWords(scanner, text, length, carried, ends);
    VxdContent_SetScanPrefilter(0);
    const int every_byte = VxdContent_ScanWords(scanner, text, length, carried, ends);
    VxdContent_SetScanPrefilter(1);
    VxdContent_FreeScanner(scanner);
    if (filtered != every_byte) std::abort();
    return 0;
}
