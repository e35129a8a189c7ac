#pragma once
// Making the modes of an unpacked tree safe to share: nobody but the owner may change
// anything in it, and nothing in it runs with another identity.

#include <cstdint>

#include "platform/directory.h"

namespace lw {

// Group and other write, setuid, setgid and sticky: the bits an archive may store
// (or an extractor may leave) that let another user rewrite the tree or run something
// in it as its owner.
inline constexpr std::uint32_t unsharedModeBits = 0022 | 07000;

// Clears unsharedModeBits of `root` itself and of every item below it but links, and
// keeps every other bit. Works only through `root` and the directories
// opened from it, by name, without following a link (links are left alone: they have
// no mode of their own to speak of). Items already without those bits are not touched.
// Holds one directory per level of depth. Throws std::system_error when a directory
// cannot be opened or listed or a mode cannot be read or changed; what was changed
// before stays changed (only ever narrower).
void clearUnsharedModeBits(Directory& root);

}  // namespace lw
