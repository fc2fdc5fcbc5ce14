#pragma once

#include <string>
#include <string_view>

namespace tarvek {

// A broken internal invariant. Deliberately not derived from std::exception,
// so that no `catch (const std::exception&)` swallows it by accident: only the
// places that decide what a broken invariant means (a connection task, the
// process entry) catch it by name.
class FatalAssertion {
public:
    explicit FatalAssertion(std::string text) : text_(std::move(text)) {}
    const std::string& text() const noexcept { return text_; }

private:
    std::string text_;
};

// Raises a FatalAssertion with a fixed text.
[[noreturn]] void fatal(std::string_view text);

// fatal(text) unless `condition` holds.
inline void fatal_unless(bool condition, std::string_view text) {
    if (!condition) [[unlikely]] {
        fatal(text);
    }
}

}  // namespace tarvek
