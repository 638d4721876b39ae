#include "protocol/reports/text_fields.h"

#include <gtest/gtest.h>

namespace nfx::host {
namespace {

TEST(TextFields, ControlCharactersBecomeBlanks) {
    EXPECT_EQ(BlankControlCharacters("host\tname\r\nx\x7f"), "host name  x ");
    EXPECT_EQ(BlankControlCharacters("caf\xe9 ok"), "caf\xe9 ok");  // 8-bit text stays
    EXPECT_EQ(BlankControlCharacters(std::string("a\0b", 3)), "a b");
}

}  // namespace
}  // namespace nfx::host
