// The message of the exception a call throws, or "<no error>" when it returns.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace testsupport {

inline std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace testsupport
