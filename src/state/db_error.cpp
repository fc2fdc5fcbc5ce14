/*
 * Turns each DbError case into text. render maps the case to its name, its stage prefix and the
 * cause's two renderings. display joins the prefix and the human text, and debug wraps the
 * structured form in the case name.
 */
#include "state/db_error.hpp"

#include "base/overload.hpp"

namespace tarvek {
namespace {

struct Rendering {
    const char* name;
    const char* prefix;
    const std::string& display;
    std::string debug;
};

Rendering render(const DbError::Variant& value) {
    return std::visit(
        Overload{
            [](const DbError::Database& e) {
                // Every engine stage has the same shape: a fixed prefix and the erased cause's
                // display and debug strings.
                return Rendering{"Database", "qorm database error: ", e.cause.display, e.cause.debug};
            },
            [](const DbError::Transaction& e) {
                return Rendering{"Transaction", "qorm transaction error: ", e.cause.display, e.cause.debug};
            },
            [](const DbError::Table& e) {
                return Rendering{"Table", "qorm table error: ", e.cause.display, e.cause.debug};
            },
            [](const DbError::Storage& e) {
                return Rendering{"Storage", "qorm storage error: ", e.cause.display, e.cause.debug};
            },
            [](const DbError::Commit& e) {
                return Rendering{"Commit", "qorm commit error: ", e.cause.display, e.cause.debug};
            },
            [](const DbError::Io& e) {
                return Rendering{"Io", "IO error: ", e.error.message(), e.error.debug()};
            },
        },
        value);
}

}  // namespace

std::string DbError::display() const {
    // An Io case uses the IoError's display text here, not the message that render uses.
    if (const auto* io = std::get_if<Io>(&value_)) return "IO error: " + io->error.display();
    const auto r = render(value_);
    return r.prefix + r.display;
}

std::string DbError::debug() const {
    const auto r = render(value_);
    // Example: a Commit error whose cause debugs as X prints Commit(X).
    return std::string(r.name) + "(" + r.debug + ")";
}

}  // namespace tarvek
