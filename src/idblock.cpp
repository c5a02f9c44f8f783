#include "idblock.h"

#include <cstring>

namespace dispvop {

const unsigned char h[header_template_length] = {
    0x00, 0x01, 0x00, 0x02, 0x20, 0x00, 0x60, 0x00,
    0x80, 0x00, 0x60, 0x00, 0xE0, 0x00, 0x20, 0x00,
    // 16 reserved zero bytes follow
};

const char id_text[] = "ID block for multi volume vop file";

bool is_intermediate(const IDBLOCK &b, std::int64_t data_length) {
    // A file of 260 bytes or less has no data area.
    if (data_length <= 0)
        return false;
    if (std::memcmp(&b, h, sizeof h) != 0)
        return false;
    if (id_block_offset(b) != data_length)
        return false;
    // A text comparison bounded at the field: the id text and its ending
    // 0 byte must match; what follows that 0 is not looked at.
    if (std::strncmp(reinterpret_cast<const char *>(b.id_block_id), id_text,
                     id_text_field_length) != 0)
        return false;
    return fsize(b) == data_length;
}

} // namespace dispvop
