// dom_limits.h — one linear pass over the text before libxml2 sees it, counting what libxml2
// would do superlinear work on: attributes of one element (its duplicate check compares each
// with every earlier one), namespace declarations in scope (each prefix is looked up through
// all of them), values of one enumerated attribute type, attributes the DTD declares for one
// element, nodes and depth (kMaxDepth of dom_tree.h). A document over a limit is refused before it
// is parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace msxml {

inline constexpr int kMaxAttributes = 256;  // of one element, written or defaulted by the DTD
inline constexpr int kMaxNamespacesInScope = 256;
inline constexpr int kMaxEnumeration = 256;  // values of one enumerated attribute type
inline constexpr int kMaxNodes = 200000;     // elements, attributes, text, comments, PIs,
                                             // CDATA sections and DTD declarations

// LimitRefusal: the first limit a text goes over. code is 0 when it keeps within all of them.
struct LimitRefusal {
    int32_t code = 0;
    const char* reason = nullptr;
    size_t offset = 0;  // byte offset in the text of the construct that went over
};

// ScanLimits: reads `utf8` once, never past its end. It follows the XML grammar as far as a
// well-formed document needs; on text that is not well formed it still ends and counts at
// least what libxml2 does before its first error (the load stops libxml2 there).
LimitRefusal ScanLimits(std::string_view utf8);

}  // namespace msxml
