// The condition language of strategy rules: tokens, parse tree, and evaluation over named numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/errors.hpp"

namespace zentho::graph_backtester {

enum class BinaryOp : uint8_t { Gt = 0, Lt = 1, Ge = 2, Le = 3, Eq = 4, Ne = 5, And = 6, Or = 7 };

// ">", "<", ">=", "<=", "==", "!=", "&&" or "||".
std::string_view binary_op_symbol(BinaryOp op) noexcept;
constexpr bool is_comparison(BinaryOp op) noexcept { return op != BinaryOp::And && op != BinaryOp::Or; }

// Absolute tolerance of `==` and `!=`: the machine epsilon of double.
inline constexpr double equality_epsilon = 2.220446049250313e-16;

// Deepest nesting of parenthesised groups the parser accepts.
inline constexpr int max_condition_nesting = 128;

enum class ConditionErrorKind : uint8_t { InvalidSyntax, UnknownFeature, InvalidOperator, InvalidNumber };

// "InvalidSyntax", "UnknownFeature", ...
std::string_view condition_error_kind_name(ConditionErrorKind kind) noexcept;

// A parse or evaluation failure, shown as a ValueError with its display form ("Unknown feature: rsi").
class ConditionError : public zentho::Error {
public:
    ConditionError(ConditionErrorKind kind, std::string detail);

    static ConditionError invalid_syntax(std::string message) {
        return {ConditionErrorKind::InvalidSyntax, std::move(message)};
    }
    static ConditionError unknown_feature(std::string name) {
        return {ConditionErrorKind::UnknownFeature, std::move(name)};
    }

    ConditionErrorKind condition_kind() const noexcept { return kind_; }
    // The message without its display prefix: the syntax message or the variable's name.
    const std::string& detail() const noexcept { return text(); }
    // The display form in full (`what()` stops at a NUL byte the detail may hold).
    const std::string& display() const noexcept { return message(); }
    // `UnknownFeature("rsi")`: the kind's name and the quoted detail.
    std::string debug() const;

private:
    ConditionErrorKind kind_;
};

enum class TokenKind : uint8_t { Word, OpenParen, CloseParen, Operator };

// A token views the condition text it was read from.
struct Token {
    TokenKind kind = TokenKind::Word;
    std::string_view text;
    BinaryOp op = BinaryOp::Gt;  // meaningful for TokenKind::Operator only

    friend bool operator==(const Token&, const Token&) = default;
};

// Splits a condition into tokens. Throws ConditionError (InvalidSyntax) on a lone '=', '!', '&' or
// '|', and on a text without tokens.
std::vector<Token> tokenize(std::string_view text);

using VariableMap = std::unordered_map<std::string, double>;

// The outcome of an evaluation: a value, or the first variable (in text order) that was missing.
template <class T>
struct Evaluated {
    T value{};
    const std::string* missing = nullptr;  // points into the evaluated condition

    bool ok() const noexcept { return missing == nullptr; }
    ConditionError error() const { return ConditionError::unknown_feature(missing ? *missing : std::string()); }
};

// One node of a parsed condition; a node owns its operands. Built only by `parse_condition` (a
// default node is the number 0), whose limits keep the depth of any tree bounded, so copies,
// destruction and evaluation may recurse.
class ConditionExpr {
public:
    enum class Kind : uint8_t { Variable, Number, Binary, Group };

    Kind kind() const noexcept { return kind_; }
    const std::string& name() const noexcept { return name_; }          // Variable
    double number() const noexcept { return number_; }                   // Number
    BinaryOp op() const noexcept { return op_; }                         // Binary
    // Binary: the left and right operand of a comparison, or every operand of a chain of one logical
    // operator (`a || b || c` is one node; it evaluates like the left-associative pairs). Group: one.
    std::span<const ConditionExpr> operands() const noexcept { return operands_; }

    // Comparisons and logical operators give 1.0 or 0.0. Every operand is evaluated, left to right.
    Evaluated<double> eval_number(const VariableMap& variables) const;
    // True when the value differs from 0 (NaN is true).
    Evaluated<bool> eval_bool(const VariableMap& variables) const;

    // A fully bracketed rendering for diagnostics: `((a < 1) && [b])`, groups in square brackets.
    std::string to_string() const;

private:
    friend class ConditionParser;
    Kind kind_ = Kind::Number;
    BinaryOp op_ = BinaryOp::Gt;
    double number_ = 0.0;
    std::string name_;
    std::vector<ConditionExpr> operands_;
};

// Parses a whole condition. Throws ConditionError (InvalidSyntax) with the first fault found.
ConditionExpr parse_condition(std::string_view text);

// Dense slot numbers for variable names; a strategy fixes its layout when it is compiled.
class VariableLayout {
public:
    // The slot of `name`, added as the next slot when new.
    uint32_t intern(std::string_view name);
    std::optional<uint32_t> find(std::string_view name) const;
    std::size_t size() const noexcept { return names_.size(); }
    const std::string& name(uint32_t slot) const { return names_.at(slot); }
    std::span<const std::string> names() const noexcept { return names_; }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::vector<std::string> names_;
    std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> slots_;
};

// The variable values of one evaluation: a value and a presence flag per slot. A slot beyond the
// frame's size counts as absent.
class VariableFrame {
public:
    VariableFrame() = default;
    explicit VariableFrame(std::size_t slots) : values_(slots, 0.0), present_(slots, 0) {}

    std::size_t size() const noexcept { return values_.size(); }
    // Throws InvariantError for a slot beyond the frame.
    void set(uint32_t slot, double value) {
        if (slot >= values_.size()) [[unlikely]] throw_slot_beyond_frame();
        values_[slot] = value;
        present_[slot] = 1;
    }
    void erase(uint32_t slot) noexcept {
        if (slot < present_.size()) present_[slot] = 0;
    }
    // Marks every slot absent.
    void clear() noexcept;
    bool contains(uint32_t slot) const noexcept { return slot < present_.size() && present_[slot] != 0; }
    double value(uint32_t slot) const noexcept { return slot < values_.size() ? values_[slot] : 0.0; }
    // Unchecked forms for callers that have compared the slot with size().
    bool contains_unchecked(uint32_t slot) const noexcept { return present_[slot] != 0; }
    double value_unchecked(uint32_t slot) const noexcept { return values_[slot]; }

private:
    [[noreturn]] static void throw_slot_beyond_frame();
    std::vector<double> values_;
    std::vector<uint8_t> present_;
};

// A condition bound to the slots of a layout. Evaluation walks a flat program: it neither allocates
// nor recurses, and it agrees with ConditionExpr's evaluation over the same values.
class CompiledCondition {
public:
    CompiledCondition() = default;
    // Interns every variable of `expr` into `layout`. Throws ConditionError (InvalidSyntax) when the
    // program would need more than `max_stack` operands, which no parsed condition does.
    CompiledCondition(const ConditionExpr& expr, VariableLayout& layout);

    Evaluated<double> eval_number(const VariableFrame& frame) const noexcept;
    Evaluated<bool> eval_bool(const VariableFrame& frame) const noexcept {
        Evaluated<double> number = eval_number(frame);
        return {number.value != 0.0, number.missing};
    }

    // Steps of one evaluation at most, about one per variable, constant and operator.
    std::size_t instruction_count() const noexcept { return program_.size(); }

    // Operand stack the program needs; bounded by the parser's nesting limit.
    static constexpr std::size_t max_stack = 512;

private:
    // Codes 0-7 apply a BinaryOp (same number) to the two top values; codes 8-15 compare a variable
    // with a constant by the BinaryOp numbered `code - 8`, the common rule shape in one step.
    using OpCode = uint8_t;
    static constexpr OpCode versus_constant = 8;
    static constexpr OpCode push_constant = 16;
    static constexpr OpCode push_variable = 17;
    struct Instruction {
        double constant = 0.0;
        uint32_t slot = 0;  // the variable's slot
        uint32_t name = 0;  // the variable's index into names_
        OpCode code = push_constant;
    };
    void emit(const ConditionExpr& expr, VariableLayout& layout, std::unordered_map<uint32_t, uint32_t>& name_of_slot,
              std::size_t depth);
    template <bool frame_covers_program>
    Evaluated<double> run(const VariableFrame& frame) const noexcept;

    std::vector<Instruction> program_;
    std::vector<std::string> names_;  // one per variable of the program, for UnknownFeature
    std::size_t stack_needed_ = 0;
    std::size_t slot_limit_ = 0;  // one past the highest slot read
};

}  // namespace zentho::graph_backtester
