#pragma once
// What the texts of a receipt may hold, shared by the relay that signs one
// and the control plane that pays it: a relay relays nothing it could not
// be paid for. The signed receipt text joins its fields with line feeds, so
// a control character inside one could make two receipts read alike.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorl::protocol {

inline constexpr std::size_t kMaxClientKeyBytes = 128;
inline constexpr std::size_t kMaxTargetBytes = 1024;

// U+0000-U+001F, U+007F, or U+0080-U+009F (in UTF-8, C2 80 to C2 9F).
bool hasControlCharacter(std::string_view text);

// "KEY holds a control character"
std::string controlCharacterText(std::string_view key);

}  // namespace vorl::protocol
