// Typed errors and the rendering of their positions.
#include "base/errors.hpp"

namespace zentho {

std::string positioned_text(std::string_view text, const TextPosition& position) {
    std::string out(text);
    out += " at line ";
    out += std::to_string(position.line);
    out += " column ";
    out += std::to_string(position.column);
    return out;
}

}  // namespace zentho
