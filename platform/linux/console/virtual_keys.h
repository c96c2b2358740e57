// The virtual-key codes of the keys the console reports, as the platform
// spells them. Letter keys use their upper-case ASCII code ('A' is 0x41),
// digits theirs ('0' is 0x30).
#pragma once

inline constexpr int VK_ESCAPE = 0x1B;
inline constexpr int VK_LEFT = 0x25;
inline constexpr int VK_UP = 0x26;
inline constexpr int VK_RIGHT = 0x27;
inline constexpr int VK_DOWN = 0x28;
