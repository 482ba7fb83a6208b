#include "VorlakenKeyManagement/uuid.h"

#include <algorithm>
#include <string_view>

#include "VorlakenKeyManagement/key_hierarchy_factory.h"

namespace vorlaken {

VorlakenUUID VorlakenUUID::random() {
  const SecretBytes drawn = VorlakenSystemRandom::bytes(byteCount);
  std::array<std::uint8_t, byteCount> bytes{};
  std::copy(drawn.begin(), drawn.end(), bytes.begin());
  // RFC 9562: version 4 in the high nibble of byte 6, variant 0b10 in the top bits of byte 8.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return VorlakenUUID(bytes);
}

}  // namespace vorlaken

std::size_t std::hash<vorlaken::VorlakenUUID>::operator()(
    const vorlaken::VorlakenUUID& uuid) const noexcept {
  const auto bytes = uuid.bytes();
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
