// Object holds: a reading call holds its object shared, a changing call holds it exclusively.
#pragma once

#include "python/py_errors.hpp"

#include <cstdint>

namespace zentho::py {

// Free (0), held by n readers (n > 0), or held exclusively (-1). Only a call that re-enters Python
// code using the same object can meet a conflicting hold, since every call holds the GIL.
struct HoldState {
    int32_t count = 0;
};

[[noreturn]] void raise_hold_conflict(bool wanted_exclusive);

class SharedHold {
public:
    explicit SharedHold(HoldState& state) : state_(state) {
        if (state_.count < 0) raise_hold_conflict(false);
        ++state_.count;
    }
    ~SharedHold() { --state_.count; }
    SharedHold(const SharedHold&) = delete;
    SharedHold& operator=(const SharedHold&) = delete;

private:
    HoldState& state_;
};

class ExclusiveHold {
public:
    explicit ExclusiveHold(HoldState& state) : state_(state) {
        if (state_.count != 0) raise_hold_conflict(true);
        state_.count = -1;
    }
    ~ExclusiveHold() { state_.count = 0; }
    ExclusiveHold(const ExclusiveHold&) = delete;
    ExclusiveHold& operator=(const ExclusiveHold&) = delete;

private:
    HoldState& state_;
};

inline void raise_hold_conflict(bool wanted_exclusive) {
    throw_python_error(PyExc_RuntimeError, wanted_exclusive ? "Already borrowed" : "Already mutably borrowed");
}

}  // namespace zentho::py
