/*
 * Checks text for C0 controls, DEL, and C1 controls in their UTF-8 form, and words the matching
 * error.
 */
#include "protocol/bounds.h"

namespace vorl::protocol {

bool hasControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // A C2 lead byte followed by 80 to 9F is a C1 control, so C2 85 returns true.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

std::string controlCharacterText(std::string_view key) {
  std::string out(key);
  out += " holds a control character";
  return out;
}

}  // namespace vorl::protocol
