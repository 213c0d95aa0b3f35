// The text of the error of kind E that a call throws ("<no error>" when it throws none), so a
// test can compare the exact message a user would see.
#pragma once

#include <string>

template <class E, class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}
