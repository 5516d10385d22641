// The zip checksum: CRC-32 with the reflected polynomial 0xedb88320, fed in
// pieces so a record can be checked without holding it whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace timbre {

class Crc32 {
public:
    void add(const uint8_t* bytes, std::size_t count) {
        static const std::array<uint32_t, 256> table = make_table();
        for (std::size_t i = 0; i < count; ++i) {
            state_ = table[(state_ ^ bytes[i]) & 0xff] ^ (state_ >> 8);
        }
    }
    uint32_t value() const { return ~state_; }

private:
    static std::array<uint32_t, 256> make_table() {
        std::array<uint32_t, 256> table{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t value = i;
            for (int bit = 0; bit < 8; ++bit) {
                value = (value & 1) ? 0xedb88320u ^ (value >> 1) : value >> 1;
            }
            table[i] = value;
        }
        return table;
    }

    uint32_t state_ = 0xffffffffu;
};

} // namespace timbre
