/*
 * Error values are shared, immutable text nodes. Wrap prefixes the cause's text and links to its
 * node, cause() steps back one link, and SysError formats errno failures as "op path: reason".
 */
#include "utils/error.hpp"

#include <cctype>
#include <cstring>

namespace tolvi {

Error::Error(std::string text) : impl_(std::make_shared<Impl>(Impl{std::move(text), nullptr})) {}

Error Error::Wrap(std::string_view own, const Error& cause) {
    Error e;
    std::string text(own);
    text += ": ";
    text += cause.text();
    // The cause's node is shared rather than rebuilt, so cause() hands back that same error.
    e.impl_ = std::make_shared<Impl>(Impl{std::move(text), cause.impl_});
    return e;
}

const std::string& Error::text() const {
    static const std::string kNil = "<nil>";
    return impl_ ? impl_->text : kNil;
}

Error Error::cause() const {
    Error e;
    if (impl_) {
        // A plain error has a null cause, so cause() yields an empty error whose text is "<nil>".
        e.impl_ = impl_->cause;
    }
    return e;
}

std::string ErrnoText(int err) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    std::string text = strerror_r(err, buf, sizeof buf);
    if (!text.empty()) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

Error SysError(std::string_view op, std::string_view path, int err) {
    std::string text(op);
    text += ' ';
    text += path;
    text += ": ";
    text += ErrnoText(err);
    return Error(std::move(text));
}

}  // namespace tolvi
