#include "platform/archive_names.h"

#include <initializer_list>

namespace text {

namespace {

// The global locale with another character type; made once and kept for the life of the
// process (uselocale needs it to outlive every scope). Null when none of the names exists.
locale_t with_ctype(std::initializer_list<const char*> names) {
    const locale_t base = ::duplocale(LC_GLOBAL_LOCALE);
    if (!base) return nullptr;
    for (const char* name : names) {
        if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, base)) return l;
    }
    ::freelocale(base);
    return nullptr;
}

}  // namespace

ArchiveNameCtype::ArchiveNameCtype(Direction d) {
    static const locale_t utf8 = with_ctype({"C.UTF-8", "C.utf8", "en_US.UTF-8"});
    static const locale_t bytes = with_ctype({"C"});
    if (locale_t l = d == Reading ? bytes : utf8) previous_ = ::uselocale(l);
}

ArchiveNameCtype::~ArchiveNameCtype() {
    if (previous_) ::uselocale(previous_);
}

}  // namespace text
