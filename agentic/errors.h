// The two general error kinds of the agent security core: a bad argument value and an
// argument of an unsupported kind. The broker's own refusal type lives in broker.h.
#pragma once

#include <stdexcept>

namespace agentic {

struct ValueError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

struct TypeError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

}  // namespace agentic
