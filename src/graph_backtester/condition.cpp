// Tokenizer, recursive-descent parser and the two evaluators of the condition language.
#include "graph_backtester/condition.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/errors.hpp"
#include "base/number_format.hpp"
#include "base/utf8.hpp"

namespace zentho::graph_backtester {

namespace {

// Indexed by the numeric value of BinaryOp, so the order must follow the enum, from Gt at 0 to Or
// at 7.
constexpr std::array<std::string_view, 8> op_symbols = {">", "<", ">=", "<=", "==", "!=", "&&", "||"};
// Indexed by ConditionErrorKind in declaration order. The prefix table below uses the same order,
// so a new kind needs an entry in both.
constexpr std::array<std::string_view, 4> error_kind_names = {"InvalidSyntax", "UnknownFeature",
                                                              "InvalidOperator", "InvalidNumber"};
constexpr std::array<std::string_view, 4> error_prefixes = {"Invalid syntax: ", "Unknown feature: ",
                                                            "Invalid operator: ", "Invalid number: "};

// Puts the kind's prefix before the detail. For example, UnknownFeature with detail "rsi" becomes
// "Unknown feature: rsi".
std::string display_text(ConditionErrorKind kind, const std::string& detail) {
    std::string text(error_prefixes[static_cast<std::size_t>(kind)]);
    text += detail;
    return text;
}

// Only space, tab and line feed end a word. Any other byte, a carriage return included, joins the
// word being read.
bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n'; }


}  // namespace

// The table is read without a bounds check, so `op` must be one of the eight enumerators.
std::string_view binary_op_symbol(BinaryOp op) noexcept { return op_symbols[static_cast<std::size_t>(op)]; }

std::string_view condition_error_kind_name(ConditionErrorKind kind) noexcept {
    return error_kind_names[static_cast<std::size_t>(kind)];
}

// Every condition error reports ErrorKind::Value to the base class, with the bare detail and the
// prefixed display text. The finer kind lives only in kind_.
ConditionError::ConditionError(ConditionErrorKind kind, std::string detail)
    : Error(ErrorKind::Value, detail, display_text(kind, detail)), kind_(kind) {}

// Gives for example UnknownFeature("rsi"), with the detail quoted by utf8::debug_quoted.
std::string ConditionError::debug() const {
    std::string out(condition_error_kind_name(kind_));
    out += '(';
    out += utf8::debug_quoted(detail());
    out += ')';
    return out;
}

// A word is a maximal run of bytes that are neither separators nor one of ( ) < > = ! & |. So
// "rsi<30" yields the word rsi, the operator < and the word 30. Tokens view `text`, so it must
// outlive them.
std::vector<Token> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    std::size_t word_start = std::string_view::npos;
    // Closes the open word just before `at`. word_start is npos whenever no word is open, which
    // makes repeated calls harmless.
    auto end_word = [&](std::size_t at) {
        if (word_start != std::string_view::npos) {
            tokens.push_back({TokenKind::Word, text.substr(word_start, at - word_start)});
            word_start = std::string_view::npos;
        }
    };
    auto next_is = [&](std::size_t i, char c) { return i + 1 < text.size() && text[i + 1] == c; };
    auto push_op = [&](std::size_t i, std::size_t length, BinaryOp op) {
        tokens.push_back({TokenKind::Operator, text.substr(i, length), op});
    };

    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (is_separator(c)) {
            end_word(i);
            continue;
        }
        switch (c) {
            case '(':
            case ')':
                end_word(i);
                tokens.push_back({c == '(' ? TokenKind::OpenParen : TokenKind::CloseParen, text.substr(i, 1)});
                break;
            case '<':
            case '>': {
                end_word(i);
                // One byte of lookahead picks the two-byte form. ">=" gives Ge and skips the '=',
                // while "> =" gives Gt followed by a lone '=', which throws.
                const bool with_equal = next_is(i, '=');
                const BinaryOp op = c == '<' ? (with_equal ? BinaryOp::Le : BinaryOp::Lt)
                                             : (with_equal ? BinaryOp::Ge : BinaryOp::Gt);
                push_op(i, with_equal ? 2 : 1, op);
                if (with_equal) ++i;
                break;
            }
            case '=':
                end_word(i);
                if (!next_is(i, '=')) throw ConditionError::invalid_syntax("Single '=' not supported, use '=='");
                // `i++` passes the index of the first byte and leaves i on the second byte, so the
                // loop's own ++i then moves past both.
                push_op(i++, 2, BinaryOp::Eq);
                break;
            case '!':
                end_word(i);
                if (!next_is(i, '=')) throw ConditionError::invalid_syntax("Single '!' not supported");
                push_op(i++, 2, BinaryOp::Ne);
                break;
            case '&':
                end_word(i);
                if (!next_is(i, '&')) throw ConditionError::invalid_syntax("Single '&' not supported, use '&&'");
                push_op(i++, 2, BinaryOp::And);
                break;
            case '|':
                end_word(i);
                if (!next_is(i, '|')) throw ConditionError::invalid_syntax("Single '|' not supported, use '||'");
                push_op(i++, 2, BinaryOp::Or);
                break;
            default:
                // A byte not claimed above opens a word, or extends the open one until a separator
                // or an operator byte closes it.
                if (word_start == std::string_view::npos) word_start = i;
        }
    }
    // Flushes a word that runs to the very end of the text.
    end_word(text.size());
    // Empty text, or text of separators only, is rejected here, so the parser always starts with
    // at least one token.
    if (tokens.empty()) throw ConditionError::invalid_syntax("Empty expression");
    return tokens;
}

// The parsing steps share one position in the token list; each throws at its first fault.
class ConditionParser {
public:
    explicit ConditionParser(std::span<const Token> tokens) : tokens_(tokens) {}

    // Anything left after the top-level or-chain is an error. Comparisons do not chain, so "a < b
    // < c" stops after "a < b" and reports "Unexpected token: <".
    ConditionExpr parse_condition() {
        ConditionExpr expr = parse_or();
        if (pos_ < tokens_.size()) {
            throw ConditionError::invalid_syntax("Unexpected token: " + std::string(tokens_[pos_].text));
        }
        return expr;
    }

private:
    // Bounds-checked, so it is false at the end of the list rather than reading past it.
    bool at_operator(BinaryOp op) const {
        return pos_ < tokens_.size() && tokens_[pos_].kind == TokenKind::Operator && tokens_[pos_].op == op;
    }

    // Fields other than the kind keep their defaults until the caller sets them.
    static ConditionExpr node(ConditionExpr::Kind kind) {
        ConditionExpr expr;
        expr.kind_ = kind;
        return expr;
    }

    // A chain of one logical operator becomes a single node holding every operand in order.
    template <class ParseOperand>
    ConditionExpr parse_chain(BinaryOp op, ParseOperand parse_operand) {
        // For "a || b || c" this parses a, then b and c, into one Or node with three operands. A
        // lone operand with no following `op` is returned as is, without a wrapper node.
        ConditionExpr first = parse_operand();
        if (!at_operator(op)) return first;
        ConditionExpr chain = node(ConditionExpr::Kind::Binary);
        chain.op_ = op;
        chain.operands_.push_back(std::move(first));
        while (at_operator(op)) {
            ++pos_;
            chain.operands_.push_back(parse_operand());
        }
        return chain;
    }

    // Precedence from loosest to tightest is ||, &&, comparison, primary. So "a || b && c" parses
    // as a || (b && c).
    ConditionExpr parse_or() {
        return parse_chain(BinaryOp::Or, [this] { return parse_and(); });
    }

    ConditionExpr parse_and() {
        return parse_chain(BinaryOp::And, [this] { return parse_comparison(); });
    }

    // Takes at most one comparison operator, and its right side is a single primary. So in "a < b
    // && c" only a and b are compared before && applies.
    ConditionExpr parse_comparison() {
        ConditionExpr left = parse_primary();
        if (pos_ >= tokens_.size() || tokens_[pos_].kind != TokenKind::Operator || !is_comparison(tokens_[pos_].op)) {
            return left;
        }
        ConditionExpr comparison = node(ConditionExpr::Kind::Binary);
        comparison.op_ = tokens_[pos_++].op;
        comparison.operands_.reserve(2);
        comparison.operands_.push_back(std::move(left));
        comparison.operands_.push_back(parse_primary());
        return comparison;
    }

    ConditionExpr parse_primary() {
        // Reached when the text ends where an operand is due, e.g. "a <" or "(".
        if (pos_ >= tokens_.size()) throw ConditionError::invalid_syntax("Unexpected end of expression");
        const Token& token = tokens_[pos_++];
        if (token.kind == TokenKind::OpenParen) {
            // depth_ counts the groups open on the current path and drops again at each closing
            // parenthesis. The 129th nested "(" throws, which bounds the recursion of parsing and
            // of every later walk of the tree.
            if (++depth_ > max_condition_nesting) throw ConditionError::invalid_syntax("Expression nested too deeply");
            ConditionExpr group = node(ConditionExpr::Kind::Group);
            // Inside parentheses the full grammar starts over from the or-chain.
            group.operands_.push_back(parse_or());
            if (pos_ >= tokens_.size() || tokens_[pos_].kind != TokenKind::CloseParen) {
                throw ConditionError::invalid_syntax("Missing closing parenthesis");
            }
            ++pos_;
            --depth_;
            return group;
        }
        // Any other token, operators and ")" included, is a word.
        if (std::optional<double> value = number::parse_decimal(token.text)) {
            ConditionExpr number = node(ConditionExpr::Kind::Number);
            number.number_ = *value;
            return number;
        }
        ConditionExpr variable = node(ConditionExpr::Kind::Variable);
        // The name is copied because tokens view the caller's text, which the tree outlives.
        variable.name_ = std::string(token.text);
        return variable;
    }

    // Views the vector owned by parse_condition below, which lives for the whole parse.
    std::span<const Token> tokens_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

// The token vector stays alive for this call, so the parser's span and the tokens' views remain
// valid while the tree copies what it keeps.
ConditionExpr parse_condition(std::string_view text) {
    const std::vector<Token> tokens = tokenize(text);
    return ConditionParser(tokens).parse_condition();
}

namespace {

// Branch-free on the values: rule outcomes are data-dependent and would defeat branch prediction.
[[gnu::always_inline]] inline bool holds(BinaryOp op, double l, double r) noexcept {
    // The switch covers every enumerator, so the final return is reached only for a value outside
    // the enum.
    switch (op) {
        case BinaryOp::Gt: return l > r;
        case BinaryOp::Lt: return l < r;
        case BinaryOp::Ge: return l >= r;
        case BinaryOp::Le: return l <= r;
        // The tolerance is absolute, not relative. 0.1 + 0.2 == 0.3 holds (the difference is about
        // 5.6e-17), but 1e6 and 1e6 + 1e-10 differ by about 1.2e-10 and compare unequal. With a
        // NaN operand, both == and != are false.
        case BinaryOp::Eq: return std::fabs(l - r) < equality_epsilon;
        case BinaryOp::Ne: return std::fabs(l - r) >= equality_epsilon;
        // Any nonzero operand counts as true, NaN included, and both logical cases yield 0 or 1.
        case BinaryOp::And: return static_cast<bool>(static_cast<int>(l != 0.0) & static_cast<int>(r != 0.0));
        case BinaryOp::Or: return static_cast<bool>(static_cast<int>(l != 0.0) | static_cast<int>(r != 0.0));
    }
    return false;
}

[[gnu::always_inline]] inline double apply(BinaryOp op, double l, double r) noexcept {
    // Every Binary node and every program step leaves its outcome as 1.0 or 0.0.
    return static_cast<double>(holds(op, l, r));
}

}  // namespace

// The truth of a node equals its value differing from 0 for every kind, and the first failure is
// always the leftmost missing variable, so the boolean form needs no walk of its own.
Evaluated<double> ConditionExpr::eval_number(const VariableMap& variables) const {
    // A missing variable yields 0.0 and a `missing` pointer to this node's name_. That pointer
    // stays valid only as long as the tree lives.
    switch (kind_) {
        case Kind::Number: return {number_, nullptr};
        case Kind::Variable: {
            auto found = variables.find(name_);
            if (found == variables.end()) return {0.0, &name_};
            return {found->second, nullptr};
        }
        // A group has exactly one operand and adds nothing to its value.
        case Kind::Group: return operands_.front().eval_number(variables);
        case Kind::Binary: break;
    }
    // Folds the operands left to right, so "a || b || c" computes Or(Or(a, b), c). Nothing
    // short-circuits: "1 || x" with x absent still fails on x, although the result is already
    // settled.
    Evaluated<double> accumulated = operands_.front().eval_number(variables);
    // A failure is returned at once, so the name reported is the leftmost missing one.
    if (!accumulated.ok()) return accumulated;
    for (std::size_t i = 1; i < operands_.size(); ++i) {
        Evaluated<double> right = operands_[i].eval_number(variables);
        if (!right.ok()) return right;
        accumulated.value = apply(op_, accumulated.value, right.value);
    }
    return accumulated;
}

Evaluated<bool> ConditionExpr::eval_bool(const VariableMap& variables) const {
    Evaluated<double> number = eval_number(variables);
    // A missing variable gives false together with its name, since eval_number yields 0.0 in that
    // case.
    return {number.value != 0.0, number.missing};
}

// Recurses like evaluation. A chain prints every operand joined by its symbol, so a three-operand
// Or renders as "(a || b || c)".
std::string ConditionExpr::to_string() const {
    switch (kind_) {
        case Kind::Variable: return name_;
        case Kind::Number: {
            return number::shortest_text(number_);
        }
        case Kind::Group: {
            std::string out(1, '[');
            out += operands_.front().to_string();
            out.push_back(']');
            return out;
        }
        case Kind::Binary: break;
    }
    std::string out = "(";
    for (std::size_t i = 0; i < operands_.size(); ++i) {
        if (i > 0) {
            out += ' ';
            out += binary_op_symbol(op_);
            out += ' ';
        }
        out += operands_[i].to_string();
    }
    out += ')';
    return out;
}

// Slots are handed out densely in first-seen order. Interning "a", "b", then "a" again returns 0,
// 1, 0.
uint32_t VariableLayout::intern(std::string_view name) {
    // The transparent Hash and std::equal_to<> let a string_view find an entry without building a
    // std::string.
    if (auto found = slots_.find(name); found != slots_.end()) return found->second;
    const auto slot = static_cast<uint32_t>(names_.size());
    names_.emplace_back(name);
    // The map key is its own std::string built from the name, so later growth of names_ leaves the
    // key untouched.
    slots_.emplace(names_.back(), slot);
    return slot;
}

// The same lookup without adding a slot; nullopt for a name never interned.
std::optional<uint32_t> VariableLayout::find(std::string_view name) const {
    if (auto found = slots_.find(name); found != slots_.end()) return found->second;
    return std::nullopt;
}

// Defined out of line, so the inline set() carries only the bounds test and this call on its rare
// path.
void VariableFrame::throw_slot_beyond_frame() { throw InvariantError("variable slot beyond the frame"); }

// Only the presence flags are reset; old values stay in values_. run reads a value only after its
// flag tests present, so stale values are never used.
void VariableFrame::clear() noexcept {
    for (auto& flag : present_) flag = 0;
}

CompiledCondition::CompiledCondition(const ConditionExpr& expr, VariableLayout& layout) {
    // Maps a layout slot to its index in names_, so a variable used twice gets a single name
    // entry. It is needed only while compiling.
    std::unordered_map<uint32_t, uint32_t> name_of_slot;
    emit(expr, layout, name_of_slot, 0);
    // Checked after emission, when the depth reached is known. Each parenthesised level adds at
    // most three depth steps (right operands of ||, && and a comparison), so a parsed condition
    // stays well under max_stack.
    if (stack_needed_ > max_stack) throw ConditionError::invalid_syntax("Expression nested too deeply");
}

// Postfix order keeps the variables in text order, so the first missing one found is the leftmost.
void CompiledCondition::emit(const ConditionExpr& expr, VariableLayout& layout,
                             std::unordered_map<uint32_t, uint32_t>& name_of_slot, std::size_t depth) {
    // Interns the name, records its name index the first time the slot is seen, and widens
    // slot_limit_. It then builds an instruction carrying the slot and the name index.
    auto variable = [&](const ConditionExpr& node, OpCode code) {
        const uint32_t slot = layout.intern(node.name());
        const auto [entry, added] = name_of_slot.try_emplace(slot, static_cast<uint32_t>(names_.size()));
        if (added) names_.push_back(node.name());
        // Slots 0 and 4 read by one program give slot_limit_ = 5.
        slot_limit_ = std::max<std::size_t>(slot_limit_, std::size_t{slot} + 1);
        return Instruction{0.0, slot, entry->second, code};
    };
    // `depth` counts the values already on the stack below this node's result, so the node needs
    // depth + 1 entries.
    stack_needed_ = std::max(stack_needed_, depth + 1);
    switch (expr.kind()) {
        case ConditionExpr::Kind::Number: program_.push_back({expr.number(), 0, 0, push_constant}); return;
        case ConditionExpr::Kind::Variable: program_.push_back(variable(expr, push_variable)); return;
        // Groups emit nothing of their own; parentheses only steer parsing.
        case ConditionExpr::Kind::Group: emit(expr.operands().front(), layout, name_of_slot, depth); return;
        case ConditionExpr::Kind::Binary: break;
    }
    const auto operands = expr.operands();
    const auto op = static_cast<OpCode>(expr.op());
    // A two-operand node of a variable followed by a constant, such as "rsi < 30", becomes one
    // step: code 8 + 1 = 9, the slot of rsi and the constant 30. This also covers "a && 1". A
    // constant on the left, as in "30 > rsi", takes the general path.
    if (operands.size() == 2 && operands[0].kind() == ConditionExpr::Kind::Variable &&
        operands[1].kind() == ConditionExpr::Kind::Number) {
        Instruction instruction = variable(operands[0], static_cast<OpCode>(versus_constant + op));
        instruction.constant = operands[1].number();
        program_.push_back(instruction);
        return;
    }
    // Postfix order puts the left operand at `depth` and each further operand at depth + 1,
    // followed at once by the operator. For "a < b && c" this emits: push a, push b, Lt, push c,
    // And, reaching a stack of two.
    emit(operands.front(), layout, name_of_slot, depth);
    for (std::size_t i = 1; i < operands.size(); ++i) {
        emit(operands[i], layout, name_of_slot, depth + 1);
        program_.push_back({0.0, 0, 0, op});
    }
}

template <bool frame_covers_program>
Evaluated<double> CompiledCondition::run(const VariableFrame& frame) const noexcept {
    // A fixed buffer, left uninitialised and never allocated. Construction keeps stack_needed_,
    // the highest value of `top`, at or below max_stack.
    double stack[max_stack];
    std::size_t top = 0;
    auto present = [&](uint32_t slot) {
        // eval_number sets frame_covers_program only when every slot the program reads is below
        // frame.size(), so the unchecked reads stay in range.
        return frame_covers_program ? frame.contains_unchecked(slot) : frame.contains(slot);
    };
    auto value = [&](uint32_t slot) {
        return frame_covers_program ? frame.value_unchecked(slot) : frame.value(slot);
    };
    auto combine = [&](BinaryOp op) {
        // Pops the right value and overwrites the left one with the result, so the stack shrinks
        // by one.
        const double right = stack[--top];
        stack[top - 1] = apply(op, stack[top - 1], right);
    };
    auto compare = [&](BinaryOp op, const Instruction& instruction) {
        // An absent variable stops evaluation before anything is pushed. The caller then returns
        // this instruction's name as missing.
        if (!present(instruction.slot)) return false;
        stack[top++] = apply(op, value(instruction.slot), instruction.constant);
        return true;
    };
    for (const Instruction& instruction : program_) {
        // One case per operator, so that each inlines its own comparison.
        switch (instruction.code) {
            // Codes 0-7 equal the BinaryOp values, because emit casts the op straight to its code.
            case 0: combine(BinaryOp::Gt); break;
            case 1: combine(BinaryOp::Lt); break;
            case 2: combine(BinaryOp::Ge); break;
            case 3: combine(BinaryOp::Le); break;
            case 4: combine(BinaryOp::Eq); break;
            case 5: combine(BinaryOp::Ne); break;
            case 6: combine(BinaryOp::And); break;
            case 7: combine(BinaryOp::Or); break;
            // Fused variable-versus-constant step: a present variable pushes 1.0 or 0.0, and an
            // absent one ends the run with its name.
            case versus_constant + 0: if (!compare(BinaryOp::Gt, instruction)) return {0.0, &names_[instruction.name]}; break;
            case versus_constant + 1: if (!compare(BinaryOp::Lt, instruction)) return {0.0, &names_[instruction.name]}; break;
            case versus_constant + 2: if (!compare(BinaryOp::Ge, instruction)) return {0.0, &names_[instruction.name]}; break;
            case versus_constant + 3: if (!compare(BinaryOp::Le, instruction)) return {0.0, &names_[instruction.name]}; break;
            case versus_constant + 4: if (!compare(BinaryOp::Eq, instruction)) return {0.0, &names_[instruction.name]}; break;
            case versus_constant + 5: if (!compare(BinaryOp::Ne, instruction)) return {0.0, &names_[instruction.name]}; break;
            case versus_constant + 6: if (!compare(BinaryOp::And, instruction)) return {0.0, &names_[instruction.name]}; break;
            case versus_constant + 7: if (!compare(BinaryOp::Or, instruction)) return {0.0, &names_[instruction.name]}; break;
            case push_constant: stack[top++] = instruction.constant; break;
            case push_variable:
                if (!present(instruction.slot)) return {0.0, &names_[instruction.name]};
                stack[top++] = value(instruction.slot);
                break;
            // Codes above 17 are never emitted.
            default: break;
        }
    }
    // A program built from a parsed condition leaves exactly one value. Only a default-constructed
    // condition, with an empty program, ends at top == 0 and yields 0.0 with no missing name.
    return {top == 0 ? 0.0 : stack[0], nullptr};
}

Evaluated<double> CompiledCondition::eval_number(const VariableFrame& frame) const noexcept {
    // With slot_limit_ 5, a frame of five or more slots runs unchecked. A frame of three runs
    // checked, where slot 4 reads as absent and its name is reported missing.
    return frame.size() >= slot_limit_ ? run<true>(frame) : run<false>(frame);
}

}  // namespace zentho::graph_backtester
