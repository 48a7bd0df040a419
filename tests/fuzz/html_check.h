// Checks filtered HTML: every "<" opens a rebuilt tag of the allow list with
// only the attributes the filter may keep. Aborts on the first violation.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "markdown/htmlfilter.h"

namespace fuzzcheck {

[[noreturn]] inline void fail(const char *why, std::string_view html)
{
    // The view need not end in a NUL, so the precision bounds the output, at 400 bytes at most.
    fprintf(stderr, "filtered HTML breaks the allow list (%s): %.*s\n", why,
            static_cast<int>(html.size() > 400 ? 400 : html.size()), html.data());
    abort();
}

inline bool allowed_tag(std::string_view n)
{
    // The list is the filter's own and is compared with case, so a tag added there is accepted
    // here too, but its new attributes are not.
    for (const char *t : mdhtml_allowed_tags)
        if (n == t)
            return true;
    return false;
}

inline bool name_chars(std::string_view v, const char *extra)
{
    // strchr finds the terminator when asked for 0, so without the c == 0 test a NUL byte would
    // pass.
    for (unsigned char c : v)
        if (!isalnum(c) && (c == 0 || !strchr(extra, c)))
            return false;
    return true;
}

// "/" and then, past tabs and line ends, no "/", "\\" or reference but the
// filter's own &quot;, &lt; and &gt;.
inline bool local_path(std::string_view v)
{
    // Browsers drop tabs and line ends inside a URL, so "/", a tab and "/host" would be read as
    // "//host", which names another server.
    size_t i = v.find_first_not_of("\t\n\r", 1);
    if (i == std::string_view::npos)
        return true;
    std::string_view r = v.substr(i);
    // A reference such as "&#47;" would decode to a slash, so only the three that stand for other
    // characters pass.
    if (r[0] == '&')
        return r.substr(0, 6) == "&quot;" || r.substr(0, 4) == "&lt;" || r.substr(0, 4) == "&gt;";
    // Browsers read a backslash in a web address as a slash.
    return r[0] != '/' && r[0] != '\\';
}

inline void check_filtered(std::string_view h)
{
    size_t i = 0;
    while ((i = h.find('<', i)) != std::string_view::npos) {
        // The first ">" ends the tag, since one inside a value has to appear as &gt;.
        size_t gt = h.find('>', i);
        if (gt == std::string_view::npos)
            fail("unterminated tag", h);
        std::string_view tag = h.substr(i + 1, gt - i - 1);
        i = gt + 1;
        bool closing = !tag.empty() && tag[0] == '/';
        if (closing)
            tag.remove_prefix(1);
        size_t n = 0;
        while (n < tag.size() && isalnum(static_cast<unsigned char>(tag[n])))
            n++;
        std::string_view name = tag.substr(0, n);
        if (!allowed_tag(name))
            fail("tag name", h);
        std::string_view rest = tag.substr(n);
        if (closing) {
            if (!rest.empty())
                fail("closing tag with attributes", h);
            continue;
        }
        // Record which attributes were seen, so that the tests after the loop do not depend on
        // their order.
        bool href = false, src = false, target = false, rel = false;
        while (!rest.empty()) {
            if (rest == " /")
                break;
            if (rest[0] != ' ')
                fail("attribute separator", h);
            // Takes one attribute off the front. For ' href="/a"' eq is 5 and close is 9, so the
            // name is 4 characters from 1 and the value 9 - 5 - 2 = 2 characters from 7.
            size_t eq = rest.find("=\"");
            if (eq == std::string_view::npos)
                fail("attribute form", h);
            std::string_view an = rest.substr(1, eq - 1);
            size_t close = rest.find('"', eq + 2);
            if (close == std::string_view::npos)
                fail("attribute quote", h);
            std::string_view v = rest.substr(eq + 2, close - eq - 2);
            rest.remove_prefix(close + 1);
            if (v.find('<') != std::string_view::npos)
                fail("raw < in a value", h);
            if (an == "class") {
                // "language-" has 9 characters, so sizes 10 to 49 leave 1 to 40 for the language
                // name.
                if (v.substr(0, 9) != "language-" || v.size() < 10 || v.size() > 49 ||
                    !name_chars(v.substr(9), "_+#.-"))
                    fail("class", h);
            } else if (an == "href" && name == "a") {
                href = true;
                // Anything else fails, including "javascript:" and relative paths without a
                // leading slash.
                bool ok = v.substr(0, 7) == "http://" || v.substr(0, 8) == "https://" ||
                          v.substr(0, 7) == "mailto:" || v.substr(0, 1) == "#" ||
                          (v.substr(0, 1) == "/" && local_path(v));
                if (!ok)
                    fail("href", h);
            } else if (an == "src" && name == "img") {
                src = true;
                bool data = v.size() > 11 && v.substr(0, 11) == "data:image/";
                // The allowed characters hold no slash, and "." and ".." are excluded, so the name
                // cannot step out of the attachment path.
                bool att = v.size() > 12 && v.substr(0, 12) == "/api/attach/" &&
                           name_chars(v.substr(12), "._-") && v.substr(12) != "." && v.substr(12) != "..";
                if (!data && !att)
                    fail("src", h);
            } else if (an == "alt" && name == "img") {
            } else if (an == "target" && name == "a" && v == "_blank") {
                target = true;
            } else if (an == "rel" && name == "a" && v == "noopener noreferrer") {
                rel = true;
            } else {
                // Also reached by a known attribute on the wrong tag, or by target and rel with
                // another value.
                fail("attribute name", h);
            }
        }
        // A link that opens a new tab must carry its rel value, which keeps the opened page from
        // reaching this one through window.opener.
        if (name == "a" && !(href && target && rel))
            fail("link without href, target and rel", h);
        if (name == "img" && !src)
            fail("image without src", h);
    }
}

} // namespace fuzzcheck
