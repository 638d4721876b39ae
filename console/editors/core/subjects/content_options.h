#pragma once
// The Content Control page's part of a user record: the file type and content type groups to
// block and the download size limit, at their places in the record's ContentControl block. The
// block's other bytes belong to others and keep their values.
//
// Threads: any.

#include <cstdint>
#include <string>

#include "storage/records/fixed_records.h"

namespace nfx::editors {

struct ContentChoices {
    bool block_file_types = false;
    std::string file_type_group;  // empty: the list's empty first entry
    bool block_content_types = false;
    std::string content_type_group;
    bool limit_download = false;
    std::string limit_text;  // the size field as typed, in KB
};

// Writes the choices into block: a group's flag and name only when it is checked and named (else
// flag 0 and the name zeroed), names cut to the field; the limit only when checked and not empty
// (its leading digits, 0 without any). Every other byte of block is kept.
void CollectContentControl(const ContentChoices& choices, storage::ContentControl& block);

// The choices a block shows (the limit as decimal text when its flag is set).
[[nodiscard]] ContentChoices LoadContentControl(const storage::ContentControl& block);

}  // namespace nfx::editors
