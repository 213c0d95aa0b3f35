// Names in file formats that fix their encoding (pax names are UTF-8) must not depend on the
// process locale. libarchive converts names between the archive and the locale's character
// type: under "C" it cannot write a non-ASCII name as UTF-8, and under a UTF-8 locale it turns
// decomposed (NFD) names it reads into composed ones, so two files can become one. This scope
// gives the calling thread the character type (LC_CTYPE) that keeps the bytes: UTF-8 for
// writing, "C" for reading (names then come back byte for byte). Zip names flagged as UTF-8
// are the exception: libarchive only decodes them under a UTF-8 character type (under "C" a
// name such as "café.png" comes back empty). Other threads and the rest of the locale are
// untouched.
#pragma once

#include <locale.h>

namespace text {

class ArchiveNameCtype {
public:
    enum Direction { Writing, Reading, ReadingZip };
    explicit ArchiveNameCtype(Direction d);
    ~ArchiveNameCtype();
    ArchiveNameCtype(const ArchiveNameCtype&) = delete;
    ArchiveNameCtype& operator=(const ArchiveNameCtype&) = delete;

private:
    locale_t previous_ = nullptr;  // null: nothing was changed
};

}  // namespace text
