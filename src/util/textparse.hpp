#pragma once
// Text splitting and number reading with the exact rules of the wire
// formats we speak: peers depend on which lines are kept and which dropped.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace camrelay {

// Trims ASCII white space and the Unicode space characters (UTF-8) from both ends.
std::string_view TrimSpace(std::string_view s);

// Splits at every occurrence of sep; n > 0 limits the number of pieces (the
// last piece keeps the rest). An empty input yields one empty piece.
std::vector<std::string_view> SplitText(std::string_view s, std::string_view sep, int n = -1);

// A decimal integer with an optional sign and nothing else. The error texts
// are those the peers' logs have always shown:
// `strconv.Atoi: parsing "x": invalid syntax` / `... value out of range`.
Result<int64_t> Atoi(std::string_view s);

// Like Atoi, yielding 0 for anything that is not a decimal integer.
int64_t AtoiOrZero(std::string_view s);

// Whether s begins with prefix, ASCII letters compared without case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix);

// Double-quoted form of a text with escapes (used inside error texts).
std::string QuoteText(std::string_view s);

}  // namespace camrelay
