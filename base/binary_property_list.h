#pragma once
// A look at the object graph of a binary property list ("bplist00") before libplist
// builds it, because two of its shapes cost the parser far more than their size:
// - sharing: containers may refer to one object many times, and the parser builds a
//   fresh copy for every reference, so 30 nested arrays that each hold the next one
//   twice make a 500-byte file that parses into 2^30 nodes;
// - depth: for each object the parser compares against all of its ancestors, so a
//   chain of 100,000 nested arrays (1 MiB) takes it half a minute.
// Internal to platform/.

#include <cstddef>
#include <string_view>

namespace lw::binary_plist {

// What the parser allocates for one node besides its payload (node, value record and
// allocator overhead), rounded up.
inline constexpr std::size_t nodeCost = 128;

struct ParserLimits {
  // For the tree under the root object, counted through every reference: nodeCost
  // per node plus its payload.
  std::size_t maximumBytes = 0;
  std::size_t maximumDepth = 0;  // the root alone is depth 1
};

// Whether the tree the parser would build stays within the limits. False as well when
// the trailer, the offset table, an object or a reference is out of bounds, or a
// container holds itself. Costs time and memory linear in the file's size.
bool fitsParser(std::string_view bytes, const ParserLimits& limits);

}  // namespace lw::binary_plist
