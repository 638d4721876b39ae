#include "console/editors/core/subjects/content_options.h"

#include <cstring>

#include "storage/byte_io.h"

namespace nfx::editors {

namespace {

template <std::size_t N>
void SetName(char (&field)[N], bool on, const std::string& name) {
    std::memset(field, 0, N);
    if (on) std::memcpy(field, name.data(), std::min(name.size(), N));
}

std::uint32_t LeadingNumber(const std::string& text) {
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

}  // namespace

void CollectContentControl(const ContentChoices& choices, storage::ContentControl& block) {
    const bool files = choices.block_file_types && !choices.file_type_group.empty();
    const bool content = choices.block_content_types && !choices.content_type_group.empty();
    const bool limit = choices.limit_download && !choices.limit_text.empty();
    block.block_file_types = files ? 1 : 0;
    block.block_content_types = content ? 1 : 0;
    block.limit_download_length = limit ? 1 : 0;
    block.length_limit_kb = limit ? LeadingNumber(choices.limit_text) : 0;
    SetName(block.file_type_group, files, choices.file_type_group);
    SetName(block.content_type_group, content, choices.content_type_group);
}

ContentChoices LoadContentControl(const storage::ContentControl& block) {
    ContentChoices out;
    out.block_file_types = block.block_file_types != 0;
    out.file_type_group = storage::FixedFieldText(block.file_type_group);
    out.block_content_types = block.block_content_types != 0;
    out.content_type_group = storage::FixedFieldText(block.content_type_group);
    out.limit_download = block.limit_download_length != 0;
    if (out.limit_download) out.limit_text = std::to_string(block.length_limit_kb);
    return out;
}

}  // namespace nfx::editors
