// A read position over a borrowed text, for the parsers: only the reading primitives move it, and
// one function turns an offset into the line and column that errors show.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/errors.hpp"

namespace zentho {

// The line and column of `offset` in `text` (offsets past the end count as the end).
TextPosition position_in(std::string_view text, size_t offset) noexcept;

class TextCursor {
public:
    explicit TextCursor(std::string_view text) noexcept : text_(text) {}

    std::string_view text() const noexcept { return text_; }
    size_t offset() const noexcept { return pos_; }
    bool at_end() const noexcept { return pos_ >= text_.size(); }
    // The byte at the offset, or -1 at the end.
    int current() const noexcept { return at_end() ? -1 : static_cast<unsigned char>(text_[pos_]); }
    std::string_view rest() const noexcept { return text_.substr(pos_ < text_.size() ? pos_ : text_.size()); }

    void advance(size_t count = 1) noexcept { pos_ += count; }
    // Consumes `literal` when the text continues with it.
    bool consume(std::string_view literal) noexcept {
        if (!rest().starts_with(literal)) return false;
        pos_ += literal.size();
        return true;
    }

    TextPosition position() const noexcept { return position_in(text_, pos_); }
    TextPosition position_at(size_t offset) const noexcept { return position_in(text_, offset); }

protected:
    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace zentho
