/*
 * Escapes control characters in two passes: a read-only scan decides whether a copy is needed, and
 * only then does a second pass build the escaped copy, which the destructor frees.
 */
#include "peer-text.h"

#include <glib.h>

namespace
{

// UTF-8 encodes U+0080..U+009F as 0xC2 followed by 0x80..0x9F.
bool is_c1(const unsigned char *p)
{
    // When 0xc2 is the last byte, p[1] is the terminating NUL and fails the range test, so nothing
    // past it is read.
    return p[0] == 0xc2 && p[1] >= 0x80 && p[1] <= 0x9f;
}

bool is_c0(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

bool needs_escape(const char *text)
{
    for (auto *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        if (is_c0(*p) || is_c1(p))
            return true;
    }
    return false;
}

} // namespace

PeerText::PeerText(const char *text) : text_(text)
{
    if (!text || !needs_escape(text))
        return;
    GString *out = g_string_new(nullptr);
    for (auto *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        if (*p == '\n')
            g_string_append(out, "\\n");
        else if (*p == '\r')
            g_string_append(out, "\\r");
        else if (*p == '\t')
            g_string_append(out, "\\t");
        else if (is_c0(*p))
            g_string_append_printf(out, "\\x%02x", *p);
        else if (is_c1(p))
            g_string_append_printf(out, "\\u00%02x", *++p);
        else
            g_string_append_c(out, static_cast<char>(*p));
    }
    escaped_ = g_string_free(out, FALSE);
}

PeerText::~PeerText()
{
    g_free(escaped_);
}
