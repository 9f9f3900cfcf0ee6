#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tolvi {

// An error value: empty on success. A wrapping error reads "own text: cause"
// and keeps the cause reachable through cause().
class Error {
public:
    Error() = default;
    explicit Error(std::string text);

    // "own: cause-text"; the cause stays reachable.
    static Error Wrap(std::string_view own, const Error& cause);

    explicit operator bool() const { return impl_ != nullptr; }
    // The full text; "<nil>" when there is no error.
    const std::string& text() const;
    // The wrapped cause, or an empty error.
    Error cause() const;

private:
    struct Impl {
        std::string text;
        std::shared_ptr<const Impl> cause;
    };
    std::shared_ptr<const Impl> impl_;
};

// The system's description of errno, with its first letter in lower case
// ("no such file or directory").
std::string ErrnoText(int err);

// "op path: description", the text of every failed file operation.
Error SysError(std::string_view op, std::string_view path, int err);

}  // namespace tolvi
