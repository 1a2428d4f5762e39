// Read positions over a text.
#include "base/text_cursor.hpp"

#include <algorithm>

namespace zentho {

TextPosition position_in(std::string_view text, size_t offset) noexcept {
    offset = std::min(offset, text.size());
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') ++line, line_start = i + 1;
    }
    return {offset, line, offset - line_start};
}

}  // namespace zentho
