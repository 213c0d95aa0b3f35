#include "branding/yaml_source.h"

#include "branding/zandrel_config.h"
#include "platform/text.h"

#include <algorithm>
#include <cctype>

namespace zandrel_config::yaml_source {

namespace {

[[noreturn]] void fail(std::string_view doc, std::size_t pos, const std::string& what) {
    throw ConfigError(where_at(doc, pos) + what);
}

// The reference's stream reader accepts tab, line ends, printable ASCII, NEL and everything
// from U+00A0 on except U+FFFE and U+FFFF; the text is already valid UTF-8.
void check_printable(std::string_view t) {
    for (std::size_t i = 0; i < t.size();) {
        char32_t cp;
        std::size_t n = text::utf8_at(t, i, cp);
        bool ok = cp == '\t' || cp == '\n' || cp == '\r' || (cp >= 0x20 && cp <= 0x7e) || cp == 0x85 ||
                  (cp >= 0xa0 && cp != 0xfffe && cp != 0xffff);
        if (!ok)
            fail(t, i, text::format("unacceptable character #x%04X: special characters are not allowed", unsigned(cp)));
        i += n;
    }
}

std::string unified_line_ends(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '\r') {
            out += t[i];
            continue;
        }
        out += '\n';
        if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
    }
    return out;
}

std::size_t line_end(std::string_view doc, std::size_t from) {
    std::size_t e = doc.find('\n', from);
    return e == std::string_view::npos ? doc.size() : e;
}

std::size_t leading_spaces(std::string_view doc, std::size_t from) {
    std::size_t i = from;
    while (i < doc.size() && doc[i] == ' ') ++i;
    return i - from;
}

bool blank_or_comment(std::string_view line) {
    std::size_t i = line.find_first_not_of(" \t");
    return i == std::string_view::npos || line[i] == '#';
}

bool is_document_marker(std::string_view line) {
    return (line.substr(0, 3) == "---" || line.substr(0, 3) == "...") &&
           (line.size() == 3 || line[3] == ' ' || line[3] == '\t');
}

bool directive_name_ok(std::string_view line) {
    std::size_t i = 1;
    while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '-' || line[i] == '_')) ++i;
    return i > 1 && (i == line.size() || line[i] == ' ' || line[i] == '\t');
}

}  // namespace

std::string where_at(std::string_view doc, std::size_t pos) {
    pos = std::min(pos, doc.size());
    std::size_t line = 1 + static_cast<std::size_t>(std::count(doc.begin(), doc.begin() + static_cast<long>(pos), '\n'));
    std::size_t start = doc.rfind('\n', pos == 0 ? 0 : pos - 1);
    std::size_t column = start == std::string_view::npos || pos == 0 ? pos + 1 : pos - start;
    return text::format("line %zu, column %zu: ", line, column);
}

std::string prepared(const std::string& raw) {
    std::string_view t = raw;
    if (t.substr(0, 3) == "\xEF\xBB\xBF") t.remove_prefix(3);
    // Bytes that are not UTF-8 could not be written back as they came.
    if (!text::is_valid_utf8(t)) throw ConfigError("the file is not UTF-8 text");
    check_printable(t);
    return unified_line_ends(t);
}

void check_directives(std::string_view doc) {
    bool directives = false;
    for (std::size_t at = 0; at < doc.size(); at = line_end(doc, at) + 1) {
        std::string_view line = doc.substr(at, line_end(doc, at) - at);
        if (!line.empty() && line[0] == '%') {
            if (!directive_name_ok(line)) fail(doc, at + 1, "expected alphabetic or numeric character in a directive name");
            directives = true;
            continue;
        }
        if (blank_or_comment(line)) continue;
        if (directives && !is_document_marker(line)) fail(doc, at, "expected '<document start>' after the directives");
        return;
    }
    if (directives) fail(doc, doc.size(), "expected '<document start>' after the directives");
}

ScalarSource scalar_at(std::string_view doc, std::size_t pos) {
    std::size_t i = pos;
    while (i < doc.size()) {
        char c = doc[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            ++i;
        } else if (c == '#' && i > pos) {
            i = line_end(doc, i);
        } else if (c == '&' || c == '!') {
            while (i < doc.size() && doc[i] != ' ' && doc[i] != '\t' && doc[i] != '\n') ++i;
        } else {
            break;
        }
    }
    ScalarSource s;
    s.start = i;
    if (i >= doc.size()) return s;
    switch (doc[i]) {
    case '"': s.style = Style::double_quoted; break;
    case '\'': s.style = Style::single_quoted; break;
    case '|': s.style = Style::literal; break;
    case '>': s.style = Style::folded; break;
    default: break;
    }
    return s;
}

std::optional<std::string> anchor_name_at(std::string_view doc, std::size_t pos) {
    auto token_end = [&](std::size_t i) {
        while (i < doc.size() && std::string_view(" \t\n,[]{}").find(doc[i]) == std::string_view::npos) ++i;
        return i;
    };
    for (std::size_t i = pos; i < doc.size();) {
        if (doc[i] == ' ' || doc[i] == '\t' || doc[i] == '\n') ++i;
        else if (doc[i] == '!') i = token_end(i);
        else if (doc[i] == '&') return std::string(doc.substr(i + 1, token_end(i) - i - 1));
        else return std::nullopt;
    }
    return std::nullopt;
}

void check_quoted(std::string_view doc, const ScalarSource& s) {
    if (s.style != Style::double_quoted && s.style != Style::single_quoted) return;
    const char quote = doc[s.start];
    for (std::size_t i = s.start + 1; i < doc.size(); ++i) {
        if (quote == '"' && doc[i] == '\\') {
            if (i + 1 < doc.size() && doc[i + 1] == '\'') fail(doc, i, "found unknown escape character \"'\"");
            ++i;
        } else if (doc[i] == quote) {
            if (quote == '"' || i + 1 >= doc.size() || doc[i + 1] != '\'') return;
            ++i;  // '' inside single quotes
        }
    }
    fail(doc, s.start, "while scanning a quoted scalar, found unexpected end of stream");
}

std::optional<FoldedEnd> folded_end(std::string_view doc, const ScalarSource& s) {
    if (s.style != Style::folded) return std::nullopt;
    const std::size_t header_end = line_end(doc, s.start);
    std::string_view header = doc.substr(s.start + 1, header_end - s.start - 1);
    header = header.substr(0, header.find_first_of(" \t#"));
    if (header.find_first_of("0123456789") != std::string_view::npos) return std::nullopt;
    FoldedEnd out;
    out.keep = header.find('+') != std::string_view::npos;
    out.strip = header.find('-') != std::string_view::npos;
    // The indentation is that of the first line with content; a leading empty line with more
    // spaces than that is a form the parser may read otherwise: left alone.
    std::size_t indent = 0, widest_empty = 0;
    bool found = false;
    for (std::size_t at = header_end + 1; at < doc.size(); at = line_end(doc, at) + 1) {
        std::size_t sp = leading_spaces(doc, at);
        if (at + sp < doc.size() && doc[at + sp] != '\n') {
            indent = sp;
            found = true;
            break;
        }
        widest_empty = std::max(widest_empty, sp);
    }
    if (!found || widest_empty > indent) return std::nullopt;
    std::size_t last_content_end = std::string_view::npos, end = doc.size();
    for (std::size_t at = header_end + 1; at < doc.size(); at = line_end(doc, at) + 1) {
        const std::size_t e = line_end(doc, at), sp = leading_spaces(doc, at);
        const bool only_spaces = at + sp == e;
        if ((!only_spaces && sp < indent) || (indent == 0 && is_document_marker(doc.substr(at, e - at)))) {
            end = at;
            break;
        }
        if (!only_spaces || sp > indent) last_content_end = e;
    }
    if (last_content_end == std::string_view::npos) return std::nullopt;
    out.breaks = static_cast<std::size_t>(std::count(doc.begin() + static_cast<long>(last_content_end),
                                                     doc.begin() + static_cast<long>(end), '\n'));
    // A last line of just the indentation, at the end of the stream right after the content:
    // the parser folds its line break into a space.
    out.spurious_space = end == doc.size() && out.breaks == 1 && doc.size() - (last_content_end + 1) == indent &&
                         indent > 0;
    return out;
}

std::string repair_escaped_bytes(std::string value) {
    if (text::is_valid_utf8(value)) return value;
    std::string out;
    out.reserve(value.size() + 8);
    for (std::size_t i = 0; i < value.size();) {
        char32_t cp;
        std::size_t n = text::utf8_at(value, i, cp);
        if (n > 0) {
            out.append(value, i, n);
            i += n;
            continue;
        }
        const unsigned char b = static_cast<unsigned char>(value[i++]);
        if (b == 0x85 || b == 0xa0) text::append_utf8(out, b);
        else out += static_cast<char>(b);
    }
    return out;
}

}  // namespace zandrel_config::yaml_source
