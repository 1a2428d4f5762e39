// Argument parsing by position and keyword against a callable's text signature.
#pragma once

#include "python/py_convert.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentho::py {

// The parameter list of a text signature such as "(signal, take_profit=None, stop_loss=None)", with
// each default read from the text itself: the signature shown to Python, the parser and the
// defaults are one declaration, so they cannot disagree.
class Signature {
public:
    static constexpr size_t max_parameters = 16;

    // `owner` names the callable in messages ("Bar()", "EnhancedSignal.simple_signal()").
    // "$self" is skipped; a parameter with "=" is optional, and so is every one after it. Defaults are
    // Python literals (numbers, quoted text, True, False, None) or "...", a default without literal
    // form that the callable supplies itself.
    Signature(std::string owner, std::string_view text_signature);

    const std::string& owner() const noexcept { return owner_; }
    bool conversion_form() const noexcept { return conversion_form_; }
    void use_conversion_form() noexcept { conversion_form_ = true; }
    size_t size() const noexcept { return names_.size(); }
    size_t required() const noexcept { return required_; }
    const std::string& name(size_t index) const noexcept { return names_[index]; }
    // The default object of parameter `index` (borrowed): nullptr for a required parameter,
    // Py_Ellipsis for "...".
    PyObject* default_value(size_t index) const noexcept { return defaults_[index].get(); }
    // Index of the keyword `key`, or size() when no parameter has that name.
    size_t find(PyObject* key) const;

private:
    std::string owner_;
    std::vector<std::string> names_;
    std::vector<PyRef> interned_;
    std::vector<PyRef> defaults_;
    size_t required_ = 0;
    bool conversion_form_ = false;
};

// The arguments of one call, matched to the parameters of a signature (borrowed references).
class Args {
public:
    // Call through a tuple and a keyword dict (constructors).
    Args(const Signature& signature, PyObject* args, PyObject* kwargs);
    // Vectorcall form (methods and functions).
    Args(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

    // The argument given for parameter `index`, or nullptr when it was not given. An index past the
    // signature is a binding's fault: InvariantError.
    PyObject* object(size_t index) const {
        if (index >= signature_->size()) throw_index_beyond(index);
        return values_[index];
    }
    bool given(size_t index) const { return object(index) != nullptr; }
    ArgContext context(size_t index) const {
        if (index >= signature_->size()) throw_index_beyond(index);
        return {signature_->owner().c_str(), signature_->name(index).c_str(), false, signature_->conversion_form()};
    }

    // The argument, or the signature's default when it was not given (a None default converts to an
    // empty std::optional). A "..." default has no value here: use get_or.
    template <class T>
    T get(size_t index) const {
        return from_py<T>(value_or_default(index), context(index));
    }
    // For a "..." default: the argument, or `fallback` when it was not given.
    template <class T>
    T get_or(size_t index, T fallback) const {
        return given(index) ? from_py<T>(object(index), context(index)) : std::move(fallback);
    }

private:
    void bind_positional(PyObject* const* args, Py_ssize_t nargs);
    void bind_keyword(PyObject* key, PyObject* value);
    void require_all();
    PyObject* value_or_default(size_t index) const;
    [[noreturn]] void throw_index_beyond(size_t index) const;

    const Signature* signature_;
    std::array<PyObject*, Signature::max_parameters> values_{};
};

}  // namespace zentho::py
