// JSON writer appending to one growing buffer, in compact and indented layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/interrupt.hpp"
#include "base/number_format.hpp"

namespace zentho::json {

// Writes JSON into `out`, appending. Layout::Compact writes no whitespace. Layout::Indented starts each
// member or element on a new line indented by `indent` once per depth level, writes ": " after keys,
// puts a non-empty container's closing bracket on its own line at the outer depth, writes empty
// containers as {} / [], and continues the caller's `depth`: the first value continues the current
// line, so a record written as a member's value starts on its key's line.
// The caller writes a well-formed sequence of calls (key before each member value); the writer does
// not check it. Text is written as UTF-8 unchanged except for the escapes of '"', '\\' and U+0000-U+001F.
// Writing cannot fail except by std::bad_alloc when the buffer cannot grow, or by what a set interrupt
// throws.
class Writer {
public:
    enum class Layout : uint8_t { Compact, Indented };

    explicit Writer(std::string& out, Layout layout = Layout::Compact, int depth = 0,
                    std::string_view indent = "  ") noexcept
        : out_(out), indent_(indent), depth_(depth), indented_(layout == Layout::Indented) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view name);

    void null() { before_value(), out_.append("null", 4), after_value(); }
    void boolean(bool v) { before_value(), v ? out_.append("true", 4) : out_.append("false", 5), after_value(); }
    void f64(double v);
    void i64(int64_t v);
    void u64(uint64_t v);
    void string(std::string_view v) { before_value(), append_quoted(v), after_value(); }
    // An absent value is written as null.
    void optional_f64(const std::optional<double>& v) { v ? f64(*v) : null(); }

    // The shortcut `key(name)` followed by a scalar.
    void member(std::string_view name, double v) { key(name), f64(v); }
    void member(std::string_view name, int64_t v) { key(name), i64(v); }
    void member(std::string_view name, uint64_t v) { key(name), u64(v); }
    void member(std::string_view name, std::string_view v) { key(name), string(v); }

    // Lets a long write stop: write_value ticks it once per sequence element. Null (the default)
    // polls nothing; an Interrupt is not thread-safe, so each writing thread sets its own.
    void set_interrupt(Interrupt* interrupt) noexcept { interrupt_ = interrupt; }
    void tick() {
        if (interrupt_ != nullptr) interrupt_->tick();
    }

    std::string& buffer() noexcept { return out_; }
    int depth() const noexcept { return depth_; }
    bool indented() const noexcept { return indented_; }

private:
    void open(char bracket);
    void close(char bracket);
    void newline();
    void before_value() {
        if (in_array_element_) {
            if (has_members_) out_.push_back(',');
            if (indented_) newline();
        }
    }
    void after_value() noexcept { has_members_ = true, in_array_element_ = true; }
    void append_quoted(std::string_view text);

    std::string& out_;
    Interrupt* interrupt_ = nullptr;
    std::string_view indent_;
    int depth_;
    bool indented_;
    // Whether the innermost open container has a member already (decides the comma and how it closes).
    bool has_members_ = false;
    // Whether a value written now is an array element (needs separator and line) rather than the value
    // of a key or the top-level value.
    bool in_array_element_ = false;
};

}  // namespace zentho::json
