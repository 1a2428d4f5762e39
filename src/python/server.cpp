// DashboardGenerator.plot: arguments, the front-end search with the packaged fallback, then the
// server run; the interpreter's pending signals are processed as soon as it returns.
#include "python/server.hpp"

#include "base/errors.hpp"
#include "dashboard/self_check.hpp"
#include "python/dashboard.hpp"
#include "python/py_errors.hpp"
#include "python/py_interrupt.hpp"
#include "server/api_data.hpp"
#include "server/console.hpp"
#include "server/dashboard_server.hpp"
#include "server/frontend.hpp"

namespace zentho::py {

namespace {

// "zenthoviz/dist" beside the installed package zenthokit, when that folder exists. Any failure on
// the way (no such package, no or odd __file__) means only that there is none, but a Ctrl+C met on
// the way goes to the caller.
std::optional<std::string> packaged_frontend_folder() {
    PyRef module = PyRef::steal(PyImport_ImportModule("zenthokit"));
    if (!module) {
        clear_probe_error();
        return std::nullopt;
    }
    PyRef file = PyRef::steal(PyObject_GetAttrString(module.get(), "__file__"));
    if (!file || !PyUnicode_Check(file.get())) {
        clear_probe_error();
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(file.get(), &size);
    if (text == nullptr) {
        clear_probe_error();
        return std::nullopt;
    }
    std::optional<std::string> folder = server::packaged_frontend(std::string_view(text, static_cast<size_t>(size)));
    if (!folder) return std::nullopt;
    const std::string_view candidate[] = {*folder};
    return server::find_frontend(candidate);
}

// OSError(code, message): errno is `code`, and the class is the subclass Python picks for that number
// (PermissionError for EACCES, say).
[[noreturn]] void raise_os_error(int code, const std::string& message) {
    PyRef text = PyRef::check(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    PyRef error = PyRef::check(PyObject_CallFunction(PyExc_OSError, "iO", code, text.get()));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    throw PythonError{};
}

}  // namespace

void plot(const dashboard::DashboardGenerator&, const Args& args) {
    // Read in place: the hold refuses every change to the result until the call ends, and the server's
    // threads read only its C++ value, never a Python object. No copy keeps a Ctrl+C waiting.
    const BorrowedDashboard result(args, 0);
    server::ServerOptions options;
    options.port = args.get<uint16_t>(1);
    options.auto_open = args.get<bool>(2);

    server::Console console;
    console.line(server::start_line());
    std::optional<std::string> folder = server::find_frontend(server::frontend_candidates());
    if (!folder) folder = packaged_frontend_folder();
    if (!folder) throw Error(ErrorKind::FileNotFound, server::frontend_missing_message());
    options.folder = std::move(*folder);

    // A Ctrl+C from before the server watches for it is still pending in the interpreter; the run asks
    // once its watch is in place.
    Interrupt interrupted = python_interrupt();
    try {
        server::run_dashboard(
            options,
            [&held = result.get()](Interrupt& stopping, const server::Console& ordered) {
                const std::string block = dashboard::format_warning_block(dashboard::collect_metric_warnings(held));
                if (!block.empty()) ordered.line(std::string_view(block).substr(0, block.size() - 1));  // less its line feed
                return server::make_api_data(held, stopping);
            },
            console, interrupted);
    } catch (const server::SystemError& error) {
        if (PyErr_CheckSignals() < 0) throw PythonError{};
        raise_os_error(error.code(), error.message());
    } catch (...) {
        // A Ctrl+C that came before the failure wins over it.
        if (PyErr_CheckSignals() < 0) throw PythonError{};
        throw;
    }
    // The Ctrl+C that stopped the server also reached the interpreter's handler: raise what it raises.
    if (PyErr_CheckSignals() < 0) throw PythonError{};
}

}  // namespace zentho::py
