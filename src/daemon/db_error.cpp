/*
 * Renders a DbError through a per-stage pair of a debug name and a display prefix, so
 * Stage::Commit with cause text "disk full" displays as "qorm commit error: disk full" and debugs
 * as "Commit(" plus the cause's debug text plus ")".
 */
#include "daemon/db_error.hpp"

namespace tarvek {
namespace {
struct StageText {
    const char* name;
    const char* prefix;
};

StageText stage_text(DbError::Stage stage) {
    switch (stage) {
        case DbError::Stage::Database: return {"Database", "qorm database error: "};
        case DbError::Stage::Transaction: return {"Transaction", "qorm transaction error: "};
        case DbError::Stage::Table: return {"Table", "qorm table error: "};
        case DbError::Stage::Storage: return {"Storage", "qorm storage error: "};
        case DbError::Stage::Commit: return {"Commit", "qorm commit error: "};
        case DbError::Stage::Io: return {"Io", "IO error: "};
    }
    // Reached only for a value outside the enumerators, which renders as Io.
    return {"Io", "IO error: "};
}
}  // namespace

std::string DbError::display() const { return stage_text(stage_).prefix + cause_.display; }

std::string DbError::debug() const { return std::string(stage_text(stage_).name) + "(" + cause_.debug + ")"; }

}  // namespace tarvek
